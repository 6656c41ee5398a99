#include "ml/decomposition/univariate_scores.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/decomposition/distribution_tails.h"

namespace rudivir::ml {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Columns given one by one, laid out row-major.
Matrix columns(const std::vector<std::vector<double>>& cols) {
  Matrix m(cols.front().size(), cols.size());
  for (std::size_t j = 0; j < cols.size(); ++j)
    for (std::size_t i = 0; i < m.rows; ++i) m(i, j) = cols[j][i];
  return m;
}
VectorView view(const std::vector<double>& v) { return VectorView::of(v); }

TEST(FClassifTest, SpreadlessAndConstantColumns) {
  const Matrix x = columns({{1, 1, 5, 5}, {3, 3, 3, 3}, {1, 2, 5, 7}});
  const auto r = f_classif(x.view(), view({0, 0, 1, 1}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->scores[0], kInf);
  EXPECT_EQ(r->pvalues[0], 0.0);
  EXPECT_EQ(r->scores[1], 0.0);
  EXPECT_EQ(r->pvalues[1], 1.0);
  // Means 1.5 and 6 around 3.75: between 20.25, within 2.5, F = 20.25 / (2.5 / 2).
  EXPECT_NEAR(r->scores[2], 16.2, 1e-12);
  EXPECT_GT(r->pvalues[2], 0.0);
  EXPECT_LT(r->pvalues[2], 0.06);
  // One sample per class: n = c.
  const auto each = f_classif(columns({{1, 2, 3}, {4, 4, 4}}).view(), view({0, 1, 2}));
  EXPECT_EQ(each->scores, (std::vector<double>{kInf, 0.0}));
  EXPECT_EQ(each->pvalues, (std::vector<double>{0.0, 1.0}));
}

TEST(FClassifTest, LabelsAreTruncatedIntegers) {
  EXPECT_EQ(f_classif(columns({{1, 2}}).view(), view({1.2, 1.7})).error().to_string(),
            "invalid input: f_classif requires at least 2 classes");
  // -0.5 joins class 0, 1.9 joins class 1.
  const auto r = f_classif(columns({{1, 1, 5, 5}}).view(), view({0, -0.5, 1, 1.9}));
  EXPECT_EQ(r->scores[0], kInf);
  EXPECT_EQ(f_classif(columns({{1, 2}}).view(), view({1})).error().to_string(),
            "dimension mismatch: expected X has 2 samples, got y has 1 samples");
}

TEST(FRegressionTest, CorrelatedConstantAndShortInput) {
  const std::vector<double> y{1, 2, 3, 5, 8};
  const Matrix x = columns({y, {7, 7, 7, 7, 7}, {2, 1, 4, 3, 5}});
  const auto r = f_regression(x.view(), view(y));
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->scores[0] / 3e15, 1.0, 1e-3);
  EXPECT_LT(r->pvalues[0], 1e-12);
  EXPECT_EQ(r->scores[1], 0.0);
  EXPECT_EQ(r->pvalues[1], 1.0);
  const auto constant = f_regression(x.view(), view({4, 4, 4, 4, 4}));
  EXPECT_EQ(constant->scores, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(constant->pvalues, (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(f_regression(columns({{1, 2}}).view(), view({1, 2})).error().to_string(),
            "invalid input: f_regression requires at least 3 samples");
}

TEST(Chi2Test, SingleClassZeroColumnAndNegativeInput) {
  const Matrix x = columns({{1, 3, 2}, {0, 0, 0}});
  const auto one = chi2(x.view(), view({4, 4, 4}));
  ASSERT_TRUE(one);
  EXPECT_NEAR(one->scores[0], 0.0, 1e-12);
  EXPECT_EQ(one->scores[1], 0.0);
  EXPECT_EQ(one->pvalues[1], 1.0);
  // Two classes holding a third and two thirds of the samples: column 0 totals 6,
  // observed {1, 5} against expected {2, 4}; column 1 is all zeros and skipped.
  const auto two = chi2(columns({{1, 3, 2}, {0, 0, 0}}).view(), view({0, 1, 1}));
  EXPECT_NEAR(two->scores[0], 1.0 / 2 + 1.0 / 4, 1e-12);
  EXPECT_NEAR(two->pvalues[0], chi2_survival(0.75, 1), 1e-15);
  EXPECT_EQ(two->scores[1], 0.0);
  EXPECT_EQ(two->pvalues[1], 1.0);
  EXPECT_EQ(chi2(columns({{1, -1}}).view(), view({0, 1})).error().to_string(),
            "invalid input: negative values in chi2 input \xE2\x80\x94 this is not supported");
  EXPECT_EQ(chi2(columns({{1, std::nan("")}}).view(), view({0, 1})).error().to_string(),
            "invalid input: negative values in chi2 input \xE2\x80\x94 this is not supported");
}

TEST(UnivariateScoresTest, ResultsDoNotDependOnTheThreadCount) {
  std::mt19937_64 gen(9);
  std::uniform_real_distribution<double> u(0, 4);
  Matrix x(3000, 37);
  for (double& v : x.data) v = u(gen);
  std::vector<double> y(x.rows);
  for (double& v : y) v = std::floor(u(gen));
  UnivariateScores a[3], b[3];
  auto all = [&](UnivariateScores* out) {
    out[0] = *f_classif(x.view(), view(y));
    out[1] = *f_regression(x.view(), view(y));
    out[2] = *chi2(x.view(), view(y));
  };
  parallel::run_with_threads(1, [&] { all(a); });
  parallel::run_with_threads(8, [&] { all(b); });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a[i].scores, b[i].scores);
    EXPECT_EQ(a[i].pvalues, b[i].pvalues);
  }
}

}  // namespace
}  // namespace rudivir::ml
