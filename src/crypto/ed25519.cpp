#include "crypto/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "crypto/internal/openssl.h"
#include "crypto/internal/openssl_ed25519.h"
#include "crypto/random.h"

namespace rudivir::crypto {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The y coordinates (little-endian, sign bit of x cleared) of the eight points of order
// dividing 8: the identity (1), order 2 (p-1), order 4 (0) and order 8 (two values).
constexpr std::array<std::array<std::uint8_t, 32>, 5> kSmallOrderY = {{
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0x7f},
    {0x00},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98,
     0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53,
     0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67,
     0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac,
     0x03, 0x7a},
}};

// y < p = 2^255 - 19, with y read little-endian from the encoding without its top bit.
bool y_is_canonical(const std::uint8_t* key) {
  if ((key[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i) {
    if (key[i] != 0xff) return true;
  }
  return key[0] < 0xed;
}

CryptoError error(CryptoError::Kind kind, std::string message) {
  return CryptoError{kind, std::move(message)};
}

std::expected<void, CryptoError> check_seed(ByteView seed) {
  if (seed.size() != 32) {
    return std::unexpected(error(CryptoError::Kind::InvalidLength,
                                 fmt::format("Ed25519 seed is {} bytes, expected 32", seed.size())));
  }
  return {};
}

std::expected<PKey, CryptoError> private_key(ByteView seed) {
  if (auto ok = check_seed(seed); !ok) return std::unexpected(ok.error());
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
           &EVP_PKEY_free);
  if (!key) {
    return std::unexpected(error(CryptoError::Kind::Backend,
                                 "Ed25519 key setup failed: " + internal::openssl_error_text()));
  }
  return key;
}

// The encoding without its sign bit.
std::array<std::uint8_t, 32> y_of(const std::uint8_t* encoding) {
  std::array<std::uint8_t, 32> y;
  std::copy(encoding, encoding + 32, y.begin());
  y[31] &= 0x7f;
  return y;
}

bool has_small_order_y(const std::uint8_t* encoding) {
  return std::find(kSmallOrderY.begin(), kSmallOrderY.end(), y_of(encoding)) != kSmallOrderY.end();
}

// Whether y is 1 or p - 1, the two y values whose x is 0.
bool has_zero_x(const std::uint8_t* encoding) {
  const auto y = y_of(encoding);
  return y == kSmallOrderY[0] || y == kSmallOrderY[1];
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

bool ed25519_small_order_encoding(ByteView encoding) {
  return encoding.size() == 32 && has_small_order_y(encoding.data());
}

bool ed25519_point_decompresses(ByteView encoding) {
  if (encoding.size() != 32 || !y_is_canonical(encoding.data())) return false;
  // RFC 8032 refuses x = 0 with the sign bit set; libsodium's decoding takes it.
  if ((encoding[31] & 0x80) != 0 && has_zero_x(encoding.data())) return false;
  // libsodium has no bare decoding call (and needs no set-up for this one): an addition
  // decodes both operands (y reduced, any sign bit, any order) and fails exactly when one
  // has no x on the curve.
  std::uint8_t sum[32];
  return crypto_core_ed25519_add(sum, encoding.data(), encoding.data()) == 0;
}

Ed25519KeyPair::~Ed25519KeyPair() { OPENSSL_cleanse(seed.data(), seed.size()); }

std::expected<Ed25519KeyPair, CryptoError> ed25519_generate() {
  Ed25519Seed seed;
  if (auto ok = random_bytes(std::span<std::uint8_t>(seed)); !ok) {
    return std::unexpected(ok.error());
  }
  auto pair = ed25519_from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return pair;
}

std::expected<Ed25519KeyPair, CryptoError> ed25519_from_seed(ByteView seed) {
  auto key = private_key(seed);
  if (!key) return std::unexpected(key.error());
  Ed25519KeyPair pair;
  std::copy(seed.begin(), seed.end(), pair.seed.begin());
  size_t len = pair.public_key.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), pair.public_key.data(), &len) != 1 || len != 32) {
    return std::unexpected(error(CryptoError::Kind::Backend,
                                 "Ed25519 public key derivation failed: " +
                                     internal::openssl_error_text()));
  }
  return pair;
}

