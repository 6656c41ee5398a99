// UTF-8 decoding helpers shared by the text facilities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rudivir::core::internal {

// Decodes one well-formed UTF-8 sequence at s[i]; returns its length (1..4) and
// stores the code point, or returns 0 for an ill-formed sequence.
inline std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  // i must be less than s.size(), since p[0] is read before any length test.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  std::size_t n = s.size() - i;
  unsigned char c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // 0x80 to 0xBF are continuation bytes, and 0xC0 or 0xC1 could only begin an overlong form of an
  // ASCII character.
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    // n is tested first, so p[1] is read only when it exists. C3 A9 gives (0x03 << 6) | 0x29 =
    // 0xE9.
    if (n < 2 || (p[1] & 0xC0) != 0x80) return 0;
    cp = (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c < 0xF0) {
    if (n < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    cp = (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  // Lead bytes from 0xF5 up would encode values above U+10FFFF and fall through to 0.
  if (c < 0xF5) {
    if (n < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    cp = (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
         (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// The range alone picks the length and the code point is not checked, so it must be a valid scalar
// value. U+20AC takes the three-byte branch and gives E2 82 AC.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace rudivir::core::internal
