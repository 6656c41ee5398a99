#include "crypto/hex.h"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rudivir::crypto {
namespace {

#if defined(__SSE2__)
// The 32 digits of 16 bytes at once: the nibbles, high first, are spread one to a lane, and
// each lane adds '0', plus the gap from '9' + 1 to 'a' when it holds ten or more.
inline void hex_encode_16(char* out, const std::uint8_t* in) noexcept {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble);
  const __m128i low = _mm_and_si128(bytes, nibble);
  const auto digits = [](__m128i n) {
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '9' - 1));
    return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), letter);
  };
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), digits(_mm_unpacklo_epi8(high, low)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), digits(_mm_unpackhi_epi8(high, low)));
}
#endif

// Checks every digit before writing, so a failure leaves `out` untouched.
std::expected<void, CryptoError> decode(std::string_view text, std::uint8_t* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (hex_digit_value(text[i]) < 0) {
      return std::unexpected(CryptoError{CryptoError::Kind::InvalidHex,
                                         fmt::format("invalid hex digit at index {}", i)});
    }
  }
  for (size_t i = 0; i < text.size(); i += 2) {
    out[i / 2] = static_cast<std::uint8_t>((hex_digit_value(text[i]) << 4) | hex_digit_value(text[i + 1]));
  }
  return {};
}

std::expected<void, CryptoError> check_length(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::unexpected(CryptoError{
        CryptoError::Kind::InvalidHex,
        fmt::format("hex text has odd length {}", text.size())});
  }
  return {};
}

}  // namespace

void hex_encode_to(char* out, ByteView bytes) noexcept {
  const std::uint8_t* in = bytes.data();
  std::size_t left = bytes.size();
#if defined(__SSE2__)
  for (; left >= 16; left -= 16, in += 16, out += 32) hex_encode_16(out, in);
#endif
  for (; left > 0; --left, ++in) {
    *out++ = kHexDigits[*in >> 4];
    *out++ = kHexDigits[*in & 0x0f];
  }
}

std::string hex_encode(ByteView bytes) {
  // Sized once and written in place: appending digit by digit checks the capacity per digit.
  std::string out(bytes.size() * 2, '\0');
  hex_encode_to(out.data(), bytes);
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> hex_decode(std::string_view text) {
  if (auto ok = check_length(text); !ok) return std::unexpected(ok.error());
  std::vector<std::uint8_t> out(text.size() / 2);
  if (auto ok = decode(text, out.data()); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<void, CryptoError> hex_decode_into(std::string_view text,
                                                 std::span<std::uint8_t> out) {
  if (auto ok = check_length(text); !ok) return ok;
  if (text.size() / 2 != out.size()) {
    return std::unexpected(CryptoError{
        CryptoError::Kind::InvalidLength,
        fmt::format("hex text decodes to {} bytes, expected {}", text.size() / 2, out.size())});
  }
  return decode(text, out.data());
}

}  // namespace rudivir::crypto
