// The error of the multimodal media and provider readers. A configuration fault
// (an unsupported format name) renders behind "configuration error: ", as the
// agent error's configuration kind does; a refused provider or detail-level name
// renders as its message alone.
#pragma once

#include <cstdint>
#include <string>

namespace rudivir::morvel_agents {

struct MultimodalError {
  enum class Kind : std::uint8_t {
    Config,              // "unsupported image format: {}", "unsupported audio format: {}"
    UnknownProvider,     // "unknown vision provider: ..." / "unknown audio provider: ..."
    UnknownDetailLevel,  // "unknown detail level: ..."
  };
  Kind kind;
  std::string message;  // the fixed text, without the configuration prefix

  std::string display() const;
};

}  // namespace rudivir::morvel_agents
