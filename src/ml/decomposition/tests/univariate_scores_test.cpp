/*
 * Checks f_classif, f_regression and chi2 in two ways. The first tests feed a few hand-computable
 * columns and pin down the degenerate results: infinite, zero and finite scores with their
 * p-values, and the exact error texts. The last test draws larger random matrices, runs the three
 * scorers under one and eight threads, and compares f_classif and chi2 with reference formulas
 * written out in the test. Columns are written as lists and turned into a row-major Matrix before
 * scoring.
 */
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
  // The first column sets the row count, so there must be at least one column and no later one may
  // be shorter.
  Matrix m(cols.front().size(), cols.size());
  for (std::size_t j = 0; j < cols.size(); ++j)
    for (std::size_t i = 0; i < m.rows; ++i) m(i, j) = cols[j][i];
  return m;
}
VectorView view(const std::vector<double>& v) { return VectorView::of(v); }

TEST(FClassifTest, SpreadlessAndConstantColumns) {
  // Column 0 has no spread inside either class but different means, so F is infinite and p is 0.
  // Column 1 is constant, which would be 0 / 0; it must score 0 with p = 1.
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
  // With n = c there are n - c = 0 degrees of freedom within classes, yet the same two conventions
  // must hold instead of NaN.
  EXPECT_EQ(each->scores, (std::vector<double>{kInf, 0.0}));
  EXPECT_EQ(each->pvalues, (std::vector<double>{0.0, 1.0}));
}

TEST(FClassifTest, LabelsAreTruncatedIntegers) {
  // Both labels truncate to 1, leaving a single class.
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
  // Column 0 is y itself, so r² is 1 up to rounding. The score stays finite: with F = r² / (1 -
  // r²) · (n - 2) and n = 5, 3e15 corresponds to 1 - r² of about 1e-15.
  EXPECT_NEAR(r->scores[0] / 3e15, 1.0, 1e-3);
  EXPECT_LT(r->pvalues[0], 1e-12);
  EXPECT_EQ(r->scores[1], 0.0);
  EXPECT_EQ(r->pvalues[1], 1.0);
  // A constant target gives score 0 and p = 1 even for the columns that vary.
  const auto constant = f_regression(x.view(), view({4, 4, 4, 4, 4}));
  EXPECT_EQ(constant->scores, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(constant->pvalues, (std::vector<double>{1, 1, 1}));
  // Two samples would leave n - 2 = 0 degrees of freedom.
  EXPECT_EQ(f_regression(columns({{1, 2}}).view(), view({1, 2})).error().to_string(),
            "invalid input: f_regression requires at least 3 samples");
}

TEST(Chi2Test, SingleClassZeroColumnAndNegativeInput) {
  const Matrix x = columns({{1, 3, 2}, {0, 0, 0}});
  // With one class the expected sum is the whole column total, 6 against an observed 6, so the
  // statistic vanishes. The label 4 also shows that classes need not start at 0.
  const auto one = chi2(x.view(), view({4, 4, 4}));
  ASSERT_TRUE(one);
  EXPECT_NEAR(one->scores[0], 0.0, 1e-12);
  EXPECT_EQ(one->scores[1], 0.0);
  EXPECT_EQ(one->pvalues[1], 1.0);
  // Two classes holding a third and two thirds of the samples: column 0 totals 6,
  // observed {1, 5} against expected {2, 4}; column 1 is all zeros and skipped.
  const auto two = chi2(columns({{1, 3, 2}, {0, 0, 0}}).view(), view({0, 1, 1}));
  EXPECT_NEAR(two->scores[0], 1.0 / 2 + 1.0 / 4, 1e-12);
  // Two classes leave one degree of freedom for the statistic 0.75.
  EXPECT_NEAR(two->pvalues[0], chi2_survival(0.75, 1), 1e-15);
  EXPECT_EQ(two->scores[1], 0.0);
  EXPECT_EQ(two->pvalues[1], 1.0);
  EXPECT_EQ(chi2(columns({{1, -1}}).view(), view({0, 1})).error().to_string(),
            "invalid input: negative values in chi2 input \xE2\x80\x94 this is not supported");
  // NaN must be refused as well; a plain v < 0 test would let it through, since comparisons with
  // NaN are false.
  EXPECT_EQ(chi2(columns({{1, std::nan("")}}).view(), view({0, 1})).error().to_string(),
            "invalid input: negative values in chi2 input \xE2\x80\x94 this is not supported");
}

// Class sums by the definition: each class's rows added in sample order.
std::vector<std::vector<double>> plain_class_sums(const Matrix& x, const std::vector<double>& y, std::size_t classes) {
  // Labels index the sums directly, so each must lie in 0 to classes - 1. Rows are added in
  // ascending order because the exact comparison with chi2 depends on the rounding of that order.
  std::vector<std::vector<double>> sums(classes, std::vector<double>(x.cols, 0.0));
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t j = 0; j < x.cols; ++j) sums[static_cast<std::size_t>(y[i])][j] += x(i, j);
  return sums;
}

