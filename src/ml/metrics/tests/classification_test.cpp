/*
 * Checks the classification metrics on small vectors whose results can be worked out by hand, then
 * on inputs large enough to rule out a dense label matrix. Labels are doubles, so several cases
 * pin down when two values count as the same class: tiny differences, signed zeros and NaN.
 * EXPECT_EQ demands the exact double, while EXPECT_DOUBLE_EQ allows a few units of rounding. Error
 * cases compare the whole message text.
 */
#include "ml/metrics/classification.h"

#include <gtest/gtest.h>

#include "vec.h"

#include <cstdint>
#include <cmath>
#include <limits>
#include <vector>

namespace rudivir::ml {
namespace {

using testing::Vec;

// Four of five pairs match. Label counts are 1, 2, 2 true and 1, 1, 3 predicted, whose products
// sum to 9. The correlation is (4*5 - 9) / sqrt((25 - 11) * (25 - 9)) = 11 / sqrt(224); kappa is
// (0.8 - 0.36) / (1 - 0.36) = 0.6875. Recalls 1, 0.5 and 1 average 2.5/3, and adjusting for chance
// 1/3 gives 0.75.
TEST(ClassificationMetrics, MultiClassExample) {
  const Vec t{0, 1, 2, 2, 1};
  const Vec p{0, 2, 2, 2, 1};
  EXPECT_DOUBLE_EQ(*matthews_corrcoef(t, p), 11.0 / std::sqrt(224.0));
  EXPECT_DOUBLE_EQ(*cohen_kappa_score(t, p), 0.6875);
  EXPECT_DOUBLE_EQ(*balanced_accuracy_score(t, p, false), 2.5 / 3);
  EXPECT_DOUBLE_EQ(*balanced_accuracy_score(t, p, true), 0.75);
  EXPECT_EQ(*accuracy_score(t, p), 0.8);
}

// Label 2 has no true samples, so it adds no recall to the mean: (0.5 + 1) / 2 = 0.75. It does
// lower the chance level to 1/3, giving (0.75 - 1/3) / (2/3) = 0.625; two classes would give 0.5.
TEST(ClassificationMetrics, PredictedOnlyClassCountsInAdjustment) {
  const Vec t{0, 0, 1, 1};
  const Vec p{0, 2, 1, 1};
  EXPECT_EQ(class_list(t, p), (Vec{0, 1, 2}));
  EXPECT_EQ(*balanced_accuracy_score(t, p, false), 0.75);
  EXPECT_DOUBLE_EQ(*balanced_accuracy_score(t, p, true), 0.625);
}

TEST(ClassificationMetrics, BinaryAtHalf) {
  EXPECT_DOUBLE_EQ(*jaccard_score(Vec{1, 1, 0, 0}, Vec{1, 0, 1, 0}), 1.0 / 3);
  EXPECT_EQ(*jaccard_score(Vec{0, 0}, Vec{0, 0}), 0.0);
  // One hit, two false positives and one miss: f1 = 2 / (2 + 2 + 1) = 0.4.
  const BinaryScores s = binary_scores(Vec{1, 1, 0, 0}, Vec{1, 0, 1, 1});
  EXPECT_DOUBLE_EQ(s.precision, 1.0 / 3);
  EXPECT_DOUBLE_EQ(s.recall, 0.5);
  EXPECT_DOUBLE_EQ(s.f1, 0.4);
  // Shorter input bounds the walk; empty gives zeros.
  EXPECT_EQ(f1_score(Vec{1, 1, 1}, Vec{1}), 1.0);
  EXPECT_EQ(f1_score(Vec{}, Vec{}), 0.0);
  // 0.7 and 0.9 are both positive at 0.5, but two classes for the others.
  EXPECT_EQ(*jaccard_score(Vec{0.7, 0.9}, Vec{0.9, 0.7}), 1.0);
  EXPECT_EQ(*accuracy_score(Vec{0.7, 0.9}, Vec{0.9, 0.7}), 0.0);
  // No pair agrees and chance agreement is 0.5, so kappa is (0 - 0.5) / (1 - 0.5) = -1.
  EXPECT_EQ(*cohen_kappa_score(Vec{0.7, 0.9}, Vec{0.9, 0.7}), -1.0);
}

// With a single class the correlation, kappa and the adjusted score all reduce to 0/0. The
// expected values fix the convention for each: 0 for the correlation, 1 for the other two.
TEST(ClassificationMetrics, OneClassPredictedPerfectly) {
  const Vec one{1, 1, 1};
  EXPECT_EQ(*matthews_corrcoef(one, one), 0.0);
  EXPECT_EQ(*cohen_kappa_score(one, one), 1.0);
  EXPECT_EQ(*balanced_accuracy_score(one, one, false), 1.0);
  EXPECT_EQ(*balanced_accuracy_score(one, one, true), 1.0);
  EXPECT_EQ(*jaccard_score(one, one), 1.0);
}

TEST(ClassificationMetrics, LogLossClipsAndAccuracyTolerance) {
  EXPECT_DOUBLE_EQ(*log_loss(Vec{1}, Vec{0.0}), -std::log(1e-15));
  EXPECT_DOUBLE_EQ(*log_loss(Vec{1, 0}, Vec{0.8, 0.3}), -(std::log(0.8) + std::log(0.7)) / 2);
  // The label tolerance lies between these two differences: 1e-11 still matches, 1e-9 does not.
  EXPECT_EQ(*accuracy_score(Vec{1.0}, Vec{1.0 + 1e-11}), 1.0);
  EXPECT_EQ(*accuracy_score(Vec{1.0}, Vec{1.0 + 1e-9}), 0.0);
}

TEST(ClassificationMetrics, SignedZeroIsOneClassAndNaNIsNone) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The two vectors differ in length here: class_list merges labels and does not need pairs.
  EXPECT_EQ(class_list(Vec{0.0, nan, 1}, Vec{-0.0, 1}).size(), 2u);
  // -0.0 predicted for 0.0 is a hit; a NaN pair is skipped by the counts.
  EXPECT_EQ(*cohen_kappa_score(Vec{0.0, 1, 1, nan}, Vec{-0.0, 1, 1, 0}), 1.0);
  EXPECT_EQ(*balanced_accuracy_score(Vec{0.0, 1, nan}, Vec{-0.0, 1, 1}, false), 1.0);
}

TEST(ClassificationMetrics, ManyDistinctLabelsNeedNoSquareMatrix) {
  // 200000 distinct labels: a k x k count matrix would need 320 GB.
  const std::size_t n = 100000;
  Vec t(n);
  Vec p(n);
  for (std::size_t i = 0; i < n; ++i) {
    t[i] = static_cast<double>(i);
    // The half offset keeps every prediction off every true label, so there are no hits and the
    // two label sets are disjoint.
    p[i] = static_cast<double>(i) + 0.5;
  }
  EXPECT_LE(*matthews_corrcoef(t, p), 0.0);
  EXPECT_TRUE(cohen_kappa_score(t, p).has_value());
}

TEST(ClassificationMetrics, LengthErrorsNameBothLengths) {
  const Vec four{1, 0, 1, 0};
  const Vec three{1, 0, 1};
  const char* text = "dimension mismatch: expected y_true has 4 elements, got y_pred has 3 elements";
  EXPECT_EQ(matthews_corrcoef(four, three).error().to_string(), text);
  EXPECT_EQ(cohen_kappa_score(four, three).error().to_string(), text);
  EXPECT_EQ(jaccard_score(four, three).error().to_string(), text);
  EXPECT_EQ(balanced_accuracy_score(four, three, true).error().to_string(), text);
  EXPECT_EQ(accuracy_score(Vec{}, Vec{}).error().to_string(), "invalid input: y_true is empty");
}

TEST(ClassificationMetrics, ExactMatchLossesAndMarginLosses) {
  const Vec t{1, 0, 1};
  const Vec p{1.00000000001, 0, 0};
  // The first pair differs by 1e-11 and counts as a match in all three metrics; only the last pair
  // is a miss.
  EXPECT_DOUBLE_EQ(*accuracy_score(t, p), 2.0 / 3);
  EXPECT_EQ(*zero_one_loss(t, p), 1.0 / 3);
  EXPECT_EQ(*hamming_loss(t, p), 1.0 / 3);
  // A NaN pair is a miss for the exact-match share, but no differing label.
  const Vec nan{std::numeric_limits<double>::quiet_NaN(), 1};
  EXPECT_EQ(*zero_one_loss(nan, Vec{1, 1}), 0.5);
  EXPECT_EQ(*hamming_loss(nan, Vec{1, 1}), 0.0);
  // Label 0 is -1 for the hinge; other labels keep their value.
  EXPECT_EQ(*hinge_loss(Vec{0, 1}, Vec{-1, 1}), 0.0);
  // Each term is max(0, 1 - label * score): 1 + 0.5 with label 0 taken as -1, then 1 - 0.25, then
  // 1 + 2.
  EXPECT_EQ(*hinge_loss(Vec{0, 1, -1}, Vec{0.5, 0.25, 2}), (1.5 + 0.75 + 3.0) / 3);
  EXPECT_EQ(*brier_score_loss(Vec{1, 0, 1}, Vec{0.5, 0.25, 1}), (0.25 + 0.0625) / 3);
  for (auto* f : {&zero_one_loss, &hamming_loss, &hinge_loss, &brier_score_loss}) {
    EXPECT_EQ(f(Vec{1, 0}, Vec{1}).error().to_string(),
              "dimension mismatch: expected y_true has 2 elements, got y_pred has 1 elements");
    EXPECT_EQ(f(Vec{}, Vec{}).error().to_string(), "invalid input: y_true is empty");
  }
}

// Counts are stored row by row, with the true label choosing the row and the predicted label the
// column. In the first case the pair (1, 2) lands at 1 * 3 + 2 = index 5.
TEST(ClassificationMetrics, ConfusionMatrixCounts) {
  const struct {
    Vec t, p;
    Vec labels;
    std::vector<std::uint64_t> counts;
  } cases[] = {
      {{0, 1, 2}, {0, 2, 2}, {0, 1, 2}, {1, 0, 0, 0, 0, 1, 0, 0, 1}},
      // Labels of y_pred only join the list; -0.0 is 0.0; NaN pairs are not counted.
      {{1, -0.0, 1, std::numeric_limits<double>::quiet_NaN()}, {1, 0, 3, 1}, {0, 1, 3}, {1, 0, 0, 0, 1, 1, 0, 0, 0}},
      {{5, 5}, {5, 5}, {5}, {2}},
  };
  for (const auto& c : cases) {
    auto m = confusion_matrix(c.t, c.p);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->labels, c.labels);
    EXPECT_EQ(m->counts, c.counts);
  }
  // A given label list keeps its order and leaves other labels out.
  const std::vector<double> given{2, 0};
  // Label 2 takes row 0 and label 0 takes row 1. The pair (1, 2) is dropped because its true label
  // is not listed.
  auto m = confusion_matrix(Vec{0, 1, 2}, Vec{0, 2, 2}, given);
  EXPECT_EQ(m->labels, (Vec{2, 0}));
  EXPECT_EQ(m->counts, (std::vector<std::uint64_t>{1, 0, 0, 1}));
  EXPECT_EQ(confusion_matrix(Vec{}, Vec{}).error().to_string(), "invalid input: y_true is empty");
}

TEST(ClassificationMetrics, ConfusionMatrixRefusesAHugeLabelCount) {
  Vec t(20000);
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<double>(i);
  EXPECT_EQ(confusion_matrix(t, t).error().to_string(),
            "invalid input: confusion matrix of 20000 labels is too large (at most 16384)");
}

}  // namespace
}  // namespace rudivir::ml
