// UTF-8 checks shared by the redaction passes. The pattern engine never
// matches a byte that is not part of valid UTF-8, so a value with a stray byte
// in it would slip past a pattern; the passes therefore work on a repaired copy.
#pragma once

#include <string>
#include <string_view>

namespace rudivir::redact::internal {

// True when the whole text is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// Copy of the text in which each maximal ill-formed subsequence is replaced by
// U+FFFD (the Unicode "substitution of maximal subparts" practice).
std::string repair_utf8(std::string_view text);

}  // namespace rudivir::redact::internal
