#include "core/base64url.h"

#include <array>

namespace rudivir::core {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

void append_base64url(std::string& out, std::span<const std::uint8_t> in) {
  std::size_t start = out.size();
  std::size_t full = in.size() / 3;
  std::size_t rest = in.size() % 3;
  out.resize(start + full * 4 + (rest == 0 ? 0 : rest + 1));
  char* o = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
  }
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
