#include "utf8/utf8.h"

#include <cstdint>
#include <cstring>

#include <cstdio>

namespace rudivir::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool is_valid(std::string_view text) noexcept {
  std::size_t i = 0;
  const std::size_t size = text.size();
  while (i < size) {
    // Fast path over ASCII, the common case: eight bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= size) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = decode(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string replace_ill_formed(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    std::size_t prefix = 0;
    const std::size_t n = detail::scan(text, i, cp, prefix);
    if (n != 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += prefix;
    }
  }
  return out;
}

std::string replace_ill_formed_runs(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    const std::size_t n = decode(text, i, cp);
    if (n != 0) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    out.append(kReplacement);
    // A continuation byte never starts a sequence, so the whole run goes.
    ++i;
    while (i < text.size() && is_continuation(text[i])) ++i;
  }
  return out;
}

std::string_view trim_white_space_start(std::string_view text) noexcept {
  std::size_t i = 0;
  for (std::size_t n; i < text.size() && (n = white_space_length(text, i)) != 0;) i += n;
  return text.substr(i);
}

std::string_view trim_white_space_end(std::string_view text) noexcept {
  // UTF-8 synchronises on lead bytes, so the last character can be read backwards: a
  // tail of 1 to 3 bytes that decodes whole is the last character.
  for (;;) {
    std::size_t n = 0;
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
      const std::size_t at = text.size() - len;
      if (white_space_length(text, at) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) return text;
    text.remove_suffix(n);
  }
}

std::string_view trim_white_space(std::string_view text) noexcept {
  return trim_white_space_end(trim_white_space_start(text));
}

bool is_blank(std::string_view text) noexcept {
  // A visible ASCII character first (the common case) is no white space: no decoding.
  if (!text.empty() && text.front() > ' ' && text.front() < '\x7f') return false;
  return trim_white_space_start(text).empty();
}

std::optional<std::string> describe_error(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t n = decode(text, i, cp);
    if (n != 0) {
      i += n;
      continue;
    }
    const std::size_t bad = ill_formed_length(text, i);
    const auto lead = static_cast<unsigned char>(text[i]);
    // %zu keeps this library free of a formatting dependency.
    char buf[96];
    if (i + bad == text.size() && lead >= 0xC2 && lead <= 0xF4) {
      std::snprintf(buf, sizeof buf, "incomplete utf-8 byte sequence from index %zu", i);
    } else {
      std::snprintf(buf, sizeof buf, "invalid utf-8 sequence of %zu bytes from index %zu", bad, i);
    }
    return std::string(buf);
  }
  return std::nullopt;
}

}  // namespace rudivir::utf8
