#include "ml/core/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace rudivir::ml {
namespace {

TEST(RandomTest, ShuffledIndicesArePermutationsFixedBySeed) {
  for (std::size_t n : {2u, 3u, 10u, 1000u}) {
    ChaChaRng a = seeded_rng(7);
    ChaChaRng b = seeded_rng(7);
    const auto first = shuffled_indices(n, a);
    EXPECT_EQ(first, shuffled_indices(n, b));
    auto sorted = first;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::size_t> identity(n);
    std::iota(identity.begin(), identity.end(), 0);
    EXPECT_EQ(sorted, identity);
  }
  ChaChaRng c = seeded_rng(8);
  ChaChaRng d = seeded_rng(7);
  EXPECT_NE(shuffled_indices(1000, c), shuffled_indices(1000, d));
}

TEST(RandomTest, TheShuffleGoesTopDownWithOneBoundedDrawPerStep) {
  ChaChaRng rng = seeded_rng(99, kSplitterRounds);
  ChaChaRng replay = seeded_rng(99, kSplitterRounds);
  std::vector<std::size_t> expected = {0, 1, 2, 3, 4, 5};
  for (std::size_t i = 5; i >= 1; --i) std::swap(expected[i], expected[uniform_below(replay, i + 1)]);
  EXPECT_EQ(shuffled_indices(6, rng), expected);
  // Both generators consumed the same words.
  EXPECT_EQ(rng.next_u32(), replay.next_u32());
}

TEST(RandomTest, ShuffleInPlaceReshufflesTheGivenOrder) {
  ChaChaRng rng = seeded_rng(5, kSplitterRounds);
  ChaChaRng replay = seeded_rng(5, kSplitterRounds);
  std::vector<std::size_t> order = {7, 8, 9, 10};
  shuffle_in_place(order, rng);
  std::vector<std::size_t> expected = {7, 8, 9, 10};
  for (std::size_t i = 3; i >= 1; --i) std::swap(expected[i], expected[uniform_below(replay, i + 1)]);
  EXPECT_EQ(order, expected);
  // A second round starts from the shuffled order, not from the identity.
  shuffle_in_place(order, rng);
  for (std::size_t i = 3; i >= 1; --i) std::swap(expected[i], expected[uniform_below(replay, i + 1)]);
  EXPECT_EQ(order, expected);
}

// The batched draws read the generator's buffer in place: for any starting
// place in the buffer, range (the runs of equal leading zeros, the top of the
// 32-bit path) and count (around the buffer's 128 words), they must give the
// draws uniform_below gives one at a time and leave the generator where it
// leaves it, also between other kinds of draw.
TEST(RandomTest, BatchedDrawsEqualOneDrawAtATime) {
  const std::pair<std::uint32_t, std::size_t> cases[] = {
      {1, 1},          {2, 1},          {2, 2},         {3, 3},           {5, 4},          {64, 63},
      {129, 129},      {257, 200},      {1000, 999},    {1025, 1024},     {4096, 300},     {65537, 65537},
      {70000, 129},    {1u << 31, 300}, {(1u << 31) + 1, 3}, {0xFFFFFFFFu, 1}, {0xFFFFFFFFu, 520}};
  std::vector<std::uint32_t> batch, expected;
  for (const auto& [top, count] : cases) {
    for (std::uint64_t seed = 0; seed < 12; ++seed) {
      const unsigned rounds = seed % 2 ? kSplitterRounds : kEstimatorRounds;
      ChaChaRng rng = ChaChaRng::from_seed(seed * 977 + top, rounds);
      ChaChaRng replay = rng;
      // Start anywhere in the buffer, at an odd place too.
      const std::size_t before = (seed * 37) % 131;
      for (std::size_t w = 0; w < before; ++w) ASSERT_EQ(rng.next_u32(), replay.next_u32());
      batch.assign(count, 0);
      draws_below_descending(rng, top, count, batch.data());
      expected.clear();
      for (std::size_t c = 0; c < count; ++c) expected.push_back(static_cast<std::uint32_t>(uniform_below(replay, top - c)));
      ASSERT_EQ(batch, expected) << top << " " << count << " seed " << seed;
      EXPECT_EQ(uniform01(rng), uniform01(replay)) << top << " " << count;
      const std::size_t again = std::min<std::size_t>(count, 70);
      batch.assign(again, 0);
      draws_below_descending(rng, top, again, batch.data());
      for (std::size_t c = 0; c < again; ++c) ASSERT_EQ(batch[c], uniform_below(replay, top - c)) << top << " " << c;
      EXPECT_EQ(rng.next_u64(), replay.next_u64()) << top << " " << count;
    }
  }
}

// The shuffle, drawn in batches, against the swap-by-swap loop with one
// bounded draw per step: sizes around the batch and buffer lengths, several
// seeds and starting places, a second round on the shuffled order, and the
// draws that follow.
TEST(RandomTest, TheShuffleEqualsTheStepByStepLoop) {
  for (std::size_t n : {2u, 3u, 64u, 127u, 128u, 129u, 255u, 256u, 257u, 258u, 513u, 1000u, 4097u, 70001u}) {
    for (std::uint64_t seed = 0; seed < 6; ++seed) {
      ChaChaRng rng = seeded_rng(seed + 31 * n, seed % 2 ? kSplitterRounds : kEstimatorRounds);
      ChaChaRng replay = rng;
      for (std::size_t w = 0; w < seed * 23; ++w) ASSERT_EQ(rng.next_u32(), replay.next_u32());
      std::vector<std::size_t> order(n), expected(n);
      for (std::size_t i = 0; i < n; ++i) order[i] = expected[i] = 3 * i + 1;
      for (int round = 0; round < 2; ++round) {
        shuffle_in_place(order, rng);
        for (std::size_t i = n - 1; i >= 1; --i) std::swap(expected[i], expected[uniform_below(replay, i + 1)]);
        ASSERT_EQ(order, expected) << n << " seed " << seed << " round " << round;
        EXPECT_EQ(uniform_below(rng, 10), uniform_below(replay, 10)) << n;
      }
      EXPECT_EQ(rng.next_u64(), replay.next_u64()) << n << " seed " << seed;
    }
  }
}

TEST(RandomTest, TinyCountsDrawNothing) {
  ChaChaRng rng = seeded_rng(1);
  ChaChaRng untouched = seeded_rng(1);
  EXPECT_TRUE(shuffled_indices(0, rng).empty());
  EXPECT_EQ(shuffled_indices(1, rng), std::vector<std::size_t>{0});
  EXPECT_TRUE(sample_indices(1, 0, rng).empty());
  EXPECT_EQ(rng.next_u64(), untouched.next_u64());
}

TEST(RandomTest, SampleIndicesAreDistinctAndCapped) {
  ChaChaRng rng = seeded_rng(3);
  auto five = sample_indices(5, 10, rng);
  EXPECT_EQ(five.size(), 5u);
  std::sort(five.begin(), five.end());
  EXPECT_EQ(five, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(sample_indices(5, 0, rng).empty());
  auto three = sample_indices(100, 3, rng);
  EXPECT_EQ(three.size(), 3u);
  EXPECT_NE(three[0], three[1]);
  EXPECT_NE(three[1], three[2]);
  EXPECT_NE(three[0], three[2]);
}

// A short sample of a long range follows only its own places through the
// shuffle; it must give the full shuffle's prefix and leave the source where
// the full shuffle leaves it.
TEST(RandomTest, SampleIndicesEqualTheShufflePrefix) {
  const std::pair<std::size_t, std::size_t> cases[] = {{2, 1}, {9, 1}, {64, 8}, {1000, 0},  {1000, 1},
                                                       {1000, 125}, {1000, 126}, {5000, 256}, {70000, 256},
                                                       {4096, 512}, {100003, 12500}, {1000000, 256}};
  for (const auto& [n, k] : cases) {
    ChaChaRng sampled = seeded_rng(n * 31 + k);
    ChaChaRng full = seeded_rng(n * 31 + k);
    std::vector<std::size_t> expected = shuffled_indices(n, full);
    expected.resize(k);
    EXPECT_EQ(sample_indices(n, k, sampled), expected) << n << " " << k;
    EXPECT_EQ(sampled.next_u64(), full.next_u64()) << n << " " << k;
  }
}

TEST(RandomTest, BoundedDrawsAreUniformOnBothPaths) {
  ChaChaRng rng = seeded_rng(2024);
  // A 32-bit range and one above 2^32 (the 64-bit path), three buckets each.
  for (std::uint64_t m : {std::uint64_t{3}, (std::uint64_t{3} << 32) + 3}) {
    std::vector<int> buckets(3, 0);
    const int draws = 30000;
    for (int i = 0; i < draws; ++i) {
      const std::uint64_t v = uniform_below(rng, m);
      ASSERT_LT(v, m);
      ++buckets[m == 3 ? v : v / (m / 3)];
    }
    for (int count : buckets) EXPECT_NEAR(count, draws / 3, 600) << m;
  }
  EXPECT_EQ(uniform_below(rng, 1), 0u);
  ChaChaRng replay = rng;
  EXPECT_EQ(uniform_below(rng, 0), 0u);
  EXPECT_EQ(rng.next_u64(), replay.next_u64());
}

TEST(RandomTest, UniformAndNormalDeviatesFollowTheirFormulas) {
  ChaChaRng rng = seeded_rng(5);
  ChaChaRng replay = seeded_rng(5);
  const double u = uniform01(rng);
  EXPECT_EQ(u, static_cast<double>(replay.next_u64() >> 11) * 0x1.0p-53);
  const double z = standard_normal(rng);
  const double u1 = static_cast<double>(replay.next_u64() >> 11) * 0x1.0p-53;
  const double u2 = static_cast<double>(replay.next_u64() >> 11) * 0x1.0p-53;
  EXPECT_EQ(z, std::sqrt(-2.0 * std::log(std::max(u1, 1e-15))) * std::cos(2.0 * M_PI * u2));

  double sum = 0, squares = 0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    const double v = standard_normal(rng);
    ASSERT_TRUE(std::isfinite(v));
    sum += v;
    squares += v * v;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.05);
  EXPECT_NEAR(squares / n, 1.0, 0.05);
}

TEST(RandomTest, UnseededGeneratorsDiffer) {
  ChaChaRng a = seeded_rng(std::nullopt);
  ChaChaRng b = seeded_rng(std::nullopt);
  EXPECT_NE(a.next_u64(), b.next_u64());
  EXPECT_NE(entropy_seed(), entropy_seed());
}

}  // namespace
}  // namespace rudivir::ml
