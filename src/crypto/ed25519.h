// Ed25519 signatures (RFC 8032): key generation, signing and verification.
//
// Verification checks the public key first and refuses encodings RFC 8032 does not allow
// (a y coordinate not below the field prime) and the points of small order, the identity
// included: plain RFC 8032 verification (OpenSSL's among them) accepts those, and with
// such a key one signature verifies for many messages. Key generation and signing from a
// bare seed run on OpenSSL; signing with a key pair and verification on libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "crypto/bytes.h"
#include "crypto/error.h"

namespace rudivir::crypto {

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// A private key (its 32-byte seed) with its public key. The seed is wiped on destruction.
struct Ed25519KeyPair {
  Ed25519Seed seed{};
  Ed25519PublicKey public_key{};

  Ed25519KeyPair() = default;
  Ed25519KeyPair(const Ed25519KeyPair&) = default;
  Ed25519KeyPair& operator=(const Ed25519KeyPair&) = default;
  ~Ed25519KeyPair();
};

// A new key pair from the secure random generator.
std::expected<Ed25519KeyPair, CryptoError> ed25519_generate();
// The key pair of a 32-byte seed.
std::expected<Ed25519KeyPair, CryptoError> ed25519_from_seed(ByteView seed);

std::expected<Ed25519Signature, CryptoError> ed25519_sign(ByteView seed, ByteView message);
inline std::expected<Ed25519Signature, CryptoError> ed25519_sign(ByteView seed,
                                                                 std::string_view message) {
  return ed25519_sign(seed, as_bytes(message));
}
// The same signature from a pair whose public key is the seed's (as every pair made by
// ed25519_generate / ed25519_from_seed is): the public key is not derived again, which
// halves the cost of signing.
std::expected<Ed25519Signature, CryptoError> ed25519_sign(const Ed25519KeyPair& keys,
                                                          ByteView message);
inline std::expected<Ed25519Signature, CryptoError> ed25519_sign(const Ed25519KeyPair& keys,
                                                                 std::string_view message) {
  return ed25519_sign(keys, as_bytes(message));
}

// Whether 32 bytes decode to a point of the curve (RFC 8032 decoding: y below the field
// prime, (y^2 - 1) / (d y^2 + 1) a square, and not x = 0 with the sign bit set).
bool ed25519_point_decompresses(ByteView encoding);

// Whether 32 bytes hold the y coordinate of one of the eight points of small order (the
// identity included), whatever their sign bit. Decodes nothing: cheap enough to screen
// the R of every signature.
bool ed25519_small_order_encoding(ByteView encoding);

// Succeeds when `public_key` is 32 bytes, a curve point, canonical and not of small order.
std::expected<void, CryptoError> ed25519_check_public_key(ByteView public_key);

// Succeeds when `signature` is a valid signature of `message` under `public_key`;
// BadSignature when it is not, InvalidLength/InvalidPublicKey for malformed input.
// The check is the cofactorless one: S below the group order and [S]B - [h]A encoding to
// exactly the bytes of R, whatever the order of R: libsodium refuses an R of small order
// outright, so OpenSSL's verification decides those (screening R is the caller's choice;
// see ed25519_small_order_encoding).
std::expected<void, CryptoError> ed25519_verify(ByteView public_key, ByteView message,
                                                ByteView signature);
inline std::expected<void, CryptoError> ed25519_verify(ByteView public_key,
                                                       std::string_view message,
                                                       ByteView signature) {
  return ed25519_verify(public_key, as_bytes(message), signature);
}

}  // namespace rudivir::crypto
