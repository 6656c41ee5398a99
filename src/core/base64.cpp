#include "core/base64.h"

#include <array>

#include "core/internal/base64_encode.h"

namespace rudivir::core {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr auto kTable = internal::base64_decode_table(kAlphabet);

}  // namespace

namespace internal {

void append_base64_alphabet(std::string& out, std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::size_t start = out.size();
  std::size_t rest = in.size() % 3;
  out.resize(start + in.size() / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1));
  char* o = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    if (pad) {
      *o++ = '=';
      *o++ = '=';
    }
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    if (pad) *o++ = '=';
  }
}

}  // namespace internal

void append_base64(std::string& out, std::span<const std::uint8_t> in) {
  internal::append_base64_alphabet(out, in, kAlphabet, true);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string s;
  append_base64(s, bytes);
  return s;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string_view to_string(Base64Error error) noexcept {
  switch (error) {
    case Base64Error::InvalidLength: return "invalid base64 length";
    case Base64Error::InvalidCharacter: return "invalid base64 character";
    case Base64Error::InvalidPadding: return "invalid base64 padding";
  }
  return "invalid base64";
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(Base64Error::InvalidLength);
  std::vector<std::uint8_t> out;
  if (text.empty()) return out;
  std::size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  out.reserve(text.size() / 4 * 3 - pad);
  std::size_t body = text.size() - pad;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    std::int8_t v = kTable[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::unexpected(text[i] == '=' ? Base64Error::InvalidPadding : Base64Error::InvalidCharacter);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, so every text decodes from exactly one encoding.
  if (acc != 0) return std::unexpected(Base64Error::InvalidPadding);
  return out;
}

}  // namespace rudivir::core
