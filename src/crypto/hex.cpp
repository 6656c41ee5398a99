#include "crypto/hex.h"

#include <fmt/format.h>

namespace rudivir::crypto {
namespace {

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
  for (std::uint8_t b : bytes) {
    *out++ = kHexDigits[b >> 4];
    *out++ = kHexDigits[b & 0x0f];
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
