/*
 * Pins the ranking metrics with small tables of inputs and expected values. Id-based metrics share
 * one table, so a single row shows how precision, recall and reciprocal rank differ on the same
 * lists. nDCG is checked against hand-worked values and against an outside library. The remaining
 * tests cover the sort key, the error texts and the order in which arguments are checked.
 */
#include "distill/diagnostics/metrics.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rudivir::distill::diagnostics {
namespace {

using V = std::vector<std::string>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One pair of lists with the expected value of three metrics. k applies to precision and recall
// only.
struct IdCase {
  const char* name;
  V retrieved;
  V relevant;
  std::size_t k;
  double precision;
  double recall;  // NaN: undefined
  double rr;
};

TEST(RankingMetrics, CountingRulesOverIds) {
  // Recall can exceed 1: retrieving "a" twice with one relevant "a" gives 2 hits / 1. In "cut at
  // k", "b" sits at position 3 and is left out, so one hit gives 1/2 for both precision and
  // recall. In "rank is not cut at k" the hit at position 3 still gives 1/3 although k is 1.
  const std::vector<IdCase> cases = {
      {"denominator is k even when fewer retrieved", {"a"}, {"a"}, 3, 1.0 / 3, 1.0, 1.0},
      {"each retrieved position counts", {"a", "a"}, {"a"}, 2, 1.0, 2.0, 1.0},
      {"a repeated relevant id counts once per position", {"a"}, {"a", "a"}, 2, 0.5, 0.5, 1.0},
      {"empty relevant: recall undefined, precision zero", {"a", "b"}, {}, 2, 0.0, kNaN, 0.0},
      {"empty retrieved", {}, {"a"}, 2, 0.0, 0.0, 0.0},
      {"rank is not cut at k", {"x", "y", "a"}, {"a"}, 1, 0.0, 0.0, 1.0 / 3},
      {"cut at k", {"x", "a", "b"}, {"a", "b"}, 2, 0.5, 0.5, 0.5},
      {"byte equality, no case folding", {"A", "a "}, {"a"}, 2, 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = precision_at_k(c.retrieved, c.relevant, c.k);
    auto r = recall_at_k(c.retrieved, c.relevant, c.k);
    ASSERT_TRUE(p && r);
    EXPECT_DOUBLE_EQ(*p, c.precision);
    // NaN is not equal to itself, so an undefined recall needs its own check.
    if (std::isnan(c.recall)) {
      EXPECT_TRUE(std::isnan(*r));
    } else {
      EXPECT_DOUBLE_EQ(*r, c.recall);
    }
    EXPECT_DOUBLE_EQ(reciprocal_rank(c.retrieved, c.relevant), c.rr);
  }
}

// The empty second list scores 0 and still counts in the denominator: (1/2 + 0 + 1) / 3 = 0.5.
TEST(RankingMetrics, MeanReciprocalRank) {
  std::vector<V> retrieved = {{"x", "a"}, {}, {"b"}};
  std::vector<V> relevant = {{"a"}, {"a"}, {"b"}};
  auto mrr = mean_reciprocal_rank(retrieved, relevant);
  ASSERT_TRUE(mrr);
  EXPECT_DOUBLE_EQ(*mrr, (0.5 + 0.0 + 1.0) / 3);

  auto empty = mean_reciprocal_rank({}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::isnan(*empty));

  std::vector<V> one_empty = {{}};
  // The assignment inside the call cuts relevant down to one list, to match the single empty
  // retrieved list. A batch holding one empty list gives 0, unlike the empty batch above.
  auto zero = mean_reciprocal_rank(one_empty, relevant = {{"a"}});
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0.0);

  auto mismatch = mean_reciprocal_rank(retrieved, one_empty);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().fmt(),
            "batch length mismatch: retrieved=3, relevant=1 (MRR requires one relevant list per retrieved list)");
}

// Scores are listed in retrieved order, and their count doubles as the retrieved length, so these
// cases cannot fail on a length mismatch.
struct NdcgCase {
  const char* name;
  std::vector<double> scores;
  std::size_t k;
  double expected;
};

TEST(RankingMetrics, NdcgValues) {
  // Linear gains over log2(i + 1) discounts, worked out by hand.
  const std::vector<NdcgCase> cases = {
      {"all zero gains: IDCG 0", {0, 0, 0}, 3, 0.0},
      {"worse first", {1, 3}, 1, 1.0 / 3},
      {"ideal order", {3, 1}, 2, 1.0},
      {"k beyond the list uses it whole", {3, 1}, 10, 1.0},
      {"graded, cut at 3", {3, 2, 3, 0, 1, 2}, 3, 0.9777813616305049},
      {"graded, whole list", {3, 2, 3, 0, 1, 2}, 6, 0.9608081943360617},
      {"fractions", {0.5, 2.0, 1.0}, 2, 0.66967181649423},
      {"negative gains as computed", {-1, 1}, 2, -1.0},
      {"negative gains, ideal picks the larger", {-2, -1}, 1, 2.0},
      {"one document", {4}, 1, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = ndcg_at_k(c.scores.size(), c.scores, c.k);
    ASSERT_TRUE(v);
    EXPECT_NEAR(*v, c.expected, 1e-12);
  }
  // No documents gives 0, not the NaN that an empty relevant list gives for recall.
  auto empty = ndcg_at_k(0, {}, 3);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0.0);

  // A NaN gain sorts above every number in the ideal order and poisons the ratio.
  std::vector<double> with_nan = {1.0, kNaN};
  // With k = 1 the NaN document lies beyond the cut of the actual order, yet it comes first in the
  // ideal order, so the divisor is NaN.
  auto nan = ndcg_at_k(2, with_nan, 1);
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}


