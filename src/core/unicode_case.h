// Full Unicode case mapping (ICU, root locale) for text read from callers: sharp s
// upper-cases to SS, a Kelvin sign lower-cases to "k", a capital sigma at the end of a
// word to a final small sigma. ASCII text takes a short road without ICU.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rudivir::core {

// Nothing only when ICU refuses the text (longer than its 32-bit lengths allow).
std::optional<std::string> unicode_to_lower(std::string_view text);
// A..Z to a..z, every other byte as it is (protocol tokens: schemes, headers, hosts).
std::string ascii_to_lower(std::string_view text);
std::optional<std::string> unicode_to_upper(std::string_view text);

// Whether the code point's general category is a letter (L*) or a number (N*).
bool is_unicode_letter_or_number(char32_t cp) noexcept;

}  // namespace rudivir::core
