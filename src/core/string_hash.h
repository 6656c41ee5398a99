// Transparent string hashes for hash maps keyed by std::string that are searched with
// string_view: StringHash (the standard library's hash) and SeededStringHash (absl::Hash,
// for maps whose keys come from outside).
#pragma once

#include <absl/hash/hash.h>

#include <cstddef>
#include <functional>
#include <string_view>

namespace rudivir::core {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// absl::Hash mixes in a seed that differs per process, so the placement of keys cannot
// be predicted from outside and chosen keys cannot pile up in one bucket or shard.
struct SeededStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return absl::Hash<std::string_view>{}(text);
  }
};

}  // namespace rudivir::core
