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
  // A table of digit values: signatures are read for every record loaded.
  static constexpr auto kDigits = [] {
    std::array<std::int8_t, 256> table{};
    for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(crypto::hex_digit_value(static_cast<char>(c)));
    return table;
  }();
  crypto::Ed25519Signature out{};
  for (std::size_t i = 0; i < 64; ++i) {
    const int hi = kDigits[static_cast<unsigned char>(text[2 * i])];
    const int lo = kDigits[static_cast<unsigned char>(text[2 * i + 1])];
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
  // The reasons come in a fixed order: a key that is no point, then S, then R and the
  // equation. S and R are screened by their bytes. Whether the key decodes costs a decoding
  // of its own, which an accepted signature makes needless, so it is asked only once the
  // signature is refused (the verification's own error answers it when it ran).
  const bool s_canonical = scalar_is_canonical(signature.data() + 32);
  // R must be a point not of small order. Only the order needs a test of its own: bytes
  // that are not a canonical point never equal the encoding the equation computes.
  const bool r_screened = !crypto::ed25519_small_order_encoding(crypto::ByteView(signature.data(), 32));
  bool key_decodes;
  if (s_canonical && r_screened) {
    auto verified = crypto::ed25519_verify(public_key, message, signature);
    if (verified) return {};
    // A key of small order is a point; the equation's text refuses it.
    const auto& e = verified.error();
    key_decodes = e.kind != crypto::CryptoError::Kind::InvalidPublicKey ||
                  e.message.find("small order") != std::string::npos;
  } else {
    key_decodes = crypto::ed25519_point_decompresses(public_key);
  }
  if (!key_decodes) return std::unexpected(signature_error("Cannot decompress Edwards point"));
  if (!s_canonical) return std::unexpected(signature_error("Cannot use scalar with high-bit set"));
  return std::unexpected(signature_error(kEquation));
}

}  // namespace rudivir::trust_sign
