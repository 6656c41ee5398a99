/*
 * Checks BLAKE3, AES-256-GCM, Argon2, SHA-1 and HMAC-SHA-1 against fixed answers and against
 * themselves. Known answers pin the exact output bytes, while the other checks compare one-shot
 * with piecewise hashing, decrypt what was just encrypted, and expect particular error kinds for
 * bad input. The tests share no mutable state, so they can run alone or in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/aes_gcm.h"
#include "crypto/argon2.h"
#include "crypto/blake3.h"
#include "crypto/hex.h"
#include "crypto/sha1.h"

namespace rudivir::crypto {
namespace {

// The pattern restarts at index 251, which shares no factor with power-of-two block sizes, so
// blocks differ from their neighbours. Byte 1024, for instance, is 20 and not 0, and a hash that
// mixed up two chunks would give another digest.
std::vector<std::uint8_t> pattern_input(std::size_t length) {
  std::vector<std::uint8_t> input(length);
  for (std::size_t i = 0; i < length; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

// Inputs follow the published vector set (byte i is i mod 251); the lengths cross the
// block, chunk and tree-merge boundaries.
TEST(Blake3Test, MatchesReferenceDigests) {
  struct Case {
    std::size_t length;
    std::string_view digest;
  };
  for (const Case& c : {
           Case{0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
           Case{1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
           Case{63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b"},
           Case{64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"},
           Case{65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee"},
           Case{1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
           Case{1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
           Case{1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
           Case{2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
           Case{2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
           Case{3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
           Case{3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
           Case{4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
           Case{4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
           Case{8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
           Case{31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
           Case{102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
       }) {
    const auto input = pattern_input(c.length);
    EXPECT_EQ(hex_encode(blake3(input)), c.digest) << c.length;
    // Fed in uneven pieces the hasher must reach the same digest.
    Blake3Hasher hasher;
    // A zero-length input skips the loop, so finalize is also checked on a hasher that was never
    // fed.
    for (std::size_t at = 0; at < input.size();) {
      // The piece size follows the position: 1 at offset 0, 2 at 1, 4 at 3, 8 at 7, and at most
      // 97. The outer minimum cuts the last piece to what is left.
      const std::size_t piece = std::min<std::size_t>(input.size() - at, 1 + at % 97);
      hasher.update(ByteView(input).subspan(at, piece));
      at += piece;
    }
    EXPECT_EQ(hex_encode(hasher.finalize()), c.digest) << c.length;
  }
  EXPECT_EQ(hex_encode(blake3(std::string_view("abc"))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3Test, ExtendedOutputContinuesTheDigest) {
  struct Case {
    std::size_t length;
    std::string_view tail;  // the last ten of 131 output bytes
  };
  for (const Case& c : {Case{0, "a31c5363165421cce14d"}, Case{1025, "b992ae68ff12800ab67a"},
                        Case{102400, "7d01dd42248204f45f8e"}}) {
    const auto input = pattern_input(c.length);
    Blake3Hasher hasher;
    hasher.update(input);
    // BLAKE3 produces output in 64-byte blocks, so 131 bytes need a third one, and the last ten,
    // at 121 to 130, straddle the boundary at 128.
    std::vector<std::uint8_t> out(131);
    hasher.finalize(out);
    // Asking for more output must extend the digest without changing its first 32 bytes.
    EXPECT_EQ(hex_encode(ByteView(out).first(32)), hex_encode(blake3(input)));
    EXPECT_EQ(hex_encode(ByteView(out).last(10)), c.tail) << c.length;
  }
}

TEST(AesGcmTest, MatchesKnownAnswersAndRoundTrips) {
  const std::vector<std::uint8_t> key(32, 0);
  const std::vector<std::uint8_t> nonce(12, 0);
  auto empty = aes256_gcm_encrypt(key, nonce, {}, {});
  ASSERT_TRUE(empty.has_value());
  // With no plaintext the result is the 16-byte tag alone; the 16 zeros below give 32 bytes,
  // ciphertext first and then the tag.
  EXPECT_EQ(hex_encode(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
  const std::vector<std::uint8_t> zeros(16, 0);
  auto sealed = aes256_gcm_encrypt(key, nonce, {}, zeros);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(hex_encode(*sealed),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  auto opened = aes256_gcm_decrypt(key, nonce, {}, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, zeros);
  // A lone tag is valid input: it opens to an empty plaintext, which is a success and not an
  // error.
  auto opened_empty = aes256_gcm_decrypt(key, nonce, {}, *empty);
  ASSERT_TRUE(opened_empty.has_value());
  EXPECT_TRUE(opened_empty->empty());
}

TEST(AesGcmTest, RefusesTamperingAndBadSizes) {
  const std::vector<std::uint8_t> key(32, 7);
  const std::vector<std::uint8_t> nonce(12, 9);
  const std::string aad = "header";
  auto sealed = aes256_gcm_encrypt(key, nonce, as_bytes(aad), as_bytes("attack at dawn"));
  ASSERT_TRUE(sealed.has_value());

  auto flipped = *sealed;
  // The message is 14 bytes long, so index 3 lies in the ciphertext and the tag itself stays
  // intact.
  flipped[3] ^= 0x01;
  std::vector<std::uint8_t> other_key = key;
  other_key[0] ^= 0x80;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> key;
    std::string aad;
    std::vector<std::uint8_t> sealed;
  };
  // The first three cases change one input each and keep the others right, so a failure names the
  // part that was not authenticated. Fifteen bytes cannot hold a 16-byte tag, yet that case too
  // must report AuthenticationFailed and not a length error.
  for (const Case& c : {Case{"flipped bit", key, aad, flipped},
                        Case{"other aad", key, "headers", *sealed},
                        Case{"other key", other_key, aad, *sealed},
                        Case{"shorter than a tag", key, aad, std::vector<std::uint8_t>(15, 0)}}) {
    auto opened = aes256_gcm_decrypt(c.key, nonce, as_bytes(c.aad), c.sealed);
    ASSERT_FALSE(opened.has_value()) << c.what;
    EXPECT_EQ(opened.error().kind, CryptoError::Kind::AuthenticationFailed) << c.what;
  }
  // Wrong key and nonce sizes get a kind of their own: 16 bytes are given where the key needs 32,
  // then 11 where the nonce needs 12.
  EXPECT_EQ(aes256_gcm_encrypt(std::vector<std::uint8_t>(16, 0), nonce, {}, {}).error().kind,
            CryptoError::Kind::InvalidLength);
  EXPECT_EQ(aes256_gcm_decrypt(key, std::vector<std::uint8_t>(11, 0), {}, *sealed).error().kind,
            CryptoError::Kind::InvalidLength);
}

TEST(Argon2Test, HashIsDeterministicAndRefusesShortSalt) {
  Argon2Params params;
  params.memory_kib = 64;
  params.passes = 1;
  auto first = argon2_hash(params, as_bytes("password"), as_bytes("somesalt"));
  auto second = argon2_hash(params, as_bytes("password"), as_bytes("somesalt"));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(*first, *second);
  // One changed letter, with the same salt and costs, must change the hash; otherwise the equality
  // above could come from a constant result.
  auto other = argon2_hash(params, as_bytes("passw0rd"), as_bytes("somesalt"));
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*first, *other);
  // The 8 bytes of somesalt are accepted and the 5 bytes of short are refused, so the lower limit
  // lies between the two.
  EXPECT_FALSE(argon2_hash(params, as_bytes("password"), as_bytes("short")).has_value());
  // Password, salt and costs are those that succeeded above, so the InvalidEncoding error can only
  // come from the version.
  params.version = 0x12;
  EXPECT_EQ(argon2_hash(params, as_bytes("password"), as_bytes("somesalt")).error().kind,
            CryptoError::Kind::InvalidEncoding);
}

}  // namespace
}  // namespace rudivir::crypto

namespace rudivir::crypto {
namespace {

TEST(Sha1Test, DigestAndHmacKnownAnswers) {
  EXPECT_EQ(hex_encode(sha1(as_bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // An empty view must hash as a message of zero bytes and not fail.
  EXPECT_EQ(hex_encode(sha1(ByteView())), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // RFC 2202 cases 2 and 6 (a key longer than the block).
  EXPECT_EQ(hex_encode(hmac_sha1(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  const std::vector<std::uint8_t> long_key(80, 0xaa);
  EXPECT_EQ(hex_encode(hmac_sha1(long_key,
                                 as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

}  // namespace
}  // namespace rudivir::crypto
