/*
 * Fits four covariance estimators to small hand-computed matrices and to generated data, then
 * compares location, covariance, precision, shrinkage, support and sweep counts with values worked
 * out another way. The references come from literals, from a plain two-pass helper or from
 * formulas written out inside the test. Tolerances are used where a different summation order may
 * move the last bits. Exact equality is used where a block size, a seed or a thread count must not
 * change the result at all. The tests share only constant input, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ml/core/parallel.h"
#include "ml/misc/covariance.h"
#include "ml/misc/tests/misc_test_data.h"

namespace rudivir::ml {
namespace {

using misc_testing::error_text;
using misc_testing::normal_matrix;

// Column means are 3 and 2, so the deviations are (−2, 0), (0, 2), (2, −2). Tests below quote
// moments of these rows as literals, so changing an entry means recomputing them all.
const Matrix kSmall(3, 2, {1, 2, 3, 4, 5, 0});

// The shape checks come first because the loop indexes both buffers by the same flat position,
// which is the number printed on a mismatch (row · cols + column). ASSERT leaves only this helper,
// not the test that called it.
void expect_matrix_near(const Matrix& got, const Matrix& want, double tol) {
  ASSERT_EQ(got.rows, want.rows);
  ASSERT_EQ(got.cols, want.cols);
  for (std::size_t e = 0; e < got.data.size(); ++e) EXPECT_NEAR(got.data[e], want.data[e], tol) << e;
}

// The column means of X and the two-pass sample covariance about them.
struct DirectMoments {
  std::vector<double> mean;
  Matrix covariance;
};

// The second pass needs finished means, so the two row loops cannot be merged. The sums are
// divided by n − 1, so x needs at least two rows: with one row each entry would be 0/0. This is
// deliberately the naive formula, sharing no arithmetic shortcuts with the estimators it checks.
DirectMoments direct_moments(const Matrix& x) {
  const std::size_t n = x.rows, p = x.cols;
  DirectMoments out{std::vector<double>(p, 0.0), Matrix(p, p)};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < p; ++j) out.mean[j] += x(i, j) / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t b = 0; b < p; ++b)
        out.covariance(a, b) += (x(i, a) - out.mean[a]) * (x(i, b) - out.mean[b]) / (n - 1.0);
  return out;
}

TEST(CovarianceTest, EmpiricalCovarianceCentredAndNot) {
  // Centring first gives (4 + 0 + 4)/2 = 4 on the diagonal and −4/2 = −2 off it. With
  // assume_centered the raw products are summed, (1 + 9 + 25)/2 = 17.5 and (2 + 12 + 0)/2 = 7, so
  // the divisor stays n − 1 = 2 and the location is reported as zero.
  const struct {
    bool assume_centered;
    std::vector<double> location;
    Matrix covariance;
  } cases[] = {{false, {3, 2}, Matrix(2, 2, {4, -2, -2, 4})}, {true, {0, 0}, Matrix(2, 2, {17.5, 7, 7, 10})}};
  for (const auto& c : cases) {
    auto fit = EmpiricalCovariance{c.assume_centered}.fit(kSmall.view());
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->location, c.location);
    expect_matrix_near(fit->covariance, c.covariance, 1e-12);
    // The precision inverts a regular covariance.
    const Matrix& s = fit->covariance;
    const Matrix& p = fit->precision;
    // Entry (i, j) of S·P written out for two features. Both cases are invertible: the
    // determinants are 4·4 − 2·2 = 12 and 17.5·10 − 7·7 = 126.
    for (std::size_t i = 0; i < 2; ++i)
      for (std::size_t j = 0; j < 2; ++j)
        EXPECT_NEAR(s(i, 0) * p(0, j) + s(i, 1) * p(1, j), i == j ? 1.0 : 0.0, 1e-12);
  }
}

TEST(CovarianceTest, RefusalsKeepTheirTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Matrix one_row(1, 2, {1, 2});
  // Breaks two rules at once, a NaN and too few rows, so the message returned reveals which check
  // runs first.
  const Matrix nan_row(1, 2, {nan, 2});
  EXPECT_EQ(error_text(EmpiricalCovariance{}.fit(one_row.view())),
            "invalid input: EmpiricalCovariance requires at least 2 samples");
  EXPECT_EQ(error_text(LedoitWolf{}.fit(one_row.view())), "invalid input: LedoitWolf requires at least 2 samples");
  EXPECT_EQ(error_text(GraphicalLasso{}.fit(one_row.view())),
            "invalid input: GraphicalLasso requires at least 2 samples");
  // The finiteness check comes first.
  EXPECT_NE(error_text(LedoitWolf{}.fit(nan_row.view())).find("NaN"), std::string::npos);
  EXPECT_EQ(error_text(GraphicalLasso{.alpha = -1.0}.fit(kSmall.view())),
            "invalid parameter `alpha`: must be >= 0");
  // NaN must be refused with the same text as a negative alpha; a check written as alpha < 0 would
  // let it through.
  EXPECT_EQ(error_text(GraphicalLasso{.alpha = nan}.fit(kSmall.view())), "invalid parameter `alpha`: must be >= 0");
  EXPECT_EQ(error_text(GraphicalLasso{.tol = nan}.fit(kSmall.view())), "invalid parameter `tol`: must not be NaN");
  const Matrix two(2, 3, {1, 2, 3, 4, 5, 7});
  EXPECT_EQ(error_text(MinCovDet{}.fit(two.view())),
            "invalid input: MinCovDet requires n_samples (2) >= n_features + 1 (4)");
  // One value just outside each end of the range, and NaN. kSmall has 3 rows for 2 features,
  // exactly the minimum n_features + 1, so the sample-count rule does not get in the way.
  for (double f : {0.49, 1.01, nan})
    EXPECT_EQ(error_text(MinCovDet{.support_fraction = f}.fit(kSmall.view())),
              "invalid parameter `support_fraction`: must be in [0.5, 1.0]");
}

TEST(CovarianceTest, LedoitWolfShrinkage) {
  // Rows ±e_i give a sample covariance of exactly μ·I: full shrinkage.
  const Matrix scaled_identity(4, 2, {1, 0, -1, 0, 0, 1, 0, -1});
  auto full = LedoitWolf{}.fit(scaled_identity.view());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->shrinkage, 1.0);
  const Matrix x = normal_matrix(200, 5, 7);
  auto fit = LedoitWolf{}.fit(x.view());
  auto other_block = LedoitWolf{.block_size = 3}.fit(x.view());
  ASSERT_TRUE(fit && other_block);
  EXPECT_GE(fit->shrinkage, 0.0);
  EXPECT_LE(fit->shrinkage, 1.0);
  // Exact comparison: the block size may change how the work is split, but not one bit of the
  // covariance.
  EXPECT_EQ(fit->covariance, other_block->covariance);
  // The shrunk matrix keeps the trace of the sample covariance.
  auto [s, loc] = empirical_covariance(x.view(), false);
  double ts = 0.0, tc = 0.0;
  for (std::size_t i = 0; i < 5; ++i) {
    ts += s(i, i);
    tc += fit->covariance(i, i);
  }
  EXPECT_NEAR(ts, tc, 1e-12);
  // The closed form against a direct sum over samples.
  const double mu = ts / 5.0;
  double delta = 0.0, beta = 0.0;
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < 5; ++j) delta += std::pow(s(i, j) - (i == j ? mu : 0.0), 2);
  delta /= 5.0;
  for (std::size_t k = 0; k < 200; ++k)
    for (std::size_t i = 0; i < 5; ++i)
      for (std::size_t j = 0; j < 5; ++j)
        beta += std::pow((x(k, i) - loc[i]) * (x(k, j) - loc[j]) - s(i, j), 2);
  // One factor 200 averages over the samples, the second is the 1/n of the formula, and the 5
  // matches the scaling of delta, so it cancels in the ratio.
  beta /= 200.0 * 200.0 * 5.0;
  EXPECT_NEAR(fit->shrinkage, std::clamp(beta / delta, 0.0, 1.0), 1e-10);
  // Three rows satisfy the two-sample minimum, so a matrix without columns is accepted and the
  // undefined shrinkage comes back as NaN.
  auto empty = LedoitWolf{}.fit(MatrixView::row_major(nullptr, 3, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::isnan(empty->shrinkage));
}

TEST(CovarianceTest, GraphicalLassoEdgeCases) {
  const Matrix x = normal_matrix(50, 3, 11);
  auto [s, loc] = empirical_covariance(x.view(), false);
  {  // alpha 0: the sample covariance and its pseudo-inverse.
    auto fit = GraphicalLasso{.alpha = 0.0}.fit(x.view());
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->covariance, s);
    EXPECT_EQ(fit->n_iter, 0u);
  }
  {  // No sweep: S + αI and the identity.
    auto fit = GraphicalLasso{.alpha = 0.5, .max_iter = 0}.fit(x.view());
    ASSERT_TRUE(fit);
    Matrix want = s;
    for (std::size_t i = 0; i < 3; ++i) want(i, i) += 0.5;
    EXPECT_EQ(fit->covariance, want);
    EXPECT_EQ(fit->precision, Matrix(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(fit->n_iter, 0u);
  }
  {  // One feature: one sweep.
    const Matrix col(4, 1, {1, 2, 4, 7});
    auto fit = GraphicalLasso{.alpha = 0.1}.fit(col.view());
    ASSERT_TRUE(fit);
    auto [s1, l1] = empirical_covariance(col.view(), false);
    EXPECT_EQ(fit->n_iter, 1u);
    // The column has mean 3.5 and squared deviations summing to 21, so its variance is 21/3 = 7
    // and the precision is 1/7.1.
    EXPECT_DOUBLE_EQ(fit->precision(0, 0), 1.0 / (s1(0, 0) + 0.1));
    // With tol 0 the fit no longer ends after one sweep, and n_iter reports the cap.
    auto capped = GraphicalLasso{.alpha = 0.1, .max_iter = 5, .tol = 0.0}.fit(col.view());
    EXPECT_EQ(capped->n_iter, 5u);
  }
  {  // A penalty above every off-diagonal entry: diagonal result in 2 sweeps.
    // Once alpha reaches the largest absolute off-diagonal of S, the penalised solution is
    // diagonal; the extra 0.01 keeps the case clear of the boundary.
    double largest = 0.0;
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j)
        if (i != j) largest = std::max(largest, std::abs(s(i, j)));
    auto fit = GraphicalLasso{.alpha = largest + 0.01}.fit(x.view());
    ASSERT_TRUE(fit);
    // The starting matrix still holds the off-diagonals of S, as the no-sweep case shows. One
    // sweep clears them and another finds nothing left to change.
    EXPECT_EQ(fit->n_iter, 2u);
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j)
        if (i == j) {
          EXPECT_DOUBLE_EQ(fit->covariance(i, i), s(i, i) + largest + 0.01);
          EXPECT_DOUBLE_EQ(fit->precision(i, i), 1.0 / (s(i, i) + largest + 0.01));
        } else {
          EXPECT_EQ(fit->covariance(i, j), 0.0);
          EXPECT_EQ(fit->precision(i, j), 0.0);
        }
  }
  {  // A small penalty: a converged, symmetric precision close to W's inverse.
    auto fit = GraphicalLasso{.alpha = 0.01, .tol = 1e-10}.fit(x.view());
    ASSERT_TRUE(fit);
    EXPECT_LT(fit->n_iter, 100u);
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) {
        double sum = 0.0;
        for (std::size_t k = 0; k < 3; ++k) sum += fit->covariance(i, k) * fit->precision(k, j);
        EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-6);
      }
  }
}

TEST(CovarianceTest, MinCovDetSubsets) {
  // n 5, p 2: h = 4, and the far row leaves the support.
  const Matrix x(5, 2, {0, 0, 1, 0.1, 0.2, 1, 1.1, 1.2, 100, -80});
  auto fit = MinCovDet{.random_state = 3}.fit(x.view());
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->support, (std::vector<bool>{true, true, true, true, false}));
  // The same seed must reproduce the same bits, hence exact comparisons.
  auto again = MinCovDet{.random_state = 3}.fit(x.view());
  EXPECT_EQ(fit->covariance, again->covariance);
  EXPECT_EQ(fit->location, again->location);
  // support_fraction 1: the whole set, the sample covariance plus 1e-10.
  auto whole = MinCovDet{.support_fraction = 1.0, .random_state = 1}.fit(kSmall.view());
  ASSERT_TRUE(whole);
  // The tolerance is a hundred times smaller than the 1e-10 added to the diagonal, so dropping
  // that term would fail here.
  expect_matrix_near(whole->covariance, Matrix(2, 2, {4 + 1e-10, -2, -2, 4 + 1e-10}), 1e-12);
  EXPECT_EQ(whole->support, (std::vector<bool>{true, true, true}));
  // Sizes: ceil(0.5·7) = 4 with p 1; p 5 raises h to 6.
  const Matrix seven_one = normal_matrix(7, 1, 5);
  auto h4 = MinCovDet{.support_fraction = 0.5, .random_state = 2}.fit(seven_one.view());
  EXPECT_EQ(std::count(h4->support.begin(), h4->support.end(), true), 4);
  const Matrix seven_five = normal_matrix(7, 5, 5);
  // Half of 7 rounds up to only 4 rows, too few for an invertible covariance of 5 features, which
  // takes at least p + 1 = 6.
  auto h6 = MinCovDet{.support_fraction = 0.5, .random_state = 2}.fit(seven_five.view());
  ASSERT_TRUE(h6);
  EXPECT_EQ(std::count(h6->support.begin(), h6->support.end(), true), 6);
  // Centred reporting: zero location, the uncentred second moments of the subset.
  auto centred = MinCovDet{.support_fraction = 1.0, .random_state = 1, .assume_centered = true}.fit(kSmall.view());
  EXPECT_EQ(centred->location, (std::vector<double>{0, 0}));
  expect_matrix_near(centred->covariance, Matrix(2, 2, {17.5 + 1e-10, 7, 7, 10 + 1e-10}), 1e-12);
}

// Widths around the four-column tiles the scatter is formed in, over two row
// chunks: the direct two-pass formula, and an exactly symmetric result.
TEST(CovarianceTest, EmpiricalCovarianceAtAnyWidth) {
  // Below one tile (1, 3), exactly one (4), one plus a remainder of 3 (7), and two plus a
  // remainder of 1 (9).
  for (const std::size_t p : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{7}, std::size_t{9}}) {
    const std::size_t n = 3001;
    Matrix x = normal_matrix(n, p, 40 + p);
    // Column 0 is rewritten first, to 1.5·x0 + 2, and later columns read that new value. Each
    // therefore gains 0.75·x0 + 3, which makes the columns correlated and moves them off zero.
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < p; ++j) x(i, j) = x(i, j) * static_cast<double>(j + 1) + 0.5 * x(i, 0) + 2.0;
    const auto fit = EmpiricalCovariance{}.fit(x.view());
    ASSERT_TRUE(fit) << p;
    expect_matrix_near(fit->covariance, direct_moments(x).covariance, 1e-10);
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t b = 0; b < a; ++b) EXPECT_EQ(fit->covariance(a, b), fit->covariance(b, a)) << p;
  }
}

TEST(CovarianceTest, ResultsDoNotDependOnThreads) {
  const Matrix x = normal_matrix(5000, 6, 21);  // several row chunks
  FittedEmpiricalCovariance e1, e8;
  FittedLedoitWolf one, eight;
  FittedGraphicalLasso g1, g8;
  parallel::run_with_threads(1, [&] {
    e1 = *EmpiricalCovariance{}.fit(x.view());
    one = *LedoitWolf{}.fit(x.view());
    g1 = *GraphicalLasso{}.fit(x.view());
  });
  parallel::run_with_threads(8, [&] {
    e8 = *EmpiricalCovariance{}.fit(x.view());
    eight = *LedoitWolf{}.fit(x.view());
    g8 = *GraphicalLasso{}.fit(x.view());
  });
  // Floating-point sums depend on how they are grouped, so bitwise equality holds only if the
  // split into chunks and the order of merging ignore the thread count.
  EXPECT_EQ(e1.covariance, e8.covariance);
  EXPECT_EQ(e1.location, e8.location);
  EXPECT_EQ(one.covariance, eight.covariance);
  EXPECT_EQ(one.precision, eight.precision);
  EXPECT_EQ(one.shrinkage, eight.shrinkage);
  EXPECT_EQ(g1.precision, g8.precision);
}

TEST(CovarianceTest, LedoitWolfFollowsItsFormulasOverManyRows) {
  // Correlated columns with an offset, over several row chunks.
  const std::size_t n = 4500, p = 5;
  Matrix x = normal_matrix(n, p, 22);
  // Column 1 now follows column 0 and column 4 follows column 2, so S has clear off-diagonal
  // entries and delta is well away from zero.
  for (std::size_t i = 0; i < n; ++i) {
    x(i, 1) += 0.8 * x(i, 0) + 3.0;
    x(i, 4) = 0.5 * x(i, 4) - 0.3 * x(i, 2);
  }
  const DirectMoments direct = direct_moments(x);
  const std::vector<double>& mean = direct.mean;
  const Matrix& s = direct.covariance;
  double mu = 0.0;
  for (std::size_t j = 0; j < p; ++j) mu += s(j, j) / p;
  double delta = 0.0, beta = 0.0;
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t b = 0; b < p; ++b) delta += std::pow(s(a, b) - (a == b ? mu : 0.0), 2) / p;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t b = 0; b < p; ++b)
        beta += std::pow((x(i, a) - mean[a]) * (x(i, b) - mean[b]) - s(a, b), 2);
  // The cast makes the whole product floating point: 4500 · 4500 · 5 = 101,250,000.
  beta /= static_cast<double>(n) * n * p;
  const double shrinkage = std::clamp(beta / delta, 0.0, 1.0);
  const FittedLedoitWolf fit = *LedoitWolf{}.fit(x.view());
  EXPECT_NEAR(fit.shrinkage, shrinkage, 1e-12);
  for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(fit.location[j], mean[j], 1e-12);
  // Off the diagonal S is only scaled by 1 − shrinkage; on it, the share taken away is replaced by
  // the mean variance mu.
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t b = 0; b < p; ++b)
      EXPECT_NEAR(fit.covariance(a, b), (1 - shrinkage) * s(a, b) + (a == b ? mu * shrinkage : 0.0), 1e-12);
  const FittedEmpiricalCovariance empirical = *EmpiricalCovariance{}.fit(x.view());
  expect_matrix_near(empirical.covariance, s, 1e-12);
}

}  // namespace
}  // namespace rudivir::ml
