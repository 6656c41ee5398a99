#include "trust_sign/signature.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "crypto/hex.h"

namespace rudivir::trust_sign {
namespace {

// The group order L, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

constexpr std::string_view kEquation = "Verification equation was not satisfied";

bool scalar_is_canonical(const std::uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kGroupOrder[i]) return true;
    if (s[i] > kGroupOrder[i]) return false;
  }
  return false;  // equal to L
}

std::string signature_error(std::string_view reason) {
  return fmt::format("signature error: {}", reason);
}

}  // namespace

std::expected<crypto::Ed25519Signature, std::string> signature_from_hex(std::string_view text) {
  if (text.size() != 128) return std::unexpected(fmt::format("expected 128 hex chars, got {}", text.size()));
  crypto::Ed25519Signature out{};
  for (std::size_t i = 0; i < 64; ++i) {
    const int hi = crypto::hex_digit_value(text[2 * i]);
    const int lo = crypto::hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return std::unexpected(
          fmt::format("invalid hex at position {}: invalid digit found in string", 2 * i));
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::expected<void, std::string> verify_signature(const crypto::Ed25519Signature& signature,
                                                  const crypto::Ed25519PublicKey& public_key,
                                                  crypto::ByteView message) {
  // The key is decoded before anything else, as a verifier holding a decoded key would.
  if (!crypto::ed25519_point_decompresses(public_key))
    return std::unexpected(signature_error("Cannot decompress Edwards point"));
  if (!scalar_is_canonical(signature.data() + 32))
    return std::unexpected(signature_error("Cannot use scalar with high-bit set"));
  // R must be a point not of small order. Only the order needs a test of its own: bytes
  // that are not a canonical point never equal the encoding the equation computes, so the
  // verification below refuses them with the same text.
  if (crypto::ed25519_small_order_encoding(crypto::ByteView(signature.data(), 32)))
    return std::unexpected(signature_error(kEquation));
  auto verified = crypto::ed25519_verify(public_key, message, signature);
  if (verified) return {};
  const auto& e = verified.error();
  if (e.kind == crypto::CryptoError::Kind::InvalidPublicKey &&
      e.message.find("small order") == std::string::npos)
    return std::unexpected(signature_error("Cannot decompress Edwards point"));
  return std::unexpected(signature_error(kEquation));
}

}  // namespace rudivir::trust_sign
