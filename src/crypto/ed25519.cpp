#include "crypto/ed25519.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <new>

#include "crypto/internal/openssl.h"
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

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using BnCtx = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

Bn new_bn() { return Bn(BN_new(), &BN_free); }

}  // namespace

namespace {

// p = 2^255 - 19 and d = -121665 / 121666 mod p, computed once.
struct CurveConstants {
  Bn p = new_bn();
  Bn d = new_bn();
  CurveConstants() {
    BnCtx ctx(BN_CTX_new(), &BN_CTX_free);
    Bn t = new_bn();
    if (!ctx || !p || !d || !t || BN_set_bit(p.get(), 255) != 1 || BN_sub_word(p.get(), 19) != 1 ||
        BN_set_word(t.get(), 121666) != 1 || BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) == nullptr ||
        BN_set_word(t.get(), 121665) != 1 || BN_sub(t.get(), p.get(), t.get()) != 1 ||
        BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) != 1)
      throw std::bad_alloc();
  }
};

const CurveConstants& curve() {
  static const CurveConstants constants;
  return constants;
}

}  // namespace

namespace {

// Encodings this thread found to decompress. A verifier checks one signer's key several
// times per signature and many signatures in a row, and the check costs a Legendre
// symbol; the answer depends on the bytes alone. Slot 0 keeps the last hit, misses go to
// slot 1, so a recurring key survives the stream of distinct R points.
struct DecompressMemo {
  std::array<std::array<std::uint8_t, 32>, 2> encodings{};
  unsigned filled = 0;

  bool contains(ByteView encoding) noexcept {
    for (unsigned i = 0; i < filled; ++i) {
      if (std::equal(encoding.begin(), encoding.end(), encodings[i].begin())) {
        if (i == 1) std::swap(encodings[0], encodings[1]);
        return true;
      }
    }
    return false;
  }
  void add(ByteView encoding) noexcept {
    const unsigned slot = filled == 0 ? 0 : 1;
    std::copy(encoding.begin(), encoding.end(), encodings[slot].begin());
    filled = std::max(filled, slot + 1);
  }
};

thread_local DecompressMemo decompress_memo;

bool point_decompresses_uncached(ByteView encoding);

}  // namespace

bool ed25519_point_decompresses(ByteView encoding) {
  if (encoding.size() != 32 || !y_is_canonical(encoding.data())) return false;
  if (decompress_memo.contains(encoding)) return true;
  const bool ok = point_decompresses_uncached(encoding);
  if (ok) decompress_memo.add(encoding);
  return ok;
}

namespace {

bool point_decompresses_uncached(ByteView encoding) {
  std::array<std::uint8_t, 32> y_le;
  std::copy(encoding.begin(), encoding.end(), y_le.begin());
  y_le[31] &= 0x7f;
  const CurveConstants& c = curve();
  BnCtx ctx(BN_CTX_new(), &BN_CTX_free);
  Bn y = new_bn(), y2 = new_bn(), u = new_bn(), v = new_bn(), t = new_bn();
  if (!ctx || !y || !y2 || !u || !v || !t) throw std::bad_alloc();
  const BIGNUM* p = c.p.get();
  bool ok = BN_lebin2bn(y_le.data(), static_cast<int>(y_le.size()), y.get()) != nullptr &&
            BN_mod_sqr(y2.get(), y.get(), p, ctx.get()) == 1 && BN_one(t.get()) == 1 &&
            BN_mod_sub(u.get(), y2.get(), t.get(), p, ctx.get()) == 1 &&
            BN_mod_mul(v.get(), c.d.get(), y2.get(), p, ctx.get()) == 1 &&
            BN_mod_add(v.get(), v.get(), t.get(), p, ctx.get()) == 1 &&
            // u/v is a square exactly when u*v is (v^2 is one).
            BN_mod_mul(t.get(), u.get(), v.get(), p, ctx.get()) == 1;
  if (!ok) throw std::bad_alloc();
  const int symbol = BN_kronecker(t.get(), p, ctx.get());
  if (symbol == -2) throw std::bad_alloc();
  if (symbol == 0) {
    // x = 0: only the sign bit 0 encodes it.
    return (encoding[31] & 0x80) == 0;
  }
  return symbol == 1;
}

}  // namespace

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

std::expected<void, CryptoError> ed25519_check_public_key(ByteView public_key) {
  if (public_key.size() != 32) {
    return std::unexpected(error(
        CryptoError::Kind::InvalidLength,
        fmt::format("Ed25519 public key is {} bytes, expected 32", public_key.size())));
  }
  if (!y_is_canonical(public_key.data())) {
    return std::unexpected(
        error(CryptoError::Kind::InvalidPublicKey, "Ed25519 public key is not canonical"));
  }
  if (!ed25519_point_decompresses(public_key)) {
    return std::unexpected(
        error(CryptoError::Kind::InvalidPublicKey, "Ed25519 public key is not a curve point"));
  }
  std::array<std::uint8_t, 32> y;
  std::copy(public_key.begin(), public_key.end(), y.begin());
  y[31] &= 0x7f;
  for (const auto& small : kSmallOrderY) {
    if (y == small) {
      return std::unexpected(
          error(CryptoError::Kind::InvalidPublicKey, "Ed25519 public key has small order"));
    }
  }
  return {};
}

std::expected<void, CryptoError> ed25519_verify(ByteView public_key, ByteView message,
                                                ByteView signature) {
  if (auto ok = ed25519_check_public_key(public_key); !ok) return ok;
  if (signature.size() != 64) {
    return std::unexpected(error(
        CryptoError::Kind::InvalidLength,
        fmt::format("Ed25519 signature is {} bytes, expected 64", signature.size())));
  }
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                       public_key.size()),
           &EVP_PKEY_free);
  if (!key) {
    internal::openssl_error_text();
    return std::unexpected(
        error(CryptoError::Kind::InvalidPublicKey, "Ed25519 public key is not a curve point"));
  }
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                      nullptr) != 1) {
    return std::unexpected(error(CryptoError::Kind::Backend,
                                 "Ed25519 verification setup failed: " +
                                     internal::openssl_error_text()));
  }
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                       message.size()) != 1) {
    internal::openssl_error_text();  // clear the queue this thread's later calls would see
    return std::unexpected(
        error(CryptoError::Kind::BadSignature, "Ed25519 signature verification failed"));
  }
  return {};
}

}  // namespace rudivir::crypto
