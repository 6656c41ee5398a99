#include "core/credential_decode.h"

#include <cstdint>

namespace rudivir::core {
namespace {

int hex_digit(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((p[k] & 0xc0) != 0x80) return false;
    p += len;
  }
  return true;
}

}  // namespace

bool contains_nul_or_encoded_nul(std::string_view raw) noexcept {
  return raw.find('\0') != std::string_view::npos ||
         raw.find("%00") != std::string_view::npos;
}

std::expected<std::string, CredentialDecodeError> decode_url_component(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < raw.size()) {
      int hi = hex_digit(static_cast<unsigned char>(raw[i + 1]));
      int lo = hex_digit(static_cast<unsigned char>(raw[i + 2]));
      if (hi < 0 || lo < 0) {
        out += '%';
        continue;
      }
      out += static_cast<char>((hi << 4) | lo);
      i += 2;
    } else {
      out += c;
    }
  }
  if (out.find('\0') != std::string::npos) return std::unexpected(CredentialDecodeError::NulByte);
  if (!is_valid_utf8(out)) return std::unexpected(CredentialDecodeError::InvalidUtf8);
  return out;
}

}  // namespace rudivir::core