std::expected<Ed25519Signature, CryptoError> ed25519_sign(ByteView seed, ByteView message) {
  auto key = private_key(seed);
  if (!key) return std::unexpected(key.error());
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Ed25519Signature signature;
  size_t len = signature.size();
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key->get(),
                                    nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1 ||
      len != signature.size()) {
    return std::unexpected(error(CryptoError::Kind::Backend,
                                 "Ed25519 signing failed: " + internal::openssl_error_text()));
  }
  return signature;
}

std::expected<Ed25519Signature, CryptoError> ed25519_sign(const Ed25519KeyPair& keys,
                                                          ByteView message) {
  if (!sodium_ready()) {
    return std::unexpected(error(CryptoError::Kind::Backend, "libsodium failed to initialise"));
  }
  // libsodium's secret key is the seed followed by the public key.
  std::array<std::uint8_t, crypto_sign_ed25519_SECRETKEYBYTES> secret;
  std::copy(keys.seed.begin(), keys.seed.end(), secret.begin());
  std::copy(keys.public_key.begin(), keys.public_key.end(), secret.begin() + keys.seed.size());
  Ed25519Signature signature;
  const int rc = crypto_sign_ed25519_detached(signature.data(), nullptr, message.data(),
                                              message.size(), secret.data());
  sodium_memzero(secret.data(), secret.size());
  if (rc != 0) {
    return std::unexpected(error(CryptoError::Kind::Backend, "Ed25519 signing failed"));
  }
  return signature;
}

namespace {

std::expected<void, CryptoError> check_key_shape(ByteView public_key) {
  if (public_key.size() != 32) {
    return std::unexpected(error(
        CryptoError::Kind::InvalidLength,
        fmt::format("Ed25519 public key is {} bytes, expected 32", public_key.size())));
  }
  if (!y_is_canonical(public_key.data())) {
    return std::unexpected(
        error(CryptoError::Kind::InvalidPublicKey, "Ed25519 public key is not canonical"));
  }
  return {};
}

CryptoError not_a_curve_point() {
  return error(CryptoError::Kind::InvalidPublicKey, "Ed25519 public key is not a curve point");
}

CryptoError small_order() {
  return error(CryptoError::Kind::InvalidPublicKey, "Ed25519 public key has small order");
}

}  // namespace

std::expected<void, CryptoError> ed25519_check_public_key(ByteView public_key) {
  if (auto ok = check_key_shape(public_key); !ok) return ok;
  if (!ed25519_point_decompresses(public_key)) return std::unexpected(not_a_curve_point());
  if (has_small_order_y(public_key.data())) return std::unexpected(small_order());
  return {};
}

std::expected<void, CryptoError> ed25519_verify(ByteView public_key, ByteView message,
                                                ByteView signature) {
  if (auto ok = check_key_shape(public_key); !ok) return ok;
  if (has_small_order_y(public_key.data())) return ed25519_check_public_key(public_key);
  // Whether the key decodes is settled by an accepted signature; it costs two decodings, so
  // it is computed only where an error must tell "not a curve point" from the rest.
  if (signature.size() != 64) {
    if (!ed25519_point_decompresses(public_key)) return std::unexpected(not_a_curve_point());
    return std::unexpected(error(
        CryptoError::Kind::InvalidLength,
        fmt::format("Ed25519 signature is {} bytes, expected 64", signature.size())));
  }
  if (!sodium_ready()) {
    return std::unexpected(error(CryptoError::Kind::Backend, "libsodium failed to initialise"));
  }
  // libsodium refuses every R of small order outright. Here the cofactorless equation
  // decides for those too, as it does for any other R: OpenSSL's verification computes
  // exactly that equation and nothing more.
  const bool valid =
      has_small_order_y(signature.data())
          ? internal::openssl_ed25519_verify(public_key, message, signature)
          : crypto_sign_ed25519_verify_detached(signature.data(), message.data(),
                                                message.size(), public_key.data()) == 0;
  if (valid) return {};
  if (!ed25519_point_decompresses(public_key)) return std::unexpected(not_a_curve_point());
  return std::unexpected(
      error(CryptoError::Kind::BadSignature, "Ed25519 signature verification failed"));
}

}  // namespace rudivir::crypto
