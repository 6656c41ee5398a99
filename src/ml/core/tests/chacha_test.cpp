/*
 * Checks a ChaCha random generator against three kinds of reference: fixed hex vectors, an OpenSSL
 * keystream and the single-block function. The generator is built from a 32-byte key, a round
 * count, a 64-bit block counter and a 64-bit nonce, which fill words 12-13 and 14-15 of the state,
 * low half first. Draws are compared in order, since each one advances the stream. Further tests
 * cover the buffer fills directly, the pairing of 32-bit draws into 64-bit ones, and key
 * derivation from a seed.
 */
#include "ml/core/chacha.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/chacha20.h"
#include "crypto/hex.h"
#include "ml/core/internal/chacha_fill.h"

namespace rudivir::ml {
namespace {

// Each word is written low byte first, so the text matches a byte-wise keystream dump: 0xe4e7f110
// becomes "10f1e7e4". The generator is taken by reference and moves on by that many words.
std::string stream_hex(ChaChaRng& rng, std::size_t words) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    const std::uint32_t w = rng.next_u32();
    for (int b = 0; b < 4; ++b) {
      const auto byte = static_cast<std::uint8_t>(w >> (8 * b));
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
  }
  return out;
}

TEST(ChaChaTest, Rfc8439BlockFunctionVector) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  // Block count 1 and nonce 00:00:00:09:00:00:00:4a:00:00:00:00: words 12-15 are
  // 1, 0x09000000, 0x4a000000, 0.
  ChaChaRng rng(key, 20, 1 | (std::uint64_t{0x09000000} << 32), 0x4a000000);
  EXPECT_EQ(stream_hex(rng, 16),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
}

TEST(ChaChaTest, ZeroKeyVectorsForEightTwelveAndTwentyRounds) {
  const std::array<std::uint8_t, 32> zero{};
  struct Case {
    unsigned rounds;
    const char* first_block;
  };
  const Case cases[] = {
      {8, "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
          "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42"},
      {12, "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
           "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"},
      {20, "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
           "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
  };
  for (const Case& c : cases) {
    // The omitted counter and nonce must default to zero, or words 12-15 would differ from those
    // behind the expected blocks.
    ChaChaRng rng(zero, c.rounds);
    EXPECT_EQ(stream_hex(rng, 16), c.first_block) << c.rounds << " rounds";
  }
}

TEST(ChaChaTest, TwentyRoundsMatchOpenSslAcrossBlocks) {
  std::array<std::uint8_t, 32> key{};
  // The cast keeps the low eight bits: for i = 7, 0xA5 ^ 259 is 0x1A6, stored as 0xA6. As 37 is
  // odd, all 32 key bytes differ, so a misplaced byte shows.
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 37));
  const std::array<std::uint8_t, 12> nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::uint32_t counter = 7;
  // Seventeen blocks: more than two of the generator's eight-block fills.
  const std::size_t words = 16 * 17;
  auto expected = crypto::chacha20_keystream(key, nonce, counter, words * 4);
  ASSERT_TRUE(expected) << expected.error().message;
  // Reads four nonce bytes as a little-endian word; word_of(0) is 0x04030201.
  const auto word_of = [&](std::size_t at) {
    return static_cast<std::uint64_t>(nonce[at]) | (static_cast<std::uint64_t>(nonce[at + 1]) << 8) |
           (static_cast<std::uint64_t>(nonce[at + 2]) << 16) | (static_cast<std::uint64_t>(nonce[at + 3]) << 24);
  };
  // The reference has a 32-bit counter and a 96-bit nonce, so the first nonce word sits in the
  // high half of the generator's 64-bit counter. The two layouts agree only while word 12 does not
  // wrap; here it runs from 7 to 23.
  ChaChaRng rng(key, 20, counter | (word_of(0) << 32), word_of(4) | (word_of(8) << 32));
  EXPECT_EQ(stream_hex(rng, words), crypto::hex_encode(*expected));
}

TEST(ChaChaTest, BufferedBlocksEqualTheBlockFunctionAcrossTheCounterCarry) {
  // The counter starts two blocks below 2^32, so one buffer fill carries into word 13.
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 11 + 3);
  const std::uint64_t start = 0xFFFFFFFEULL;
  for (unsigned rounds : {8u, 12u, 20u}) {
    ChaChaRng rng(key, rounds, start, 0x0123456789ABCDEFULL);
    std::array<std::uint32_t, 16> input{};
    input[0] = 0x61707865;
    input[1] = 0x3320646e;
    input[2] = 0x79622d32;
    input[3] = 0x6b206574;
    for (std::size_t i = 0; i < 8; ++i)
      input[4 + i] = static_cast<std::uint32_t>(key[4 * i]) | (static_cast<std::uint32_t>(key[4 * i + 1]) << 8) |
                     (static_cast<std::uint32_t>(key[4 * i + 2]) << 16) |
                     (static_cast<std::uint32_t>(key[4 * i + 3]) << 24);
    // Low half of the nonce argument first, as with the counter.
    input[14] = 0x89ABCDEF;
    input[15] = 0x01234567;
    for (std::uint64_t block = 0; block < 17; ++block) {
      // Block 2 reaches 0x100000000, so word 12 becomes 0 and word 13 becomes 1.
      const std::uint64_t counter = start + block;
      input[12] = static_cast<std::uint32_t>(counter);
      input[13] = static_cast<std::uint32_t>(counter >> 32);
      std::array<std::uint32_t, 16> expected{};
      chacha_block(input, rounds, expected);
      for (std::size_t i = 0; i < 16; ++i)
        ASSERT_EQ(rng.next_u32(), expected[i]) << "rounds " << rounds << ", block " << block << ", word " << i;
    }
  }
}

