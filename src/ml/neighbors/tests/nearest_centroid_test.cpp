/*
 * Pins down a classifier that represents a label by the mean of its rows and answers with the
 * label of the nearest mean. The small fits use one-column data whose means can be worked out by
 * hand, and one large fit is compared with a plain computation in the test. A fit hands back
 * either the fitted model or an error, whose exact text is part of what is tested.
 */
#include "ml/neighbors/nearest_centroid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace rudivir::ml {
namespace {

Matrix column(const std::vector<double>& values) {
  return Matrix(values.size(), 1, MatrixStorage(values.begin(), values.end()));
}
// A braced list passed here becomes a temporary that lives until the end of the full expression,
// so it has to be used up in the same statement, as the calls to fit and score below do.
VectorView view(const std::vector<double>& v) { return VectorView::of(v); }

TEST(NearestCentroidTest, EquidistantQueriesTakeTheSmallerLabel) {
  const Matrix x = column({0, 2, 10});
  const std::vector<double> y{0, 0, 1};
  const auto plain = NearestCentroid{}.fit(x.view(), view(y));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->centroids.data, (std::vector<double>{1, 10}));
  // The means are 1 and 10, so 5.5 is 4.5 from both and goes to label 0; 8 is 2 from 10, and -3 is
  // 4 from 1.
  EXPECT_EQ(*plain->predict(column({5.5, 8, -3}).view()), (std::vector<double>{0.0, 1.0, 0.0}));
}

TEST(NearestCentroidTest, ShrinkingPullsTowardTheOverallMean) {
  const Matrix x = column({0, 2, 10});
  const std::vector<double> y{0, 0, 1};
  struct Case {
    double threshold;
    std::vector<double> centroids;
  };
  // Overall mean 4: centroid 1 is 3 below, centroid 10 six above.
  for (const Case& c : {Case{0.5, {1.5, 9.5}}, Case{3.5, {4, 6.5}}, Case{-1, {0, 11}}}) {
    // A shift stops at the overall mean: 3.5 would carry 1 past 4, so it ends at 4, while 10 moves
    // to 6.5. A negative threshold pushes the means outward, 1 to 0 and 10 to 11.
    const auto fitted = NearestCentroid{.shrink_threshold = c.threshold}.fit(x.view(), view(y));
    ASSERT_TRUE(fitted);
    EXPECT_EQ(fitted->centroids.data, c.centroids) << c.threshold;
  }
}

TEST(NearestCentroidTest, LabelsWithinTheToleranceShareRows) {
  const Matrix x = column({0, 4, 8});
  const std::vector<double> y{1.0, 1.0 + 1e-12, 5.0};
  const auto fitted = NearestCentroid{}.fit(x.view(), view(y));
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->classes, (std::vector<double>{1.0, 1.0 + 1e-12, 5.0}));
  // The two close labels stay separate classes, but both average the rows 0 and 4, giving 2 twice.
  EXPECT_EQ(fitted->centroids.data, (std::vector<double>{2, 2, 8}));
  // Labels 1.5 and 1.0 are two classes here (no truncation): the nearer wins.
  const auto two = NearestCentroid{}.fit(column({0, 10}).view(), view({1.5, 1.0}));
  EXPECT_EQ(*two->predict(column({9}).view()), std::vector<double>{1.0});
}

TEST(NearestCentroidTest, LargeFitsAverageEachClassInRowOrder) {
  const std::size_t n = 30000, p = 11;
  Matrix x(n, p);
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = static_cast<double>((i * 7) % 5) - 2.0;
    for (std::size_t j = 0; j < p; ++j) x(i, j) = std::sin(static_cast<double>(i * p + j)) * 10.0;
  }
  // The exact comparison below depends on the order of additions, because floating-point sums
  // round differently in another order; rows are therefore added by ascending i.
  std::vector<double> sums(5 * p, 0.0), counts(5, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = static_cast<std::size_t>(y[i] + 2.0);
    counts[c] += 1.0;
    for (std::size_t j = 0; j < p; ++j) sums[c * p + j] += x(i, j);
  }
  for (std::size_t c = 0; c < 5; ++c)
    for (std::size_t j = 0; j < p; ++j) sums[c * p + j] /= counts[c];
  const auto fitted = NearestCentroid{}.fit(x.view(), view(y));
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->classes, (std::vector<double>{-2, -1, 0, 1, 2}));
  EXPECT_EQ(fitted->centroids.data, sums);
}

TEST(NearestCentroidTest, ErrorsAndScore) {
  const auto fitted = NearestCentroid{}.fit(column({0, 10}).view(), view({0, 1}));
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->predict(Matrix(1, 2, 0.0).view()).error().to_string(),
            "dimension mismatch: expected 1 features, got 2 features");
  // Both predictions match, but the divisor is the number of labels given: 2 / 4 = 0.5.
  EXPECT_EQ(*fitted->score(column({1, 9}).view(), view({0, 1, 1, 1})), 0.5);
  EXPECT_EQ(NearestCentroid{}.fit(column({0, 1}).view(), view({0, std::nan("")})).error().to_string(),
            "invalid input: input contains NaN \xE2\x80\x94 preprocess with imputation or removal");
  EXPECT_EQ(NearestCentroid{}.fit(column({}).view(), view({})).error().to_string(), "invalid input: X has 0 samples");
  // A query the fit would refuse is refused, naming its row.
  const auto shifted = NearestCentroid{}.fit(column({0, 10}).view(), view({3, 4}));
  EXPECT_EQ(shifted->predict(column({1, std::nan("")}).view()).error().to_string(),
            "invalid input: input contains NaN \xE2\x80\x94 preprocess with imputation or removal (row 1)");
}

}  // namespace
}  // namespace rudivir::ml