// Small inputs sum many columns per task, large ones few: either way the scores are
// the same at any thread count, chi2's equal to the plain sums' and f_classif's
// close to the plain two-pass ANOVA.
TEST(UnivariateScoresTest, ResultsDoNotDependOnTheThreadCount) {
  struct Shape {
    std::size_t n, p, classes;
  };
  for (const Shape& shape : {Shape{3000, 37, 4}, Shape{40000, 30, 3}, Shape{500, 5, 9}}) {
    SCOPED_TRACE(std::to_string(shape.n) + " x " + std::to_string(shape.p));
    std::mt19937_64 gen(9);
    // Non-negative values, as chi2 rejects anything below zero.
    std::uniform_real_distribution<double> u(0, 4);
    Matrix x(shape.n, shape.p);
    for (double& v : x.data) v = u(gen);
    std::vector<double> y(x.rows);
    // Each class needs at least one sample, or the reference divisions by sizes[k] and e below
    // become 0 / 0.
    for (double& v : y) v = static_cast<double>(gen() % shape.classes);
    UnivariateScores a[3], b[3];
    auto all = [&](UnivariateScores* out) {
      out[0] = *f_classif(x.view(), view(y));
      out[1] = *f_regression(x.view(), view(y));
      out[2] = *chi2(x.view(), view(y));
    };
    parallel::run_with_threads(1, [&] { all(a); });
    parallel::run_with_threads(8, [&] { all(b); });
    for (int i = 0; i < 3; ++i) {
      // Exact equality: sums split differently by thread count would differ in their last bits.
      EXPECT_EQ(a[i].scores, b[i].scores);
      EXPECT_EQ(a[i].pvalues, b[i].pvalues);
    }
    const auto sums = plain_class_sums(x, y, shape.classes);
    std::vector<double> sizes(shape.classes, 0.0);
    for (double v : y) sizes[static_cast<std::size_t>(v)] += 1.0;
    const double n = static_cast<double>(shape.n), c = static_cast<double>(shape.classes);
    for (std::size_t j = 0; j < shape.p; ++j) {
      double total = 0.0, chi = 0.0;
      for (std::size_t k = 0; k < shape.classes; ++k) total += sums[k][j];
      for (std::size_t k = 0; k < shape.classes; ++k) {
        // Expected sum: the class's share of the samples times the column total.
        const double e = sizes[k] / n * total;
        chi += (sums[k][j] - e) * (sums[k][j] - e) / e;
      }
      EXPECT_EQ(a[2].scores[j], chi) << j;
      double within = 0.0, between = 0.0;
      for (std::size_t i = 0; i < shape.n; ++i) {
        const std::size_t k = static_cast<std::size_t>(y[i]);
        // Second pass: the deviation from the class mean, which needs the finished sums.
        const double d = x(i, j) - sums[k][j] / sizes[k];
        within += d * d;
      }
      for (std::size_t k = 0; k < shape.classes; ++k) {
        const double d = sums[k][j] / sizes[k] - total / n;
        between += sizes[k] * d * d;
      }
      // F has c - 1 and n - c degrees of freedom, 3 and 2996 for the first shape. The tolerance is
      // relative to the score, since the two routes may round differently.
      EXPECT_NEAR(a[0].scores[j], between / (c - 1) / (within / (n - c)), 1e-11 * a[0].scores[j]) << j;
    }
  }
}

}  // namespace
}  // namespace rudivir::ml
