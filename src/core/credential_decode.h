// Safe handling of credentials that arrive inside URLs: a check that refuses a
// credential holding a NUL byte (literal or "%00"), which code stopping at the
// first NUL would silently cut short. It neither logs nor reports the text.
#pragma once

#include <string_view>

namespace rudivir::core {

// True when the raw (undecoded) text holds a zero byte or the three characters "%00".
bool contains_nul_or_encoded_nul(std::string_view raw) noexcept;

}  // namespace rudivir::core