TEST(RankingMetrics, NdcgAgreesWithTheReferenceLibrary) {
  // Expected values are scikit-learn 1.2.1's ndcg_score(y_true=[scores],
  // y_score=[n, n-1, ..., 1], k=k) on non-negative, tie-free scores: the scores are
  // the gains of the documents in retrieved order.
  const std::vector<NdcgCase> cases = {
      {"n2 k1", {3.125, 4.486}, 1, 0.6966116807846634},
      {"n2 k2", {3.878, 1.126}, 2, 1.0},
      {"n3 k2", {1.501, 4.368, 0.026}, 2, 0.8009182863668897},
      {"n4 k4", {4.106, 3.985, 2.34, 1.515}, 4, 1.0},
      {"n5 k3", {1.392, 1.274, 2.225, 2.523, 2.767}, 3, 0.6046612100177635},
      {"n6 k10", {4.978, 3.963, 3.111, 4.945, 1.077, 0.801}, 10, 0.9789037995679598},
      {"n7 k1", {3.063, 0.22, 0.178, 2.574, 2.331, 4.586, 3.146}, 1, 0.6679023113824684},
      {"n8 k5", {2.571, 2.484, 1.238, 0.059, 0.962, 3.46, 1.003, 1.848}, 5, 0.6783571905407997},
      {"n10 k10", {0.019, 4.15, 0.772, 1.338, 4.402, 2.549, 4.236, 3.199, 3.709, 0.457}, 10, 0.7198699411199313},
      {"n10 k3", {2.706, 2.539, 4.357, 1.806, 2.991, 0.296, 1.938, 1.615, 0.751, 4.082}, 3, 0.7696327814719756},
  };
  // The ideal gains come from the whole list, not just its first k entries: "n10 k3" divides by
  // the sum over 4.357, 4.082 and 2.991, though 4.082 was retrieved last.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = ndcg_at_k(c.scores.size(), c.scores, c.k);
    ASSERT_TRUE(v);
    EXPECT_NEAR(*v, c.expected, 1e-12);
  }
}
// Neighbours around zero must stay distinct: the smallest negative value, -0, +0 and the smallest
// positive value map to -2, -1, 0 and 1.
TEST(RankingMetrics, TotalOrderKey) {
  const std::vector<double> ascending = {-kNaN,
                                         -std::numeric_limits<double>::infinity(),
                                         -2.0,
                                         -std::numeric_limits<double>::denorm_min(),
                                         -0.0,
                                         0.0,
                                         std::numeric_limits<double>::denorm_min(),
                                         1.0,
                                         std::numeric_limits<double>::infinity(),
                                         kNaN};
  // Strict steps between neighbours are enough, since integer order is transitive. Comparing the
  // doubles directly would fail at the two zeros and at both NaNs.
  for (std::size_t i = 1; i < ascending.size(); ++i)
    EXPECT_LT(total_order_key(ascending[i - 1]), total_order_key(ascending[i])) << i;
}

TEST(RankingMetrics, Errors) {
  V a = {"a"};
  std::vector<double> one = {1.0};
  EXPECT_EQ(precision_at_k(a, a, 0).error().fmt(), "k must be >= 1 for precision_at_k (got k=0)");
  // k is checked before the lists.
  EXPECT_EQ(recall_at_k({}, {}, 0).error().fmt(), "k must be >= 1 for recall_at_k (got k=0)");
  // Both arguments are wrong here, a zero k and one score for three documents; the error about k
  // must win.
  EXPECT_EQ(ndcg_at_k(3, one, 0).error().fmt(), "k must be >= 1 for ndcg_at_k (got k=0)");
  auto mismatch = ndcg_at_k(3, one, 2);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), RagError::Kind::RelevanceLengthMismatch);
  // The message gives the score count first, while the function takes the retrieved length first,
  // so swapped numbers would show here.
  EXPECT_EQ(mismatch.error().fmt(), "relevance_scores length (1) must equal retrieved length (3) for NDCG");
}

// A ratio above 1 is kept, not clipped. Using none of 100 tokens is a real 0, while retrieving
// none leaves the ratio undefined.
TEST(RankingMetrics, ContextUtilization) {
  EXPECT_DOUBLE_EQ(context_utilization(150, 100), 1.5);
  EXPECT_DOUBLE_EQ(context_utilization(0, 100), 0.0);
  EXPECT_TRUE(std::isnan(context_utilization(5, 0)));
}

}  // namespace
}  // namespace rudivir::distill::diagnostics
