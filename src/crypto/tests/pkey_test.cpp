/*
 * Exercises HMAC, signing, signature encodings and key import and export through the public calls
 * only. The signature and key tests draw on one lazily generated set of RSA, P-256 and P-384 keys,
 * so no key files are needed. Freshly generated keys have no fixed expected signatures, so those
 * tests check by round trip: what one call produces another must accept, and a small change must
 * be refused. HMAC, being deterministic, is compared with fixed values and with its own
 * single-threaded results.
 */
#include "crypto/pkey.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crypto/hex.h"
#include "crypto/hmac_sha2.h"

namespace rudivir::crypto {
namespace {

TEST(HmacSha2, Rfc4231Vectors) {
  ByteView key = as_bytes("Jefe");
  ByteView data = as_bytes("what do ya want for nothing?");
  EXPECT_EQ(hex_encode(hmac_sha2(Sha2::Sha384, key, data).view()),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649");
  EXPECT_EQ(hex_encode(hmac_sha2(Sha2::Sha512, key, data).view()),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
  EXPECT_EQ(hex_encode(hmac_sha2(Sha2::Sha256, {}, {}).view()),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // A key longer than the block is hashed first.
  const std::string long_key(131, '\xaa');
  EXPECT_EQ(hex_encode(hmac_sha2(Sha2::Sha256, as_bytes(long_key),
                                 as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))
                           .view()),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// Every call copies one shared context per hash: threads at once, with keys of every
// length class (empty, short, longer than the block), all get the single-thread result.
TEST(HmacSha2, ThreadsShareTheHashContexts) {
  const std::string long_key(200, 'k');
  const ByteView keys[] = {{}, as_bytes("Jefe"), as_bytes(long_key)};
  // Filled hash by hash and, within each hash, key by key. Three hashes times three keys give nine
  // entries, so Sha384 with the "Jefe" key sits at index 4. The workers must loop in the same
  // nesting, or their running index would compare unrelated results.
  std::vector<std::string> expected;
  for (Sha2 hash : {Sha2::Sha256, Sha2::Sha384, Sha2::Sha512})
    for (ByteView key : keys) expected.push_back(hex_encode(hmac_sha2(hash, key, as_bytes("message")).view()));
  // Workers only count failures here, and the single expectation runs on the main thread after
  // they finish. The counter is atomic because all eight may raise it at once.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Restarts for every pass, since each pass walks the whole table from index 0.
        std::size_t n = 0;
        for (Sha2 hash : {Sha2::Sha256, Sha2::Sha384, Sha2::Sha512})
          for (ByteView key : keys)
            if (hex_encode(hmac_sha2(hash, key, as_bytes("message")).view()) != expected[n++]) ++mismatches;
      }
    });
  }
  // The lambdas capture locals by reference, so every thread must be joined before the count is
  // read and before those locals go out of scope.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

struct Keys {
  PrivateKey rsa = *generate_rsa_key(2048);
  PrivateKey p256 = *generate_ec_key(EcCurve::P256);
  PrivateKey p384 = *generate_ec_key(EcCurve::P384);
};
// The static is built on the first call and kept afterwards, so the slow RSA generation happens
// once per process and pointers to its members stay valid between tests.
const Keys& keys() {
  static const Keys k;
  return k;
}

TEST(Signatures, EverySchemeSignsAndVerifies) {
  struct Case {
    const PrivateKey* key;
    SignatureScheme scheme;
    // Expected signature length in bytes. RSA gives the modulus length, 2048 / 8 = 256, whatever
    // the hash or padding. ECDSA gives r and s side by side at fixed width: 2 * 32 = 64 for P-256
    // and 2 * 48 = 96 for P-384.
    std::size_t size;
  };
  const Case cases[] = {
      {&keys().rsa, SignatureScheme::RsaPkcs1Sha256, 256}, {&keys().rsa, SignatureScheme::RsaPkcs1Sha384, 256},
      {&keys().rsa, SignatureScheme::RsaPkcs1Sha512, 256}, {&keys().rsa, SignatureScheme::RsaPssSha256, 256},
      {&keys().rsa, SignatureScheme::RsaPssSha384, 256},   {&keys().rsa, SignatureScheme::RsaPssSha512, 256},
      {&keys().p256, SignatureScheme::EcdsaP256Sha256, 64}, {&keys().p384, SignatureScheme::EcdsaP384Sha384, 96},
  };
  ByteView data = as_bytes("message");
  for (const Case& c : cases) {
    auto sig = sign(*c.key, c.scheme, data);
    ASSERT_TRUE(sig) << static_cast<int>(c.scheme);
    EXPECT_EQ(sig->size(), c.size);
    PublicKey pub = c.key->public_key();
    EXPECT_TRUE(verify(pub, c.scheme, data, *sig));
    EXPECT_EQ(verify(pub, c.scheme, as_bytes("messagf"), *sig).error().kind, CryptoError::Kind::BadSignature);
    std::vector<std::uint8_t> bent = *sig;
    // The middle byte is the first byte of s in the raw ECDSA form (index 32 of 64, or 48 of 96).
    // Only failure is required here, not a particular error kind.
    bent[bent.size() / 2] ^= 1;
    EXPECT_FALSE(verify(pub, c.scheme, data, bent));
  }
  // PSS and PKCS#1 v1.5 are different encodings; ECDSA keys must be on the scheme's curve.
  auto pkcs1 = sign(keys().rsa, SignatureScheme::RsaPkcs1Sha256, data);
  EXPECT_FALSE(verify(keys().rsa.public_key(), SignatureScheme::RsaPssSha256, data, *pkcs1));
  EXPECT_FALSE(sign(keys().p384, SignatureScheme::EcdsaP256Sha256, data));
  // A key of the wrong type must be reported as a key error, so callers can tell it from a
  // signature that does not match.
  EXPECT_EQ(verify(keys().p256.public_key(), SignatureScheme::RsaPkcs1Sha256, data, *pkcs1).error().kind,
            CryptoError::Kind::InvalidPublicKey);
}

TEST(Signatures, EcdsaDerAndRawForms) {
  // r = 1, s = 0x80 (needs a leading zero in DER): 30 07 02 01 01 02 02 00 80.
  const std::vector<std::uint8_t> der = {0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x02, 0x00, 0x80};
  auto raw = ecdsa_der_to_raw(der, 32);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 64u);
  // Each number is right-aligned in its 32-byte half, so r ends at index 31 and s at index 63,
  // with zeros before them. The zero that DER put before 0x80 is not counted in the width.
  EXPECT_EQ((*raw)[31], 1);
  EXPECT_EQ((*raw)[63], 0x80);
  // The way back must drop the padding and restore the zero before 0x80, because a DER INTEGER
  // with its top bit set would read as negative.
  EXPECT_EQ(ecdsa_raw_to_der(*raw), der);
  // An empty SEQUENCE followed by a stray byte holds neither r nor s.
  EXPECT_FALSE(ecdsa_der_to_raw(std::vector<std::uint8_t>{0x30, 0x00, 0x00}, 32));
  std::vector<std::uint8_t> trailing = der;
  trailing.push_back(0);
  EXPECT_FALSE(ecdsa_der_to_raw(trailing, 32));
  // 63 bytes cannot be split into two halves of equal width.
  EXPECT_FALSE(ecdsa_raw_to_der(std::vector<std::uint8_t>(63, 1)));
}

TEST(Keys, PemReadersAndComponents) {
  auto pub = read_public_key_pem(keys().p256.public_pem());
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->curve(), EcCurve::P256);
  auto priv = read_private_key_pem(keys().rsa.to_pkcs8_pem());
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->type(), KeyType::Rsa);
  EXPECT_EQ(priv->bits(), 2048);
  std::string relabelled = keys().rsa.public_pem();
  // The first replacement changes the BEGIN line. The second, searching from the end, changes the
  // END line. Both labels still agree, so the refusal must come from the label and not from a
  // broken block.
  relabelled.replace(relabelled.find("PUBLIC KEY"), 10, "CERTIFICATE");
  relabelled.replace(relabelled.rfind("PUBLIC KEY"), 10, "CERTIFICATE");
  EXPECT_FALSE(read_public_key_pem(relabelled));
  EXPECT_FALSE(read_public_key_pem("no pem here"));
  EXPECT_FALSE(read_private_key_pem(keys().rsa.public_pem()));

