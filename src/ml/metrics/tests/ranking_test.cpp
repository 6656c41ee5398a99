/*
 * Checks the score-ranking curves and their areas, the precision and recall cut at 0.5, and the
 * scorer lookup built on top of the metrics. Curves are compared point by point, including the
 * starting point that precedes the first sample. Larger inputs are checked against a reference
 * ranking made with std::stable_sort. The scorer cases cover names, directions, error passing and
 * lookups from several threads.
 */
#include "ml/metrics/ranking.h"

#include <gtest/gtest.h>

#include "vec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "ml/metrics/scorer.h"

namespace rudivir::ml {
namespace {

using testing::Vec;
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(RankingMetrics, RocAucAndCurvePoints) {
  // Of the four positive-negative pairs only 0.35 against 0.4 is ranked wrongly, so the area is
  // 3/4.
  EXPECT_EQ(*roc_auc_score(Vec{0, 0, 1, 1}, Vec{0.1, 0.4, 0.35, 0.8}), 0.75);
  // One run of tied scores: two points, (0, 0, +inf) then everything.
  const auto tied = roc_curve(Vec{0, 1, 1}, Vec{0.5, 0.5, 0.5}, 1.0);
  ASSERT_TRUE(tied);
  EXPECT_EQ(tied->fpr, (Vec{0, 1}));
  EXPECT_EQ(tied->tpr, (Vec{0, 1}));
  EXPECT_EQ(tied->thresholds, (Vec{kInf, 0.5}));
  const auto curve = roc_curve(Vec{0, 0, 1, 1}, Vec{0.1, 0.4, 0.35, 0.8}, 1.0);
  // Going down the scores, each positive raises tpr by 0.5 and each negative raises fpr by 0.5.
  // The leading infinity is the threshold at which nothing is predicted positive.
  EXPECT_EQ(curve->thresholds, (Vec{kInf, 0.8, 0.4, 0.35, 0.1}));
  EXPECT_EQ(curve->fpr, (Vec{0, 0, 0.5, 0.5, 1}));
  EXPECT_EQ(curve->tpr, (Vec{0, 0.5, 0.5, 1, 1}));
}

TEST(RankingMetrics, RocNeedsBothClasses) {
  const char* text = "invalid input: ROC curve requires both positive and negative samples";
  EXPECT_EQ(roc_curve(Vec{1, 1}, Vec{0.2, 0.3}, 1.0).error().to_string(), text);
  // Labels 0 and 2 do not make two classes here: 2 is not taken as the positive label.
  EXPECT_EQ(roc_auc_score(Vec{0, 2}, Vec{0.2, 0.3}).error().to_string(), text);
  EXPECT_EQ(roc_auc_score(Vec{}, Vec{}).error().to_string(), "invalid input: input arrays are empty");
  EXPECT_EQ(roc_auc_score(Vec{0, 1}, Vec{0.5}).error().to_string(),
            "dimension mismatch: expected y_true has 2 elements, got y_score has 1 elements");
}

// The top score belongs to a negative, so precision is 0/1 and then 1/2. Both lists start with the
// extra point (1, 0) and are one longer than thresholds. Average precision weights each precision
// by its gain in recall: 0 * 0 + 1 * 0.5 = 0.5.
TEST(RankingMetrics, PrecisionRecallCurveAndAveragePrecision) {
  const auto curve = precision_recall_curve(Vec{0, 1}, Vec{0.9, 0.1});
  ASSERT_TRUE(curve);
  EXPECT_EQ(curve->precision, (Vec{1, 0, 0.5}));
  EXPECT_EQ(curve->recall, (Vec{0, 0, 1}));
  EXPECT_EQ(curve->thresholds, (Vec{0.9, 0.1}));
  EXPECT_EQ(*average_precision_score(Vec{0, 1}, Vec{0.9, 0.1}), 0.5);
  // A label of 0.5 is not positive, which leaves no positives at all.
  EXPECT_EQ(average_precision_score(Vec{0, 0.5}, Vec{0.9, 0.1}).error().to_string(),
            "invalid input: precision-recall curve requires positive samples");
}

// The ranking is 0.7, 0.2, NaN, so both positives are found before the NaN sample and recall stays
// at 1 for the last point.
TEST(RankingMetrics, NaNScoresRankLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto curve = precision_recall_curve(Vec{0, 1, 1}, Vec{nan, 0.2, 0.7});
  ASSERT_TRUE(curve);
  EXPECT_EQ(curve->recall, (Vec{0, 0.5, 1, 1}));
  EXPECT_EQ(curve->thresholds[0], 0.7);
  EXPECT_TRUE(std::isnan(curve->thresholds[2]));
}

// Large inputs take the radix path: it must rank as a stable sort by score,
// highest first, NaN last, -0.0 tied with 0.0 and ties in position order.
TEST(RankingMetrics, LargeInputsRankAsAStableSort) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Twelve values over thousands of samples force long ties, and the labels vary within a tie, so
  // a wrong order among equal scores shows up in the precision.
  const double values[] = {0.0, -0.0, nan, kInf, -kInf, 0.5, -0.5, 1e-300, -1e-300, 0.25, 3.0, -7.0};
  for (const std::size_t n : {std::size_t{100}, std::size_t{20000}}) {
    Vec t(n);
    Vec score(n);
    std::uint64_t state = 12345;
    for (std::size_t i = 0; i < n; ++i) {
      // Unsigned arithmetic wraps, so this generator gives the same sequence on every run. Value
      // and label are taken from higher bits because the lowest bits of such a generator repeat
      // quickly.
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      score[i] = values[(state >> 33) % std::size(values)];
      t[i] = static_cast<double>((state >> 20) & 1);
    }
    // Guarantees at least one positive; without one the curve would be an error.
    t[0] = 1;
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const bool a_nan = std::isnan(score[a]);
      const bool b_nan = std::isnan(score[b]);
      // When just one score is NaN, the other goes first. Two NaNs compare as equivalent, which
      // keeps this a valid strict weak ordering.
      if (a_nan != b_nan) return b_nan;
      return !a_nan && score[a] > score[b];
    });
    const auto curve = precision_recall_curve(t, score);
    ASSERT_TRUE(curve);
    std::size_t tp = 0;
    for (std::size_t k = 0; k < n; ++k) {
      tp += t[order[k]] > 0.5;
      // Index k + 1 skips the starting point. This curve has a point for every sample, even within
      // a tie, whereas roc_curve merges a run of tied scores into one.
      ASSERT_EQ(curve->precision[k + 1], static_cast<double>(tp) / static_cast<double>(k + 1)) << n << " " << k;
      const double want = score[order[k]];
      // NaN never equals itself and needs its own test; == accepts 0.0 for -0.0.
      ASSERT_TRUE(std::isnan(want) ? std::isnan(curve->thresholds[k]) : curve->thresholds[k] == want) << k;
    }
  }
}

