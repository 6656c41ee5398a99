// Strict standard base64 (RFC 4648 alphabet, "=" padding to a multiple of four).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::core {

void append_base64(std::string& out, std::span<const std::uint8_t> bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

enum class Base64Error : std::uint8_t {
  InvalidLength,     // not a multiple of four characters
  InvalidCharacter,  // outside the alphabet, or "=" before the end
  InvalidPadding,    // wrong padding, or non-zero bits in the last character
};
std::string_view to_string(Base64Error error) noexcept;

// Refuses whitespace, missing or extra padding and non-canonical final bits.
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

}  // namespace rudivir::core
