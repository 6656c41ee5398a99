/*
 * Converts between bytes and padded base64, and shares its encoder with other alphabets through
 * append_base64_alphabet. Both decode functions run base64_decode_detailed, which stops at the
 * first fault it finds and records a precise reason; classify then looks at the whole text again
 * to derive the coarse Base64Error. The two verdicts are therefore independent: "QQ===" has reason
 * Padding but class InvalidLength.
 */
#include "core/base64.h"

#include <array>
#include <string>
#include <utility>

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
  // Four input bytes make one whole group and a rest of 1: 8 characters with padding, 6 without.
  // The pointer below is taken after this resize, which may move the buffer, so the input must not
  // view `out`.
  out.resize(start + in.size() / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1));
  char* o = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indices from the top: 4D 61 6E gives 19, 22,
    // 5, 46, or "TWFu".
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  if (rest == 1) {
    // The byte fills the top of the 24 bits, so the second symbol ends in four zero bits, which
    // the decoder insists on: 4D gives "TQ==".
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

namespace {

// The coarse class of a refused text, as base64_decode has always reported it.
Base64Error classify(std::string_view text) {
  if (text.size() % 4 != 0) return Base64Error::InvalidLength;
  std::size_t pad = 0;
  // The length check above leaves at least four characters here, so reading the last but one stays
  // in range.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i + pad < text.size(); ++i) {
    if (kTable[static_cast<unsigned char>(text[i])] < 0)
      return text[i] == '=' ? Base64Error::InvalidPadding : Base64Error::InvalidCharacter;
  }
  // Reached when every symbol before the padding is in the alphabet, as in "QR==", which is
  // refused for its leftover bits.
  return Base64Error::InvalidPadding;
}

Base64Failure failure(std::string_view text, Base64Failure::Reason reason, std::uint8_t symbol, std::size_t offset) {
  return Base64Failure{classify(text), reason, symbol, offset};
}

}  // namespace

std::string to_string(const Base64Failure& f) {
  switch (f.reason) {
    case Base64Failure::Reason::Symbol:
      return "Invalid symbol " + std::to_string(f.symbol) + ", offset " + std::to_string(f.offset) + ".";
    case Base64Failure::Reason::Length: return "Invalid input length: " + std::to_string(f.offset);
    case Base64Failure::Reason::LastSymbol:
      return "Invalid last symbol " + std::to_string(f.symbol) + ", offset " + std::to_string(f.offset) + ".";
    case Base64Failure::Reason::Padding: break;
  }
  return "Invalid padding";
}

std::expected<std::vector<std::uint8_t>, Base64Failure> base64_decode_detailed(std::string_view text) {
  using Reason = Base64Failure::Reason;
  // The symbols run up to the first "="; only "=" may follow them.
  std::size_t symbols = text.find('=');
  if (symbols == std::string_view::npos) symbols = text.size();
  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::int8_t v = kTable[byte];
    if (v < 0) return std::unexpected(failure(text, Reason::Symbol, byte, i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Only the bits not yet written stay in acc, so after the loop it holds just the leftovers
      // that the check below tests.
      acc &= (1u << bits) - 1;
    }
  }
  const std::size_t rest = symbols % 4;
  // Padding may stand only where a group of two or three symbols ends.
  for (std::size_t i = symbols; i < text.size(); ++i) {
    // In "QUJD=" rest is 0, so the "=" itself is reported as symbol 61 at offset 4.
    if (text[i] != '=' || rest < 2) {
      return std::unexpected(failure(text, Reason::Symbol, static_cast<unsigned char>(text[i]), i));
    }
  }
  // Must precede the leftover test: a lone symbol carries six bits and no byte, and would
  // otherwise be reported as a bad last symbol when non-zero.
  if (rest == 1) return std::unexpected(failure(text, Reason::Length, 0, symbols));
  // Leftover bits must be zero, so every text decodes from exactly one encoding.
  if (acc != 0) {
    return std::unexpected(
        failure(text, Reason::LastSymbol, static_cast<unsigned char>(text[symbols - 1]), symbols - 1));
  }
  const std::size_t padding = text.size() - symbols;
  // "QQ=" has rest 2 and one "=" where two are needed.
  if (padding != (rest == 0 ? 0 : 4 - rest)) return std::unexpected(failure(text, Reason::Padding, 0, 0));
  return out;
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  auto out = base64_decode_detailed(text);
  if (!out) return std::unexpected(out.error().error);
  return std::move(*out);
}

}  // namespace rudivir::core
