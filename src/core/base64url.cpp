#include "core/base64url.h"

#include <array>

#include "core/internal/base64_encode.h"

namespace rudivir::core {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr auto kTable = internal::base64_decode_table(kAlphabet);

}  // namespace

void append_base64url(std::string& out, std::span<const std::uint8_t> in) {
  internal::append_base64_alphabet(out, in, kAlphabet, false);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string s;
  append_base64url(s, bytes);
  return s;
}

std::string base64url_encode(std::string_view bytes) {
  std::string s;
  append_base64url(s, bytes);
  return s;
}

std::expected<void, Base64Error> append_base64url_decoded(std::string& out, std::string_view text) {
  std::size_t rest = text.size() % 4;
  if (rest == 1) return std::unexpected(Base64Error::InvalidLength);
  std::size_t start = out.size();
  out.resize(start + text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  char* o = out.data() + start;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::int8_t v = kTable[static_cast<unsigned char>(c)];
    if (v < 0) {
      out.resize(start);
      return std::unexpected(c == '=' ? Base64Error::InvalidPadding : Base64Error::InvalidCharacter);
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits left over must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    out.resize(start);
    return std::unexpected(Base64Error::InvalidPadding);
  }
  return {};
}

std::expected<std::string, Base64Error> base64url_decode(std::string_view text) {
  std::string out;
  if (auto r = append_base64url_decoded(out, text); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace rudivir::core
