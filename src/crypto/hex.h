// Hexadecimal text of bytes: lowercase on output; input must be an even number of
// hexadecimal digits (either case) and nothing else.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/error.h"

namespace rudivir::crypto {

inline constexpr char kHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Value of one hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the two lowercase digits of one byte.
inline void append_hex(std::string& out, std::uint8_t byte) {
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0f];
}

// Appends the low `digits` nibbles of `value`, most significant first, lowercase.
inline void append_hex_digits(std::string& out, std::uint64_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0x0f];
}

// Writes the 2 * bytes.size() lowercase digits of `bytes` at `out`.
void hex_encode_to(char* out, ByteView bytes) noexcept;
std::string hex_encode(ByteView bytes);
inline std::string hex_encode(std::string_view bytes) { return hex_encode(as_bytes(bytes)); }

std::expected<std::vector<std::uint8_t>, CryptoError> hex_decode(std::string_view text);

// Decodes into `out`, which must be exactly half as long as the text.
std::expected<void, CryptoError> hex_decode_into(std::string_view text,
                                                 std::span<std::uint8_t> out);

}  // namespace rudivir::crypto
