// UTF-8 clean-up for parser input.
#pragma once

#include <string>
#include <string_view>

namespace rudivir::url::internal {

// Returns `text` with every ill-formed UTF-8 sequence replaced by U+FFFD, as a
// decoder of the text would read it.
std::string sanitize_utf8(std::string_view text);
// True when `text` is well-formed UTF-8 (the common case, checked first).
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace rudivir::url::internal
