/*
 * Checks hex text, SHA-2, HMAC-SHA-256, constant-time comparison, random bytes, Ed25519 and
 * SipHash. Published answers are compared directly where they are at hand; elsewhere two routes to
 * the same value must agree, such as snprintf with the hex encoder, one-shot with incremental
 * hashing, and a SipHash written out here with the library's. Some tests add threads or a fork,
 * since cached contexts and pooled bytes must not mix keys or repeat output across threads and
 * processes.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "crypto/hmac.h"
#include "crypto/random.h"
#include "crypto/sha.h"
#include "crypto/siphash.h"

namespace rudivir::crypto {
namespace {

// A bad literal marks the test as failed, naming the text, and yields an empty vector, so the
// caller does not dereference an error.
std::vector<std::uint8_t> unhex(std::string_view text) {
  auto bytes = hex_decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(std::vector<std::uint8_t>{});
}

TEST(HexTest, EncodesLowercaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa5ff");
  EXPECT_EQ(hex_encode(std::string_view()), "");
  EXPECT_EQ(unhex("000fa5ff"), bytes);
  EXPECT_EQ(unhex("000FA5fF"), bytes);
  EXPECT_TRUE(unhex("").empty());
}

// Runs of every length up to three blocks of 16, each byte value passing through every place,
// written as printf writes them: the block writer and the byte-at-a-time tail agree.
TEST(HexTest, EncodesEveryByteAtEveryPlace) {
  for (std::size_t length = 1; length <= 48; ++length) {
    for (unsigned first = 0; first < 256; ++first) {
      std::vector<std::uint8_t> bytes(length);
      std::string expected;
      for (std::size_t i = 0; i < length; ++i) {
        // The sum is cut to a byte: first 250 at place 1 gives 287, stored as 31. For a fixed
        // place, first running from 0 to 255 puts each byte value there once.
        bytes[i] = static_cast<std::uint8_t>(first + 37 * i);
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        expected += pair;
      }
      // The extra # sits just past the 2 * length digits. If it changes, the encoder wrote too far
      // or added a terminator.
      std::string written(2 * length + 1, '#');
      hex_encode_to(written.data(), bytes);
      EXPECT_EQ(written, expected + "#") << length << " " << first;
    }
  }
}

TEST(HexTest, RefusesMalformedText) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  // The index is the offset of the first bad character: in 0x00 the 0 passes and the x at 1 is
  // refused, so neither a prefix nor white space is skipped. The digit cases all have even length,
  // so that a length error cannot hide the digit error.
  for (const Case& c : {Case{"abc", "hex text has odd length 3"},
                        Case{"0g", "invalid hex digit at index 1"},
                        Case{" 0a1", "invalid hex digit at index 0"},
                        Case{"0x00", "invalid hex digit at index 1"},
                        Case{"00\n0", "invalid hex digit at index 2"}}) {
    auto result = hex_decode(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().kind, CryptoError::Kind::InvalidHex);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(HexTest, DecodeIntoChecksLengthAndLeavesOutputOnFailure) {
  // The 7s are sentinels that a failed call must leave alone. In 00zz the first pair is good, so
  // finding 7, 7 afterwards shows that nothing is written before the whole text has been accepted.
  std::array<std::uint8_t, 2> out = {7, 7};
  auto wrong_length = hex_decode_into("00", out);
  ASSERT_FALSE(wrong_length);
  EXPECT_EQ(wrong_length.error().kind, CryptoError::Kind::InvalidLength);
  EXPECT_FALSE(hex_decode_into("00zz", out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{7, 7}));
  ASSERT_TRUE(hex_decode_into("beef", out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0xbe, 0xef}));
}

TEST(ShaTest, Fips180Vectors) {
  struct Case {
    std::string input;
    std::string_view sha256;
  };
  // The third message is 56 bytes long. With the padding's marker byte and 8-byte length it needs
  // 65 bytes, one more than a block holds, so it checks padding that spills into a second block.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.sha256);
    // Incremental, fed in uneven pieces, gives the same digest.
    Sha256Hasher hasher;
    std::string_view rest = c.input;
    // Pieces grow as 1, 4, 13, 40, 121 and so on, so early cuts fall inside a block and later
    // pieces span several. The empty text never enters the loop, which checks finish without an
    // update.
    for (size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
      size_t n = std::min(piece, rest.size());
      hasher.update(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    EXPECT_EQ(hex_encode(hasher.finish()), c.sha256);
  }
  EXPECT_EQ(hex_encode(sha512("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  Sha512Hasher h512;
  // update returns the hasher, so calls chain; where the input was cut must not show in the
  // digest.
  h512.update("a").update("bc");
  EXPECT_EQ(h512.finish(), sha512("abc"));
}

TEST(ShaTest, HasherStartsOverAfterFinish) {
  Sha256Hasher hasher;
  // finish must drop this input, or the second digest would not be that of abc alone.
  hasher.update("unrelated");
  (void)hasher.finish();
  hasher.update("abc");
  EXPECT_EQ(hasher.finish(), sha256("abc"));
}

// A shared prefix is hashed once: each restart goes on from it, over and over, and the
// prefix itself stays as it was (prefixes shorter and longer than a block).
TEST(ShaTest, RestartFromASharedPrefix) {
  for (const std::string& prefix_text : {std::string("ab"), std::string(200, 'p')}) {
    Sha256Hasher prefix;
    prefix.update(prefix_text);
    Sha256Hasher hasher;
    // Input that the first restart_from has to drop, as it would otherwise become part of the
    // first digest.
    hasher.update("left over");
    // The empty suffix gives the digest of the bare prefix. Each finish empties the hasher, so
    // later rounds pass only if the prefix is copied in again.
    for (const std::string_view suffix : {"", "c", "a longer suffix that crosses into the next block of input........"}) {
      hasher.restart_from(prefix).update(suffix);
      EXPECT_EQ(hasher.finish(), sha256(prefix_text + std::string(suffix))) << suffix;
    }
    // Finished only after three restarts, to show that copying from the prefix does not change it.
    EXPECT_EQ(prefix.finish(), sha256(prefix_text));
  }
}

TEST(HmacTest, Rfc4231Vectors) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::string data;
    std::string_view mac;
  };
  // Key lengths lie on both sides of SHA-256's 64-byte block: HMAC pads the 20-byte and 4-byte
  // keys with zeros, and first hashes the 131-byte key down to 32 bytes.
  const Case cases[] = {
      {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_encode(hmac_sha256(c.key, as_bytes(c.data))), c.mac);
    // A reused key gives the same MAC, call after call.
    const HmacSha256Key key(c.key);
    EXPECT_EQ(hex_encode(key.mac(as_bytes(c.data))), c.mac);
    EXPECT_EQ(hex_encode(key.mac(as_bytes(c.data))), c.mac);
  }
  EXPECT_EQ(hex_encode(HmacSha256Key(std::string_view()).mac(std::string_view())),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // An empty key is valid HMAC input.
  EXPECT_EQ(hex_encode(hmac_sha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HmacTest, ReusedKeyMatchesOneShotOnRandomInput) {
  // The fixed seed gives the same 200 cases on each run, so the round number printed on failure is
  // enough to find the case again.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // Keys of 0 to 149 bytes fall on both sides of the 64-byte block, and data of 0 to 299 bytes
    // runs from nothing to several blocks.
    std::vector<std::uint8_t> key(rng() % 150);
    std::vector<std::uint8_t> data(rng() % 300);
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const HmacSha256Key reused(key);
    EXPECT_EQ(hex_encode(reused.mac(data)), hex_encode(hmac_sha256(key, data))) << round;
    // A second call on the same object with another message would show anything the first one left
    // behind.
    EXPECT_EQ(hex_encode(reused.mac(key)), hex_encode(hmac_sha256(key, key))) << round;
  }
  // Two keys used in turn, from several threads, each keep their own MAC.
  const HmacSha256Key a(as_bytes("first key")), b(as_bytes("second key"));
  const std::string want_a = hex_encode(hmac_sha256("first key", "data"));
  const std::string want_b = hex_encode(hmac_sha256("second key", "data"));
  std::vector<std::thread> threads;
  // The threads only count mismatches; the main thread checks the total once they have ended.
  // Using a and b in turn would expose a context still keyed for the other one.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (hex_encode(a.mac(as_bytes("data"))) != want_a) ++wrong;
        if (hex_encode(b.mac(as_bytes("data"))) != want_b) ++wrong;
      }
    });
  }
  // The joins must come before wrong is read, and before the keys and strings captured by
  // reference go out of scope.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // A key made where a dropped one lived is not mistaken for it.
  for (int i = 0; i < 20; ++i) {
    const std::string text = "key " + std::to_string(i);
    // The key is freed at the end of each pass, so the next one may well get the same address. A
    // cache that told keys apart by address alone would then return the previous key's MAC.
    auto key = std::make_unique<HmacSha256Key>(as_bytes(text));
    EXPECT_EQ(hex_encode(key->mac(as_bytes("x"))), hex_encode(hmac_sha256(text, "x")));
  }
}

// Checks the answers only, not the timing: equal texts, a difference in the last byte, a text one
// byte shorter, and empty against non-empty.
TEST(CompareTest, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "secre"));
  EXPECT_FALSE(constant_time_equal("", "x"));
}

TEST(RandomTest, FillsBuffersOfAnySize) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two random 32-byte values agree by chance once in 2 to the 256th power, so a match means the
  // output is not random.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(random_bytes(0).has_value());
  // The system's source, in sizes past one getrandom call's 256-byte guarantee.
  std::vector<std::uint8_t> c(4096), d(4096);
  ASSERT_TRUE(os_random_bytes(c) && os_random_bytes(d));
  EXPECT_NE(c, d);
  // An empty span succeeds without a system call, since the fill loop ends before its first pass.
  EXPECT_TRUE(os_random_bytes({}).has_value());
}

using Draw = std::array<std::uint8_t, 16>;

// EXPECT is used because ASSERT works only in functions returning void. On failure the draw stays
// all zeros and the test is still marked as failed.
Draw pooled_draw() {
  Draw d{};
  EXPECT_TRUE(random_bytes_pooled(d).has_value());
  return d;
}

TEST(RandomTest, PooledDrawsNeverRepeatAcrossThreadsOrBlocks) {
  // 4 threads x 600 draws of 16 bytes: each thread crosses two block refills.
  std::set<Draw> seen;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<Draw> mine;
      // 600 draws take 9600 bytes from 4096-byte blocks, so a new thread fills its block at draw 1
      // and refills it at draws 257 and 513.
      for (int i = 0; i < 600; ++i) mine.push_back(pooled_draw());
      // Each thread gathers its draws privately and locks once at the end, so the mutex does not
      // serialise the drawing itself.
      std::lock_guard lock(mu);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  // A set drops duplicates, so one repeated draw among the 2400 would leave 2399.
  EXPECT_EQ(seen.size(), 2400u);
  std::vector<std::uint8_t> large(1000);  // beyond the pooled size: straight from the generator
  EXPECT_TRUE(random_bytes_pooled(large).has_value());
  EXPECT_NE(large, std::vector<std::uint8_t>(1000));
}

TEST(RandomTest, ForkedChildNeverServesItsParentsPooledBytes) {
  (void)pooled_draw();  // the parent's block is filled before the fork
  // Fifty draws take 800 bytes. A fresh block has 4080 left after the draw above, so the parent
  // goes on serving from it, and a child that kept its inherited copy would produce the same fifty
  // values.
  constexpr int kDraws = 50;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child uses no test macros and leaves through _exit, so it neither reports results nor runs
  // the parent's exit handlers. It passes failure back as exit status 1.
  if (child == 0) {
    close(pipe_fds[0]);
    for (int i = 0; i < kDraws; ++i) {
      Draw d{};
      if (!random_bytes_pooled(d) || write(pipe_fds[1], d.data(), d.size()) != static_cast<ssize_t>(d.size())) {
        _exit(1);
      }
    }
    _exit(0);
  }
  // While the parent held its own write end open, read would not report end of file after the
  // child exits, and the loop below would hang.
  close(pipe_fds[1]);
  std::set<Draw> parent;
  for (int i = 0; i < kDraws; ++i) parent.insert(pooled_draw());
  std::set<Draw> from_child;
  // The child writes whole 16-byte draws, so reads of 16 stay aligned with them; at end of file
  // read returns 0 and the loop stops.
  Draw d{};
  while (read(pipe_fds[0], d.data(), d.size()) == static_cast<ssize_t>(d.size())) from_child.insert(d);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Fifty distinct values must have arrived, since with an empty set the loop below would pass
  // without comparing anything.
  ASSERT_EQ(from_child.size(), static_cast<std::size_t>(kDraws));
  for (const Draw& c : from_child) EXPECT_EQ(parent.count(c), 0u);
}

// The fields are hex text. The views point at string literals, which last as long as the program,
// so the table can hold them without copies.
struct Ed25519Vector {
  std::string_view seed, public_key, message, signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
constexpr Ed25519Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519Test, Rfc8032Vectors) {
  for (const Ed25519Vector& v : kRfc8032) {
    auto seed = unhex(v.seed);
    auto message = unhex(v.message);
    auto pair = ed25519_from_seed(seed);
    ASSERT_TRUE(pair) << pair.error().message;
    EXPECT_EQ(hex_encode(pair->public_key), v.public_key);
    // Ed25519 signing is deterministic, so the signature can be compared byte for byte as well as
    // verified.
    auto signature = ed25519_sign(seed, message);
    ASSERT_TRUE(signature);
    EXPECT_EQ(hex_encode(*signature), v.signature);
    EXPECT_TRUE(ed25519_verify(pair->public_key, message, *signature));
    // Signing with the pair (its public key not derived again) gives the same bytes.
    auto from_pair = ed25519_sign(*pair, message);
    ASSERT_TRUE(from_pair);
    EXPECT_EQ(hex_encode(*from_pair), v.signature);
  }
}

TEST(Ed25519Test, RefusesTamperedInputAndWrongSizes) {
  // The key is new on each run, so these checks use no fixed bytes. The untouched signature has to
  // verify first, which shows that the later refusals come from the change made and not from a bad
  // key.
  auto pair = ed25519_generate();
  ASSERT_TRUE(pair);
  auto signature = ed25519_sign(pair->seed, "payload");
  ASSERT_TRUE(signature);
  EXPECT_TRUE(ed25519_verify(pair->public_key, "payload", *signature));

  auto tampered = ed25519_verify(pair->public_key, "payloaD", *signature);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().kind, CryptoError::Kind::BadSignature);

  // S fills bytes 32 to 63 in little-endian order, so byte 63 is its most significant one.
  Ed25519Signature flipped = *signature;
  flipped[63] ^= 0x10;  // S no longer below the group order, or simply wrong
  EXPECT_EQ(ed25519_verify(pair->public_key, "payload", flipped).error().kind,
            CryptoError::Kind::BadSignature);

  // A wrong size has to be told apart from a signature that does not match: 63 bytes give
  // InvalidLength, not BadSignature, and the message names both sizes.
  auto short_signature = ed25519_verify(pair->public_key, "payload",
                                        ByteView(signature->data(), 63));
  ASSERT_FALSE(short_signature);
  EXPECT_EQ(short_signature.error().kind, CryptoError::Kind::InvalidLength);
  EXPECT_EQ(short_signature.error().message, "Ed25519 signature is 63 bytes, expected 64");

  EXPECT_EQ(ed25519_verify(ByteView(pair->public_key.data(), 31), "payload", *signature)
                .error()
                .kind,
            CryptoError::Kind::InvalidLength);
  EXPECT_EQ(ed25519_sign(ByteView(pair->seed.data(), 16), "x").error().kind,
            CryptoError::Kind::InvalidLength);
}

TEST(Ed25519Test, RefusesSmallOrderAndNonCanonicalPublicKeys) {
  // The curve has eight points whose order divides 8. The identity and the order-2 point have x =
  // 0 and one encoding each, while the two points of order 4 and the four of order 8 come in pairs
  // told apart by the sign bit: 1 + 1 + 2 + 4 = 8 entries.
  const std::string_view small_order[] = {
      // identity, order 2, order 4, and the two order-8 y values
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      // the same points with the x sign bit set
      "0000000000000000000000000000000000000000000000000000000000000080",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
  };
  for (std::string_view key : small_order) {
    auto checked = ed25519_check_public_key(unhex(key));
    ASSERT_FALSE(checked) << key;
    // Comparing the message, not just the failure, shows that the small-order rule refused the key
    // and not some other check.
    EXPECT_EQ(checked.error().message, "Ed25519 public key has small order") << key;
  }
  // Here p is 2^255 - 19, and a y of p or more is a second spelling of y - p: p itself would mean
  // 0. The last entry is 2^255 - 1, which is p + 18, the largest value that 255 bits can hold.
  const std::string_view non_canonical[] = {
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // y = p + 1
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (std::string_view key : non_canonical) {
    auto checked = ed25519_check_public_key(unhex(key));
    ASSERT_FALSE(checked) << key;
    EXPECT_EQ(checked.error().message, "Ed25519 public key is not canonical") << key;
  }
  // Ordinary keys must pass, as a check that refused everything would satisfy both loops above.
  for (const Ed25519Vector& v : kRfc8032) {
    EXPECT_TRUE(ed25519_check_public_key(unhex(v.public_key)));
  }

  // With the identity as public key, R = identity and S = 0 satisfies the verification
  // equation for every message; the check must stop it before OpenSSL sees it.
  auto identity = unhex(small_order[0]);
  // R is the identity's 32 bytes, and resize appends 32 zero bytes as S. Zero times the base point
  // is the identity, and so is R plus any multiple of the identity key, so both sides agree
  // whatever the message hashes to.
  std::vector<std::uint8_t> forged = identity;
  forged.resize(64, 0);
  for (std::string_view message : {"one", "two"}) {
    auto verdict = ed25519_verify(identity, message, forged);
    ASSERT_FALSE(verdict);
    // InvalidPublicKey, not BadSignature, shows that the key was refused before the signature was
    // judged.
    EXPECT_EQ(verdict.error().kind, CryptoError::Kind::InvalidPublicKey);
  }
}

// SipHash-c-d written straight from its definition, to check the OpenSSL parameters;
// `wide` gives the 128-bit variant's two output words.
std::pair<std::uint64_t, std::uint64_t> reference_siphash_words(const SipHashKey& key, std::string_view data,
                                                                int c, int d, bool wide) {
  // Builds the value from the top byte down, so the result is little-endian on any host: the bytes
  // 01 00 00 00 00 00 00 00 give 1.
  auto load = [](const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  };
  // The calls below use b from 13 to 32. A b of 0 would shift by 64, which is undefined for a
  // 64-bit value.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t k0 = load(key.data()), k1 = load(key.data() + 8);
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
  // The wide variant differs in three places: v1 here, 0xee in place of 0xff before finalisation,
  // and a second run of d rounds for the second word. Its first word is therefore not the narrow
  // tag.
  if (wide) v1 ^= 0xee;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  // Rounds down to whole words: 15 bytes give 8 and leave 7 for the last word. With 16 bytes none
  // are left over, yet a last word carrying the length is still mixed in.
  size_t full = data.size() / 8 * 8;
  for (size_t i = 0; i < full; i += 8) {
    std::uint64_t m = load(bytes + i);
    v3 ^= m;
    for (int r = 0; r < c; ++r) round();
    v0 ^= m;
  }
  // The top byte is the length mod 256 and the leftover bytes fill the word from the bottom. For
  // the 15 bytes 00 to 0e the last word is 0x0f0e0d0c0b0a0908.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (size_t i = full; i < data.size(); ++i) {
    last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - full));
  }
  v3 ^= last;
  for (int r = 0; r < c; ++r) round();
  v0 ^= last;
  v2 ^= wide ? 0xee : 0xff;
  for (int r = 0; r < d; ++r) round();
  const std::uint64_t first = v0 ^ v1 ^ v2 ^ v3;
  if (!wide) return {first, 0};
  v1 ^= 0xdd;
  for (int r = 0; r < d; ++r) round();
  return {first, v0 ^ v1 ^ v2 ^ v3};
}

std::uint64_t reference_siphash(const SipHashKey& key, std::string_view data, int c, int d) {
  return reference_siphash_words(key, data, c, d, false).first;
}

TEST(SipHashTest, WideTagMatchesTheDefinition) {
  SipHashKey key;
  // The values run from 3 to 168 without wrapping, so all key bytes differ and a swapped byte or
  // key half would show.
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i * 11 + 3);
  std::string data;
  // One byte is added after each pass, so the lengths 0 to 39 meet each remainder modulo 8 five
  // times.
  for (int n = 0; n < 40; ++n) {
    const auto [lo, hi] = reference_siphash_words(key, data, 1, 3, true);
    std::array<std::uint8_t, 16> expected{};
    for (int b = 0; b < 8; ++b) {
      // Both words are written low byte first, lo in bytes 0 to 7 and hi in bytes 8 to 15,
      // whatever the host's byte order.
      expected[b] = static_cast<std::uint8_t>(lo >> (8 * b));
      expected[8 + b] = static_cast<std::uint8_t>(hi >> (8 * b));
    }
    EXPECT_EQ(siphash13_128(key, as_bytes(data)), expected) << n;
    // The narrow context of the same thread is unaffected.
    EXPECT_EQ(siphash13(key, data), reference_siphash(key, data, 1, 3)) << n;
    data.push_back(static_cast<char>(n * 5 + 2));
  }
}

TEST(SipHashTest, MatchesPublishedVectorAndDefinition) {
  SipHashKey key;
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  std::string message;
  for (int i = 0; i < 15; ++i) message.push_back(static_cast<char>(i));
  // The SipHash-2-4 paper's example: key 00..0f, message 00..0e.
  EXPECT_EQ(siphash(key, as_bytes(message), 2, 4), 0xa129ca6149be45e5ull);
  // The reference must meet the published value too, or tests that lean on it could be comparing
  // two copies of one mistake.
  EXPECT_EQ(reference_siphash(key, message, 2, 4), 0xa129ca6149be45e5ull);

  std::string data;
  for (int n = 0; n < 40; ++n) {
    EXPECT_EQ(siphash13(key, data), reference_siphash(key, data, 1, 3)) << n;
    data.push_back(static_cast<char>(n * 7 + 1));
  }
  // The same key and message under other round counts must differ, which would fail if the counts
  // were ignored.
  EXPECT_NE(siphash13(key, "abc"), siphash(key, as_bytes(std::string_view("abc")), 2, 4));
}

// The streaming hasher against the one-shot forms: every length up to 70 bytes, fed
// whole, byte by byte, in uneven pieces, and as words after an odd prefix.
TEST(SipHashTest, StreamingMatchesOneShotForEverySplit) {
  SipHashKey key;
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i * 29 + 5);
  std::vector<std::uint8_t> data;
  for (int n = 0; n <= 70; ++n) {
    // The view is taken afresh on each pass because push_back at the end may move the vector's
    // storage and leave an older view dangling.
    const ByteView all(data);
    const std::uint64_t narrow = siphash13(key, all);
    const std::array<std::uint8_t, 16> wide = siphash13_128(key, all);
    const std::uint64_t original = siphash(key, all, 2, 4);
    // A piece of 0 stands for the whole input in one update. Sizes 1, 3 and 13 leave partial words
    // waiting between calls, while 8 stays on word boundaries.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{13}}) {
      SipHasher<1, 3> h13(key);
      SipHasher<1, 3, 16> h13_wide(key);
      SipHasher<2, 4> h24(key);
      for (std::size_t at = 0; at < data.size();) {
        const std::size_t take = piece == 0 ? data.size() : std::min(piece, data.size() - at);
        const ByteView part = all.subspan(at, take);
        h13.update(part);
        h13_wide.update(part);
        h24.update(part);
        at += take;
      }
      EXPECT_EQ(h13.finish(), narrow) << n << " in pieces of " << piece;
      EXPECT_EQ(h13_wide.finish(), wide) << n << " in pieces of " << piece;
      EXPECT_EQ(h24.finish(), original) << n << " in pieces of " << piece;
    }
    // Words after 0 to 7 loose bytes: a word lands inside a partial block too.
    for (std::size_t prefix = 0; prefix < 8 && prefix <= data.size(); ++prefix) {
      SipHasher<1, 3> h(key);
      SipHasher<1, 3, 16> wide_h(key);
      h.update(all.first(prefix));
      wide_h.update(all.first(prefix));
      std::size_t at = prefix;
      // Whole words go through update_word and the rest through update. With 20 bytes and a prefix
      // of 3, words start at 3 and 11, and one loose byte at 19 remains.
      for (; at + 8 <= data.size(); at += 8) {
        std::uint64_t word = 0;
        // Assembled as a little-endian value, so that update_word, which takes the word's
        // little-endian encoding, sees the original eight bytes again.
        for (int b = 7; b >= 0; --b) word = (word << 8) | data[at + static_cast<std::size_t>(b)];
        h.update_word(word);
        wide_h.update_word(word);
      }
      h.update(all.subspan(at));
      wide_h.update(all.subspan(at));
      EXPECT_EQ(h.finish(), narrow) << n << " after " << prefix;
      EXPECT_EQ(wide_h.finish(), wide) << n << " after " << prefix;
    }
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

// Published and independent values: the SipHash-2-4 paper's example, and CPython's
// hash of bytes with PYTHONHASHSEED=0 (zero-key SipHash-1-3).
TEST(SipHashTest, StreamingMatchesPublishedValues) {
  SipHashKey paper_key;
  for (int i = 0; i < 16; ++i) paper_key[i] = static_cast<std::uint8_t>(i);
  // Holds 0 to 63: the first 15 bytes are the paper's message, and the whole array is eight full
  // words with nothing left over.
  std::vector<std::uint8_t> counting(64);
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  SipHasher<2, 4> paper(paper_key);
  paper.update(ByteView(counting).first(15));
  EXPECT_EQ(paper.finish(), 0xa129ca6149be45e5ull);

  struct Case {
    // Only a view, so abc and counting have to outlive the loop.
    ByteView input;
    std::uint64_t python_hash;
  };
  const std::string_view abc = "abc";
  for (const Case& c : {Case{as_bytes(abc), 0xc03bc3a0042630f2ull},
                        Case{ByteView(counting).first(15), 0xf30eb725bb91c9eaull},
                        Case{ByteView(counting), 0x75e05fd5bbc870c6ull}}) {
    SipHasher<1, 3> h(SipHashKey{});
    h.update(c.input);
    EXPECT_EQ(h.finish(), c.python_hash) << c.input.size();
  }
}

// Each thread reuses one context, re-keyed per call: alternating keys and round counts must
// give what a fresh computation gives.
TEST(SipHashTest, ReusedContextsFollowEachCallsKeyAndRounds) {
  SipHashKey a{}, b{};
  for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(255 - i);
  for (int round = 0; round < 3; ++round) {
    for (const SipHashKey* key : {&a, &b}) {
      // The two calls alternate round counts under the same tag size. After the first call, each
      // one finds the thread's context set up for the other counts and has to replace it, not just
      // change its key.
      EXPECT_EQ(siphash13(*key, "adapter"), reference_siphash(*key, "adapter", 1, 3));
      EXPECT_EQ(siphash(*key, as_bytes(std::string_view("adapter")), 2, 4), reference_siphash(*key, "adapter", 2, 4));
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // An odd i + t picks a and an even one b, so the key changes at each step while the round
        // counts stay 1 and 3. That takes the path which keeps the context and only sets a new
        // key, with neighbouring threads using opposite keys at the same step.
        const SipHashKey& key = (i + t) % 2 ? a : b;
        EXPECT_EQ(siphash13(key, std::to_string(i)), reference_siphash(key, std::to_string(i), 1, 3));
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace rudivir::crypto
