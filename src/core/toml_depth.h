// A scan of TOML text, before it is parsed, for how deep its keys and values nest: each
// segment of a table header or dotted key and each array or inline table around a value
// is one level. The parser recurses per level and so does every walk over its tree, so a
// document deeper than the limit is refused before either runs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rudivir::core {

inline constexpr std::size_t kMaxTomlDepth = 128;

struct TomlDepthError {
  std::size_t line;  // 1-based line where the limit is passed
  std::string message;
};

// One pass over the text, linear in its length; nothing when it stays within `limit`.
// Malformed text is not judged here (the parser reports it), only counted as far as it goes.
std::optional<TomlDepthError> check_toml_depth(std::string_view text, std::size_t limit = kMaxTomlDepth);

}  // namespace rudivir::core