  auto rsa = rsa_components(keys().rsa);
  ASSERT_TRUE(rsa);
  auto rebuilt = rsa_public_key(rsa->modulus, rsa->exponent);
  ASSERT_TRUE(rebuilt);
  // The original private key signs and the rebuilt public key verifies, which proves that the
  // exported modulus and exponent describe the same key.
  auto sig = sign(keys().rsa, SignatureScheme::RsaPkcs1Sha256, as_bytes("x"));
  EXPECT_TRUE(verify(*rebuilt, SignatureScheme::RsaPkcs1Sha256, as_bytes("x"), *sig));

  auto ec = ec_components(keys().p384);
  ASSERT_TRUE(ec);
  EXPECT_EQ(ec->x.size(), 48u);
  EXPECT_TRUE(ec_public_key(EcCurve::P384, ec->x, ec->y));
  // For a given x only y and its negation lie on the curve, so changing the lowest bit of y moves
  // the point off it.
  std::vector<std::uint8_t> off_curve = ec->y;
  off_curve.back() ^= 1;
  EXPECT_FALSE(ec_public_key(EcCurve::P384, ec->x, off_curve));
  EXPECT_FALSE(ec_public_key(EcCurve::P256, ec->x, ec->y));  // wrong coordinate size
}

}  // namespace
}  // namespace rudivir::crypto
