// Strict base64url without padding (RFC 4648 section 5 alphabet, as JOSE uses it).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/base64.h"

namespace rudivir::core {

void append_base64url(std::string& out, std::span<const std::uint8_t> bytes);
inline void append_base64url(std::string& out, std::string_view bytes) {
  append_base64url(out, std::span<const std::uint8_t>(
                            reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// Refuses "=" padding, "+" and "/", whitespace, a length of 4n+1 and non-zero bits in the
// last character, so every byte string has exactly one accepted text.
std::expected<std::string, Base64Error> base64url_decode(std::string_view text);
// Appends the decoded bytes to `out`; on failure `out` keeps its earlier content.
std::expected<void, Base64Error> append_base64url_decoded(std::string& out, std::string_view text);

}  // namespace rudivir::core
