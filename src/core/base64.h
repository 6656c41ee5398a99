// Strict standard base64 (RFC 4648 alphabet, "=" padding to a multiple of four).
#pragma once

#include <cstddef>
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

// A refused text in detail: the class above, plus what a peer-facing message names.
struct Base64Failure {
  enum class Reason : std::uint8_t {
    Symbol,      // a byte outside the alphabet, or "=" where no padding may stand
    Length,      // a last group of one symbol
    LastSymbol,  // non-zero unused bits in the last symbol
    Padding,     // padding missing or not making a multiple of four
  };
  Base64Error error = Base64Error::InvalidCharacter;
  Reason reason = Reason::Symbol;
  std::uint8_t symbol = 0;  // Symbol, LastSymbol
  std::size_t offset = 0;   // Symbol, LastSymbol: zero-based; Length: the symbols up to the lone one
};
// "Invalid symbol 33, offset 0.", "Invalid input length: 5", "Invalid last symbol 82,
// offset 1.", "Invalid padding".
std::string to_string(const Base64Failure& failure);

// base64_decode with the detailed failure (the same decoder).
std::expected<std::vector<std::uint8_t>, Base64Failure> base64_decode_detailed(std::string_view text);

}  // namespace rudivir::core
