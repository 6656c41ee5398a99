#include "core/credential_decode.h"

#include <cstdint>

#include "utf8/utf8.h"

namespace rudivir::core {
namespace {

int hex_digit(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
  if (!utf8::is_valid(out)) return std::unexpected(CredentialDecodeError::InvalidUtf8);
  return out;
}

}  // namespace rudivir::core
