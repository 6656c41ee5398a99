// Why a derives-from anchor was refused: an endpoint must be a grep-stable section heading
// or a path with a named symbol, never empty, a mesh tuple or a bare line number.
#pragma once

#include <cstdint>
#include <string>

namespace rudivir::dudirar_evuvozaz {

struct AnchorError {
  enum class Kind : std::uint8_t { Empty, MeshTuple, BareLineNumber, NotGrepStable };
  Kind kind = Kind::Empty;
  std::string anchor;  // empty for Empty
  std::string display() const;
};

}  // namespace rudivir::dudirar_evuvozaz
