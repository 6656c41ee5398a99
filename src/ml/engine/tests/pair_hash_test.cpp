#include "ml/engine/internal/pair_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace rudivir::ml::internal {
namespace {

std::uint64_t hash_words(const PairHash::Key& key, const std::vector<std::uint64_t>& words) {
  PairHash hash(key);
  for (std::uint64_t w : words) hash.update_word(w);
  return hash.finish();
}

constexpr PairHash::Key kKeys[] = {{0, 0}, {1, 2}, {0x0123456789abcdefULL, 0xfedcba9876543210ULL}};

TEST(PairHash, PairsAndSingleWordsAgree) {
  for (const PairHash::Key& key : kKeys) {
    for (std::size_t n = 0; n < 9; ++n) {
      std::vector<std::uint64_t> words;
      for (std::size_t i = 0; i < n; ++i) words.push_back(0x9e37u * i + 1);
      PairHash pairs(key);
      std::size_t i = 0;
      for (; i + 2 <= n; i += 2) pairs.update_pair(words[i], words[i + 1]);
      if (i < n) pairs.update_word(words[i]);
      EXPECT_EQ(pairs.holding(), n % 2 == 1);
      EXPECT_EQ(pairs.finish(), hash_words(key, words)) << n;
    }
  }
}

// Every word's value and place count, and so do the count of words and the key:
// each of these sequences, all alike but for one of those, hashes apart from the
// others under every key (the zero key too, which a server without entropy uses).
TEST(PairHash, TellsApartValuesPlacesLengthsAndKeys) {
  const std::vector<std::vector<std::uint64_t>> sequences = {
      {},
      {0},
      {0, 0},
      {0, 0, 0},
      {1, 0, 0},
      {0, 1, 0},
      {0, 0, 1},
      {1, 2, 3, 4},
      {2, 1, 3, 4},  // swapped within a pair
      {1, 3, 2, 4},  // swapped across pairs
      {3, 4, 1, 2},  // pairs swapped
      {1, 2, 3, 4, 0},
      {1, 2, 3, 4, 0, 0},
      {0x8000000000000000ULL},  // -0.0
      {0x7ff8000000000000ULL},  // a NaN
      {0x7ff8000000000001ULL},  // another NaN payload
  };
  std::set<std::uint64_t> across_keys;
  for (const PairHash::Key& key : kKeys) {
    std::set<std::uint64_t> seen;
    for (const auto& words : sequences) {
      const std::uint64_t h = hash_words(key, words);
      EXPECT_TRUE(seen.insert(h).second) << "sequence " << seen.size();
      across_keys.insert(h);
    }
  }
  EXPECT_EQ(across_keys.size(), sequences.size() * std::size(kKeys));
}

// A placement hash must spread keys that differ in one bit of one word over the
// low bits too (the shard and bucket mixes come after it, but a hash that kept
// them equal would put every such input in one place).
TEST(PairHash, OneBitFlipsMoveManyBits) {
  const PairHash::Key key = kKeys[2];
  const std::vector<std::uint64_t> base = {1, 20, 0x3ff0000000000000ULL, 0xbff8000000000000ULL, 0};
  const std::uint64_t h0 = hash_words(key, base);
  int flips = 0;
  long long changed_bits = 0;
  for (std::size_t w = 0; w < base.size(); ++w) {
    for (int bit = 0; bit < 64; ++bit) {
      std::vector<std::uint64_t> words = base;
      words[w] ^= std::uint64_t{1} << bit;
      const std::uint64_t h = hash_words(key, words);
      ASSERT_NE(h, h0) << w << ":" << bit;
      changed_bits += __builtin_popcountll(h ^ h0);
      ++flips;
    }
  }
  // About half of the 64 bits on average.
  EXPECT_GT(changed_bits, flips * 24);
  EXPECT_LT(changed_bits, flips * 40);
}

}  // namespace
}  // namespace rudivir::ml::internal