// Both fills, whichever one this processor uses, against the block function:
// every round count, a counter that carries into its high word inside the fill.
TEST(ChaChaTest, BothBufferFillsEqualTheBlockFunction) {
  std::array<std::uint32_t, 16> state{};
  // Words 12 and 13 get nonzero filler too. The expected blocks overwrite them, so a fill passes
  // only if it takes the counter from its argument and not from the state.
  for (std::size_t i = 0; i < 16; ++i) state[i] = 0x9E3779B9u * static_cast<std::uint32_t>(i + 1) ^ 0x5A5A0F0Fu;
  for (unsigned rounds : {2u, 8u, 12u, 20u}) {
    // The second counter carries into word 13 at b = 3; the third wraps the full 64 bits to 0 at
    // the same block.
    for (std::uint64_t counter : {std::uint64_t{0}, std::uint64_t{0xFFFFFFFD}, ~std::uint64_t{0} - 2}) {
      std::array<std::uint32_t, 16 * core_internal::kChaChaFillBlocks> expected{};
      for (std::size_t b = 0; b < core_internal::kChaChaFillBlocks; ++b) {
        std::array<std::uint32_t, 16> input = state, out{};
        input[12] = static_cast<std::uint32_t>(counter + b);
        input[13] = static_cast<std::uint32_t>((counter + b) >> 32);
        chacha_block(input, rounds, out);
        std::copy(out.begin(), out.end(), expected.begin() + static_cast<std::ptrdiff_t>(16 * b));
      }
      // Copied only to get the same array type, then zeroed so that the expected values cannot
      // pass for a fill's output.
      auto portable = expected, wide = expected;
      portable.fill(0);
      wide.fill(0);
      core_internal::chacha_fill_portable(state, counter, rounds, portable.data());
      EXPECT_EQ(portable, expected) << rounds << " rounds, counter " << counter;
      if (core_internal::chacha_fill_avx2(state, counter, rounds, wide.data())) {
        EXPECT_EQ(wide, expected) << rounds << " rounds, counter " << counter;
      } else {
        // A false return means the wide fill did not run, and it must then leave the buffer
        // untouched.
        EXPECT_TRUE(std::all_of(wide.begin(), wide.end(), [](std::uint32_t w) { return w == 0; }));
      }
    }
  }
}

TEST(ChaChaTest, SixtyFourBitDrawsTakeTheLowWordFirst) {
  ChaChaRng words = ChaChaRng::from_seed(42, 12);
  ChaChaRng pairs = ChaChaRng::from_seed(42, 12);
  // 67 draws cross the buffer refill at an odd word.
  words.next_u32();
  // With this one-word offset, pair i starts at word 1 + 2i, so at i = 63 it takes word 127, the
  // last of a 128-word fill, and word 128 from the next.
  pairs.next_u32();
  for (int i = 0; i < 67; ++i) {
    // Two separate statements fix the draw order; operands of a single | expression could be
    // evaluated either way round.
    const std::uint64_t low = words.next_u32();
    const std::uint64_t high = words.next_u32();
    EXPECT_EQ(pairs.next_u64(), low | (high << 32));
  }
}

TEST(ChaChaTest, SeedKeyingIsPcg32) {
  // Key words of seed 0 by hand: s = s·M + I, then XSH-RR of the new state.
  std::uint64_t s = 0;
  std::array<std::uint8_t, 32> key{};
  for (int chunk = 0; chunk < 8; ++chunk) {
    // Unsigned arithmetic wraps modulo 2^64, as this generator step requires.
    s = s * 6364136223846793005ULL + 11634580027462260723ULL;
    const auto x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    const unsigned rot = static_cast<unsigned>(s >> 59);
    // Rotates right by the top five bits of the state, 20 for the first chunk. Zero is handled
    // apart because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t w = rot == 0 ? x : (x >> rot) | (x << (32 - rot));
    for (int b = 0; b < 4; ++b) key[4 * chunk + b] = static_cast<std::uint8_t>(w >> (8 * b));
  }
  ChaChaRng by_key(key, 12);
  ChaChaRng by_seed = ChaChaRng::from_seed(0, 12);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(by_seed.next_u32(), by_key.next_u32());
  ChaChaRng other = ChaChaRng::from_seed(1, 12);
  // A fresh generator is needed because by_seed has already advanced 40 words; this compares the
  // first draws of seeds 1 and 0.
  ChaChaRng again = ChaChaRng::from_seed(0, 12);
  EXPECT_NE(other.next_u64(), again.next_u64());
}

}  // namespace
}  // namespace rudivir::ml
