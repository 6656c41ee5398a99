// UTF-8 decoding, validity checks, repair of ill-formed text and encoding of
// code points, shared by every library that handles outside text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rudivir::utf8 {
namespace detail {

// Reads the sequence at s[i] (i < s.size()). Returns its length (1..4) and
// stores the code point when it is well-formed (no overlong forms, no
// surrogates, nothing above U+10FFFF). Otherwise returns 0 and stores in
// `prefix` the length of the maximal ill-formed subpart: the longest run of
// bytes from i that still began some well-formed sequence, at least 1.
inline std::size_t scan(std::string_view s, std::size_t i, char32_t& cp,
                        std::size_t& prefix) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t avail = s.size() - i;
  const unsigned char c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  char32_t v;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    prefix = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= avail) {
      prefix = k;
      return 0;
    }
    const unsigned char b = p[k];
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      prefix = k;
      return 0;
    }
    v = (v << 6) | (b & 0x3F);
  }
  cp = v;
  return need + 1;
}

}  // namespace detail

// Decodes one well-formed UTF-8 sequence at s[i] (i < s.size()); returns its
// length (1..4) and stores the code point, or returns 0 for an ill-formed one.
inline std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  std::size_t prefix;
  return detail::scan(s, i, cp, prefix);
}

// Length of the maximal ill-formed subpart at s[i], where decode() returns 0;
// the number of bytes one U+FFFD stands for under the Unicode practice.
inline std::size_t ill_formed_length(std::string_view s, std::size_t i) noexcept {
  char32_t cp;
  std::size_t prefix = 0;
  return detail::scan(s, i, cp, prefix) == 0 ? prefix : 0;
}

// True when the whole text is well-formed UTF-8.
bool is_valid(std::string_view text) noexcept;

// Copy of the text with each maximal ill-formed subpart replaced by one U+FFFD
// ("substitution of maximal subparts": "\xE0\x80\x80" gives three).
std::string replace_ill_formed(std::string_view text);

// Copy of the text with each ill-formed lead byte, together with the
// continuation bytes that follow it, replaced by a single U+FFFD
// ("\xE0\x80\x80" and "\x80\x80" give one each). Coarser than
// replace_ill_formed(); kept because parsed URLs and hosts rely on it.
std::string replace_ill_formed_runs(std::string_view text);

// Appends the UTF-8 encoding of `cp` (at most U+10FFFF) to `out`.
inline void append(std::string& out, char32_t cp) {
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

// Unicode's White_Space property (the same set in every Unicode version since 6.3).
constexpr bool is_white_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Byte length of the well-formed White_Space character at s[i] (i < s.size()), or 0.
inline std::size_t white_space_length(std::string_view s, std::size_t i) noexcept {
  char32_t cp;
  const std::size_t n = decode(s, i, cp);
  return n != 0 && is_white_space(cp) ? n : 0;
}

// The text without leading / trailing / surrounding White_Space. An ill-formed byte is
// not white space and stops the trim.
std::string_view trim_white_space_start(std::string_view text) noexcept;
std::string_view trim_white_space_end(std::string_view text) noexcept;
std::string_view trim_white_space(std::string_view text) noexcept;

// True when every character of the text is White_Space (so also for ""); an ill-formed
// byte makes the text not blank.
bool is_blank(std::string_view text) noexcept;

// Nothing when the text is valid UTF-8, else the one description of its first
// ill-formed sequence: "incomplete utf-8 byte sequence from index N" when the text ends
// inside a sequence, otherwise "invalid utf-8 sequence of K bytes from index N".
std::optional<std::string> describe_error(std::string_view text);

}  // namespace rudivir::utf8
