#include "utf8/utf8.h"

namespace rudivir::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool is_valid(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // Fast path over ASCII, the common case.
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

}  // namespace rudivir::utf8
