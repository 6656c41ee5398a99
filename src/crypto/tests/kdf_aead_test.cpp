/*
 * Checks the key derivation functions and the ChaCha20-Poly1305 seal and open calls against fixed
 * byte strings. Inputs and expected outputs are written as hex, which unhex decodes and hex_encode
 * restores for comparison. The AEAD test carries one sealed buffer through its steps in order:
 * open it intact, flip a bit in place, then require that opening fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/aead.h"
#include "crypto/hex.h"
#include "crypto/kdf.h"

namespace rudivir::crypto {
namespace {

// The decode result is dereferenced unchecked, so pass only well-formed hex literals.
std::vector<std::uint8_t> unhex(std::string_view text) { return *hex_decode(text); }

TEST(KdfTest, PublishedVectors) {
  // RFC 7914, section 12.
  auto scrypted = scrypt(as_bytes(std::string_view("password")), as_bytes(std::string_view("NaCl")), 10, 8, 16, 64);
  ASSERT_TRUE(scrypted);
  EXPECT_EQ(hex_encode(ByteView(*scrypted)),
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a"
            "83ee6d8360cbdfa2cc0640");
  // RFC 5869, test cases 1 and 3 (the empty salt).
  const auto ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  auto okm = hkdf_sha256(ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex_encode(ByteView(*okm)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  auto unsalted = hkdf_sha256(ikm, {}, {}, 42);
  ASSERT_TRUE(unsalted);
  EXPECT_EQ(hex_encode(ByteView(*unsalted)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(AeadTest, SealOpenAndTamper) {
  const auto key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = unhex("070000004041424344454647");
  const std::string message = "Ladies and Gentlemen of the class of '99";
  auto sealed = chacha20poly1305_seal(key, nonce, as_bytes(std::string_view(message)));
  ASSERT_TRUE(sealed);
  // RFC 8439 section 2.8.2's key, nonce and plaintext start: the keystream is the same without AAD.
  EXPECT_EQ(hex_encode(ByteView(sealed->data(), 16)), "d31a8d34648e60db7b86afbc53ef7ec2");
  auto opened = chacha20poly1305_open(key, nonce, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), message);
  (*sealed)[3] ^= 1;
  // Byte 3 lies in the ciphertext, which the tag covers, so one flipped bit must fail the whole
  // open instead of returning altered text.
  EXPECT_EQ(chacha20poly1305_open(key, nonce, *sealed).error().kind, CryptoError::Kind::BadSignature);
  EXPECT_EQ(chacha20poly1305_seal(key, unhex("00"), {}).error().kind, CryptoError::Kind::InvalidLength);
  auto empty = chacha20poly1305_seal(key, nonce, {});
  ASSERT_TRUE(empty);
  // With no plaintext the sealed form is the tag alone, and opening it must succeed with zero
  // bytes.
  EXPECT_EQ(empty->size(), kChaChaPolyTagSize);
  EXPECT_TRUE(chacha20poly1305_open(key, nonce, *empty)->empty());
}

}  // namespace
}  // namespace rudivir::crypto
