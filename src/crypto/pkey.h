// RSA and ECDSA keys: PEM readers, keys from raw JWK components, key generation for
// tests, and signing and verification (RSA PKCS#1 v1.5 and PSS, ECDSA on P-256 and P-384).
//
//   auto pub = read_public_key_pem(pem);           // SubjectPublicKeyInfo "PUBLIC KEY" only
//   auto priv = read_private_key_pem(pem);         // PKCS#8, SEC1 "EC PRIVATE KEY", PKCS#1
//   auto sig = sign(*priv, SignatureScheme::EcdsaP256Sha256, data);   // r||s for ECDSA
//   verify(*pub, SignatureScheme::EcdsaP256Sha256, data, sig);
//
// Keys are immutable and shared between copies; private keys live only inside OpenSSL,
// which wipes them when the last copy goes away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/error.h"

struct evp_pkey_st;

namespace rudivir::crypto {

enum class KeyType : std::uint8_t { Rsa, Ec, Other };
enum class EcCurve : std::uint8_t { P256, P384, P521, Other };

enum class SignatureScheme : std::uint8_t {
  RsaPkcs1Sha256,
  RsaPkcs1Sha384,
  RsaPkcs1Sha512,
  RsaPssSha256,  // PSS with MGF1 over the same hash and a salt as long as the digest
  RsaPssSha384,
  RsaPssSha512,
  EcdsaP256Sha256,  // signatures are r||s, 32 bytes each
  EcdsaP384Sha384,  // 48 bytes each
};

namespace internal {
struct PkeyFree {
  void operator()(evp_pkey_st* key) const noexcept;
};
}  // namespace internal

class AsymmetricKey {
 public:
  AsymmetricKey() = default;
  KeyType type() const noexcept;
  // EC keys: their curve; Other for RSA keys.
  EcCurve curve() const noexcept;
  // The modulus length of RSA keys, the field size of EC keys.
  int bits() const noexcept;
  bool empty() const noexcept { return !key_; }
  evp_pkey_st* native() const noexcept { return key_.get(); }

 protected:
  explicit AsymmetricKey(evp_pkey_st* key) : key_(key, internal::PkeyFree{}) {}
  std::shared_ptr<evp_pkey_st> key_;
};

class PublicKey : public AsymmetricKey {
 public:
  PublicKey() = default;
  // Takes ownership of an EVP_PKEY (for the crypto library's own use).
  static PublicKey adopt(evp_pkey_st* key) { return PublicKey(key); }

 private:
  using AsymmetricKey::AsymmetricKey;
};

class PrivateKey : public AsymmetricKey {
 public:
  PrivateKey() = default;
  static PrivateKey adopt(evp_pkey_st* key) { return PrivateKey(key); }
  // The public half.
  PublicKey public_key() const;
  // "PRIVATE KEY" (PKCS#8) and "PUBLIC KEY" (SubjectPublicKeyInfo) PEM texts.
  std::string to_pkcs8_pem() const;
  std::string public_pem() const;

 private:
  using AsymmetricKey::AsymmetricKey;
};

// One PEM block: its label and DER bytes. Text before the block is skipped as PEM allows.
struct PemBlock {
  std::string label;
  std::vector<std::uint8_t> der;
};
std::expected<PemBlock, CryptoError> read_pem_block(std::string_view text);

// What a SubjectPublicKeyInfo holds, read without building a key: the algorithm OID, its
// parameters (an OID for named curves, "NULL" for RSA, "" when absent, "other" else) and
// the public key bits.
struct SpkiFields {
  std::string algorithm_oid;
  std::string parameters;
  std::vector<std::uint8_t> public_key_bits;
};
std::expected<SpkiFields, CryptoError> read_spki(ByteView der);

// A "PUBLIC KEY" PEM block (SubjectPublicKeyInfo). Other labels are refused.
std::expected<PublicKey, CryptoError> read_public_key_pem(std::string_view pem);
// "PRIVATE KEY" (PKCS#8), "EC PRIVATE KEY" (SEC1) or "RSA PRIVATE KEY" (PKCS#1); encrypted
// keys are refused.
std::expected<PrivateKey, CryptoError> read_private_key_pem(std::string_view pem);

// RSA public key from the big-endian modulus and exponent.
std::expected<PublicKey, CryptoError> rsa_public_key(ByteView modulus, ByteView exponent);
// EC public key from its affine coordinates (each the curve's field size); the point must
// lie on the curve.
std::expected<PublicKey, CryptoError> ec_public_key(EcCurve curve, ByteView x, ByteView y);
// The modulus and exponent of an RSA key, big-endian without leading zeros.
struct RsaComponents {
  std::vector<std::uint8_t> modulus;
  std::vector<std::uint8_t> exponent;
};
std::expected<RsaComponents, CryptoError> rsa_components(const AsymmetricKey& key);
// The affine coordinates of an EC key, each padded to the field size.
struct EcComponents {
  std::vector<std::uint8_t> x;
  std::vector<std::uint8_t> y;
};
std::expected<EcComponents, CryptoError> ec_components(const AsymmetricKey& key);

// Whether a SEC1 point encoding (02/03 compressed, 04 uncompressed) decodes to a point of
// the curve other than the point at infinity.
bool ec_point_on_curve(EcCurve curve, ByteView encoded) noexcept;

// An EC public key from a SEC1 point: 04 uncompressed, 02/03 compressed, or 05 followed by
// x alone (y then the smaller of the two roots). The point at infinity and points off the
// curve are refused.
std::expected<PublicKey, CryptoError> ec_public_key_from_point(EcCurve curve, ByteView encoded);

enum class DigestKind : std::uint8_t { Sha256, Sha384, Sha512 };
// ECDSA with a digest chosen apart from the curve; `der_signature` is an Ecdsa-Sig-Value.
// BadSignature when it does not verify.
std::expected<void, CryptoError> verify_ecdsa_der(const PublicKey& key, DigestKind digest, ByteView data,
                                                  ByteView der_signature);

std::expected<PrivateKey, CryptoError> generate_rsa_key(int bits);
std::expected<PrivateKey, CryptoError> generate_ec_key(EcCurve curve);

// Signs with the scheme; the key must be of its family (and curve, for ECDSA).
std::expected<std::vector<std::uint8_t>, CryptoError> sign(const PrivateKey& key, SignatureScheme scheme,
                                                           ByteView data);
// Succeeds when the signature verifies; BadSignature when it does not (a malformed
// signature included), InvalidPublicKey when the key does not fit the scheme.
std::expected<void, CryptoError> verify(const PublicKey& key, SignatureScheme scheme, ByteView data,
                                        ByteView signature);

// ECDSA signature forms: DER SEQUENCE { r INTEGER, s INTEGER } and fixed-width r||s, each
// half `half_size` bytes (32 for P-256, 48 for P-384).
std::expected<std::vector<std::uint8_t>, CryptoError> ecdsa_der_to_raw(ByteView der, std::size_t half_size);
std::expected<std::vector<std::uint8_t>, CryptoError> ecdsa_raw_to_der(ByteView raw);

}  // namespace rudivir::crypto
