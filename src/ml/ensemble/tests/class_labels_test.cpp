/*
 * Pins down how labels become class indices, how tree predictions and probability rows map back to
 * a class, and how the ensembles size and seed their random draws. The class order matters to the
 * rest: it decides which label wins when several match a tree's vote and which class wins an
 * argmax tie. The draw tests recompute the expected random words with a second generator, so a
 * change in how many words are consumed shows up as a failure.
 */
#include "ml/ensemble/class_labels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "ml/ensemble/internal/draws.h"

namespace rudivir::ml {
namespace {

// Copies the classes out as a plain vector, because the ClassLabels object ends with this call.
std::vector<double> values_of(std::vector<double> y) {
  const ClassLabels classes = ClassLabels::of(VectorView::of(y));
  return {classes.values().begin(), classes.values().end()};
}

TEST(ClassLabels, OrderedByBitPattern) {
  // The sign is the top bit, so negatives sort after positives, and among negatives the larger
  // magnitude comes later: -1 before -3. The repeated 2 is kept once.
  EXPECT_EQ(values_of({2, -1, 0, -3, 2}), (std::vector<double>{0, 2, -1, -3}));
  EXPECT_EQ(values_of({-1, 1}), (std::vector<double>{1, -1}));
  const auto zeros = values_of({0.0, -0.0});
  ASSERT_EQ(zeros.size(), 2u);
  // 0.0 == -0.0 holds, so comparing values could not tell the two classes apart; the sign bit can.
  EXPECT_FALSE(std::signbit(zeros[0]));
  EXPECT_TRUE(std::signbit(zeros[1]));
}

TEST(ClassLabels, TreeVotesMatchAfterTruncation) {
  const std::vector<double> y{0.5, 1.0, 1.5, -0.0, 7.0};
  const ClassLabels classes = ClassLabels::of(VectorView::of(y));
  // Classes: 0.5, 1.0, 1.5, 7.0, -0.0.
  struct Case {
    double prediction;
    std::size_t expected;
  };
  // The first class that equals the prediction after truncation takes the vote, so 1.0 reaches
  // index 1 although 1.5 also truncates to 1.
  const Case cases[] = {
      {0.0, 0},   // 0.5 comes before -0.0 and truncates to 0
      {1.0, 1},   // whole labels keep their class over 1.5
      {7.0, 3},
      {3.0, ClassLabels::kNoClass},
  };
  for (const Case& c : cases) EXPECT_EQ(classes.tree_vote(c.prediction), c.expected) << c.prediction;
  EXPECT_EQ(classes.exact_index(-0.0), 4u);
  EXPECT_EQ(classes.exact_index(0.0), ClassLabels::kNoClass);
  const std::vector<double> only_negative_zero{-0.0};
  // Truncated matching ignores the sign of zero, whereas exact_index above compares bits and finds
  // no class for 0.0.
  EXPECT_EQ(ClassLabels::of(VectorView::of(only_negative_zero)).tree_vote(0.0), 0u);
}

TEST(ClassLabels, ArgmaxTiesGoToTheLaterClass) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(last_argmax(std::vector<double>{0.5, 0.5}), 1u);
  EXPECT_EQ(last_argmax(std::vector<double>{0.6, 0.4}), 0u);
  EXPECT_EQ(last_argmax(std::vector<double>{0, 0, 0}), 2u);
  // NaN entries do not stop the later position from winning.
  EXPECT_EQ(last_argmax(std::vector<double>{nan, nan}), 1u);
}

TEST(ClassLabels, Accuracy) {
  const std::vector<double> y{0, 1, 0};
  EXPECT_DOUBLE_EQ(accuracy(std::vector<double>{0, 1, 1}, VectorView::of(y)), 2.0 / 3.0);
  const std::vector<double> one{1};
  // Predictions match within a tolerance: a difference of 1e-11 still counts as correct.
  EXPECT_EQ(accuracy(std::vector<double>{1.00000000001}, VectorView::of(one)), 1.0);
  // Only the shorter length is compared, divided by the number of targets.
  EXPECT_EQ(accuracy(std::vector<double>{0}, VectorView::of(y)), 1.0 / 3.0);
  // No targets: 0 of 0.
  EXPECT_TRUE(std::isnan(accuracy(std::vector<double>{}, VectorView{})));
}

TEST(EnsembleDraws, CountsAndRounding) {
  using namespace ensemble_internal;
  struct Case {
    double fraction;
    std::size_t total;
    std::uint64_t expected;
  };
  // Halves round up (1.5 to 2), fractions above 1 are not capped, negative and NaN fractions give
  // 0, and a product too large for 64 bits saturates.
  const Case cases[] = {
      {0.5, 3, 2},  {1.0, 7, 7},   {2.0, 5, 10}, {0.1, 4, 0},
      {-1.0, 5, 0}, {std::numeric_limits<double>::quiet_NaN(), 5, 0},
      {1e300, 5, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(rounded_count(c.fraction, c.total), c.expected) << c.fraction;
  const std::size_t roots[][2] = {{0, 0}, {1, 1}, {4, 2}, {9, 3}, {10, 4}, {20, 5}, {1000000, 1000}};
  for (const auto& r : roots) EXPECT_EQ(ceil_sqrt(r[0]), r[1]) << r[0];
  EXPECT_THROW(sized_vector<double>(std::numeric_limits<std::uint64_t>::max()), std::bad_alloc);
  // The product is 2^80, which would wrap to 0 in 64 bits and pass for a tiny size.
  EXPECT_THROW(checked_product(std::size_t{1} << 40, std::size_t{1} << 40), std::bad_alloc);
}

TEST(EnsembleDraws, SeedsAndSixtyFourBitIndices) {
  using namespace ensemble_internal;
  const auto seeds = member_seeds(42, 3);
  ChaChaRng ensemble = ChaChaRng::from_seed(42, 12);
  // Two steps per member: a word from the ensemble generator seeds a fresh generator, whose first
  // word is the member's seed.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seeds[i], ChaChaRng::from_seed(ensemble.next_u64(), 12).next_u64());
  }
  EXPECT_EQ(member_seeds(42, 3), seeds);
  EXPECT_NE(member_seeds(std::nullopt, 3), member_seeds(std::nullopt, 3));
  // A small range still consumes whole 64-bit words.
  ChaChaRng a = ChaChaRng::from_seed(7, 12), b = ChaChaRng::from_seed(7, 12);
  for (int k = 0; k < 20; ++k) {
    const std::uint64_t v = uniform_index_u64(a, 10);
    // Low halves up to zone number 10 * 2^60, a multiple of 10, so each index 0 to 9 is reached by
    // exactly 2^60 words; other words are drawn again.
    const std::uint64_t zone = (std::uint64_t{10} << 60) - 1;
    unsigned __int128 product;
    do {
      product = static_cast<unsigned __int128>(b.next_u64()) * 10;
    } while (static_cast<std::uint64_t>(product) > zone);
    EXPECT_EQ(v, static_cast<std::uint64_t>(product >> 64));
  }
  // Equal next words show that both generators consumed the same number of words, rejected ones
  // included.
  EXPECT_EQ(a.next_u64(), b.next_u64());
}

}  // namespace
}  // namespace rudivir::ml
