/*
 * Encodes bytes to unpadded base64url and decodes it strictly, using the encoder of the standard
 * base64 code with its own alphabet. Decoding first grows `out` to its final size and writes in
 * place; each failure after that shrinks it back, so callers see either the full result or their
 * earlier content.
 */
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
  // A lone last character carries six bits, too few for a byte.
  if (rest == 1) return std::unexpected(Base64Error::InvalidLength);
  std::size_t start = out.size();
  // A rest of 2 adds one byte and a rest of 3 two: six characters give 3 + 1 = 4.
  out.resize(start + text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  char* o = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Callers pass a position before which everything has decoded, so the scan starts there and
  // finds the character that stopped them.
  const auto fail = [&](std::size_t from) -> std::unexpected<Base64Error> {
    out.resize(start);
    // The first character outside the alphabet decides the error.
    for (std::size_t i = from; i < text.size(); ++i) {
      if (kTable[in[i]] < 0) {
        return std::unexpected(text[i] == '=' ? Base64Error::InvalidPadding : Base64Error::InvalidCharacter);
      }
    }
    return std::unexpected(Base64Error::InvalidCharacter);
  };
  // Whole groups of four characters: a negative value anywhere makes the group negative.
  const std::size_t whole = text.size() - rest;
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::int32_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
    if ((a | b | c | d) < 0) return fail(i);
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
  }
  // Without this return the final write below would land past the decoded bytes.
  if (rest == 0) return {};
  std::uint32_t acc = 0;
  for (std::size_t i = whole; i < text.size(); ++i) {
    const std::int32_t v = kTable[in[i]];
    if (v < 0) return fail(i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
  }
  // Two characters carry one byte and four spare bits, three carry two bytes and two.
  // Spare bits must be zero, or two texts would decode to the same bytes.
  const int spare = rest == 2 ? 4 : 2;
  // "QR" gives 1041, whose low four bits are 1, and is refused; "QQ" gives 1040, which shifts to
  // 65, "A".
  if ((acc & ((1u << spare) - 1)) != 0) {
    out.resize(start);
    return std::unexpected(Base64Error::InvalidPadding);
  }
  acc >>= spare;
  // Three characters leave 16 bits after the shift, written high byte first.
  if (rest == 3) *o++ = static_cast<char>(acc >> 8);
  *o = static_cast<char>(acc);
  return {};
}

std::expected<std::string, Base64Error> base64url_decode(std::string_view text) {
  std::string out;
  if (auto r = append_base64url_decoded(out, text); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace rudivir::core