// Trapezoids of 0.5 and 1 sum to 1.5. Descending x makes the widths negative, so the sign flips
// instead of raising an error.
TEST(RankingMetrics, TrapezoidalArea) {
  EXPECT_EQ(*auc(Vec{0, 1, 2}, Vec{0, 1, 1}), 1.5);
  EXPECT_EQ(*auc(Vec{2, 1, 0}, Vec{0, 1, 1}), -1.5);
  EXPECT_EQ(auc(Vec{1}, Vec{1}).error().to_string(), "invalid input: at least 2 points are required for AUC");
  EXPECT_EQ(auc(Vec{}, Vec{}).error().to_string(), "invalid input: input arrays are empty");
}

TEST(RankingMetrics, PrecisionAndRecallAtHalf) {
  // Nothing is predicted positive, and the 0/0 is defined as 0.
  EXPECT_EQ(precision_at_half(Vec{1, 1}, Vec{0, 0}), 0.0);
  EXPECT_EQ(recall_at_half(Vec{1, 1}, Vec{0.9, 0}), 0.5);
  // The third label has no partner and is ignored, leaving one hit and one false positive.
  EXPECT_EQ(precision_at_half(Vec{0, 1, 1}, Vec{0.9, 0.9}), 0.5);
}

TEST(Scorers, TableNamesAndDirections) {
  struct Case {
    const char* name;
    bool greater;
  };
  const Case cases[] = {{"accuracy", true},
                        {"precision", true},
                        {"recall", true},
                        {"f1", true},
                        {"roc_auc", true},
                        {"average_precision", true},
                        {"r2", true},
                        {"neg_mean_squared_error", false},
                        {"neg_mean_absolute_error", false},
                        {"neg_root_mean_squared_error", false},
                        {"neg_log_loss", false},
                        {"explained_variance", true}};
  // The size check makes a name added to the table fail here until it is listed with its
  // direction.
  EXPECT_EQ(scorer_names().size(), std::size(cases));
  for (const Case& c : cases) {
    const auto s = get_scorer(c.name);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->name, c.name);
    EXPECT_EQ(s->greater_is_better, c.greater) << c.name;
  }
  EXPECT_EQ(get_scorer("R2").error().to_string(), "invalid input: unknown scorer: 'R2'");
}

// The squared errors 0.25, 0.25, 0 and 1 average 0.375. metric returns the positive root, oriented
// its negation, and a length error comes through with its text unchanged. For r2 larger is better,
// so oriented leaves the sign alone.
TEST(Scorers, MetricsAndOrientation) {
  const Vec t{3, -0.5, 2, 7};
  const Vec p{2.5, 0.0, 2, 8};
  const Scorer rmse = *get_scorer("neg_root_mean_squared_error");
  EXPECT_DOUBLE_EQ(*rmse.metric(t, p), std::sqrt(0.375));
  EXPECT_DOUBLE_EQ(*rmse.oriented(t, p), -std::sqrt(0.375));
  EXPECT_EQ(rmse.metric(Vec{1}, Vec{}).error().to_string(),
            "dimension mismatch: expected y_true has 1 elements, got y_pred has 0 elements");
  EXPECT_EQ(*get_scorer("r2")->oriented(t, p), 0.9486081370449679);
  EXPECT_EQ(*get_scorer("precision")->metric(Vec{1, 1}, Vec{0, 0}), 0.0);
}

TEST(Scorers, ConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::vector<int> found(8, 0);
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes only its own
    // element of found, and the join comes before the reads, so no lock is needed.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) found[i] += get_scorer(k % 2 ? "roc_auc" : "accuracy").has_value();
    });
  }
  for (auto& th : threads) th.join();
  for (int f : found) EXPECT_EQ(f, 200);
}

}  // namespace
}  // namespace rudivir::ml
