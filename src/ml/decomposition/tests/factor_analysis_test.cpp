/*
 * Tests a factor analysis model fitted by EM, along with the Cholesky factorisation and inverse of
 * positive definite matrices. Most tests draw rows from a known two-factor model, fit them and
 * check the returned loadings, noise variances, likelihood or scores. The fitted likelihood
 * function is compared with a slower one built here from the full covariance matrix, which itself
 * relies on the factorisation and inverse tested below. Other tests cover refused input, the state
 * before the first iteration, stopping, and degenerate data.
 */
#include "ml/decomposition/factor_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "ml/decomposition/tests/test_data.h"
#include "ml/linalg/decomposition.h"

namespace rudivir::ml {
namespace {

using testing::gaussian_rows;

// Rows from a two-factor model with known loadings and noise.
Matrix factor_rows(std::size_t n, std::uint64_t seed) {
  ChaChaRng rng = seeded_rng(seed);
  // One row per feature, one column per factor. With noise of standard deviation 0.3, feature 0
  // has variance 2² + 0.3² = 4.09.
  const double l[5][2] = {{2.0, 0.0}, {1.5, 0.5}, {0.0, 1.8}, {-1.0, 1.0}, {0.5, -0.7}};
  Matrix x(n, 5);
  for (std::size_t i = 0; i < n; ++i) {
    // Draw order fixes the data for a seed: both factors first, then one noise value per feature.
    const double z0 = standard_normal(rng), z1 = standard_normal(rng);
    // Adding j gives feature j a mean near j, so a fit that forgot to centre the rows would show
    // up.
    for (std::size_t j = 0; j < 5; ++j) x(i, j) = l[j][0] * z0 + l[j][1] * z1 + 0.3 * standard_normal(rng) + j;
  }
  return x;
}

// The log-likelihood by the p×p route: Σ = L·Lᵀ + Ψ factorised whole.
double dense_log_likelihood(const Matrix& xc, const Matrix& l, const std::vector<double>& psi) {
  const std::size_t n = xc.rows, p = xc.cols, k = l.cols;
  Matrix sigma(p, p);
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t b = 0; b < p; ++b) {
      // Ψ is diagonal, so the noise variance enters only where a equals b.
      double s = a == b ? psi[a] : 0.0;
      for (std::size_t t = 0; t < k; ++t) s += l(a, t) * l(b, t);
      sigma(a, b) = s;
    }
  // Dereferenced unchecked: Σ must be positive definite, which strictly positive psi guarantees in
  // exact arithmetic, even with zero or no loadings.
  const Matrix chol = *cholesky(sigma.view());
  double log_det = 0;
  // Since Σ = C·Cᵀ, its determinant is the squared product of C's diagonal; summing logs avoids
  // overflow or underflow of that product.
  for (std::size_t a = 0; a < p; ++a) log_det += 2.0 * std::log(chol(a, a));
  const Matrix inv = *spd_inverse(sigma.view());
  double trace = 0;
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t b = 0; b < p; ++b) {
      // Sums up trace(Σ⁻¹·S), where S is the scatter of the rows divided by n, not n - 1, as the
      // Gaussian likelihood needs. The rows are used as given, so the caller must centre them
      // first.
      double s = 0;
      for (std::size_t i = 0; i < n; ++i) s += xc(i, a) * xc(i, b);
      trace += inv(b, a) * s / static_cast<double>(n);
    }
  return -0.5 * static_cast<double>(n) * (static_cast<double>(p) * std::log(2.0 * std::numbers::pi) + log_det + trace);
}

// Works on a copy, leaving x intact for further fits. The mean needs one entry per column; a
// vector of zeros returns the rows unchanged.
Matrix centred_copy(const Matrix& x, const std::vector<double>& mean) {
  Matrix c = x;
  for (std::size_t i = 0; i < c.rows; ++i)
    for (std::size_t j = 0; j < c.cols; ++j) c(i, j) -= mean[j];
  return c;
}

TEST(FactorAnalysisTest, Refusals) {
  FactorAnalysis fa;
  EXPECT_EQ(fa.fit(gaussian_rows(1, 3, 1).view()).error().to_string(),
            "invalid input: FactorAnalysis requires at least 2 samples");
  EXPECT_EQ(fa.fit(Matrix(0, 3).view()).error().to_string(),
            "invalid input: FactorAnalysis requires at least 2 samples");
  fa.n_components = 5;
  EXPECT_EQ(fa.fit(gaussian_rows(6, 3, 1).view()).error().to_string(),
            "invalid parameter `n_components`: must be <= n_features (3), got 5");
  // fa is reused, so the count goes back within the 3 features; the wrong length of the noise
  // vector is then the only thing to refuse.
  fa.n_components = 2;
  fa.noise_variance_init = std::vector<double>{1.0, 1.0};
  EXPECT_EQ(fa.fit(gaussian_rows(6, 3, 1).view()).error().to_string(),
            "invalid parameter `noise_variance_init`: expected 3 values, got 2");
  Matrix bad = gaussian_rows(6, 3, 1);
  bad(0, 0) = std::numeric_limits<double>::infinity();
  // A default-constructed estimator is used because fa still carries the two-value noise vector,
  // which does not fit 3 features.
  EXPECT_EQ(FactorAnalysis{}.fit(bad.view()).error().to_string(),
            "invalid input: input contains Inf \xE2\x80\x94 scale or clip extreme values");
  const auto model = FactorAnalysis{}.fit(gaussian_rows(6, 4, 1).view());
  EXPECT_EQ(model->transform(gaussian_rows(2, 3, 1).view()).error().to_string(),
            "dimension mismatch: expected 4 features, got 3 features");
}

TEST(FactorAnalysisTest, CholeskyAndInverse) {
  const Matrix identity(3, 3, MatrixStorage{1, 0, 0, 0, 1, 0, 0, 0, 1});
  EXPECT_EQ(*spd_inverse(identity.view()), identity);
  const char* text = "numerical error: matrix is not positive definite \xE2\x80\x94 cannot invert";
  // NaN needs its own case: it compares false with everything, so a plain test for pivot <= 0
  // would let it through.
  for (double pivot : {0.0, -1.0, std::nan("")}) {
    const Matrix a(2, 2, MatrixStorage{pivot, 0.0, 0.0, 1.0});
    EXPECT_FALSE(cholesky(a.view()).has_value());
    EXPECT_EQ(spd_inverse(a.view()).error().to_string(), text);
  }
  // Each diagonal entry exceeds the sum of the others in its row (4 against 1.5, 3 against 1.2, 2
  // against 0.7), so this symmetric matrix is positive definite.
  const Matrix a(3, 3, MatrixStorage{4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 2});
  const Matrix inv = *spd_inverse(a.view());
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      double s = 0;
      for (std::size_t t = 0; t < 3; ++t) s += a(i, t) * inv(t, j);
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-14);
    }
}

TEST(FactorAnalysisTest, LikelihoodMatchesTheDenseRoute) {
  const Matrix x = factor_rows(200, 3);
  // Zero factors reduce Σ to Ψ, 2 is the count that generated the data, and 3 is one more than it
  // needs.
  for (std::uint64_t k : {0u, 1u, 2u, 3u}) {
    FactorAnalysis fa;
    fa.n_components = k;
    // Both routes must agree for whatever loadings the fit returns, so convergence is not needed.
    fa.max_iter = 5;
    const auto model = fa.fit(x.view());
    ASSERT_TRUE(model);
    const Matrix xc = centred_copy(x, model->mean);
    const double woodbury = factor_analysis_log_likelihood(xc.view(), model->components.view(), model->noise_variance);
    EXPECT_NEAR(woodbury, dense_log_likelihood(xc, model->components, model->noise_variance),
                1e-9 * std::abs(woodbury))
        << k;
  }
  // Zero loadings: independent Gaussians with variances ψ, and zero factor scores.
  const Matrix xc = centred_copy(x, std::vector<double>(5, 0.0));
  // The rows here keep their column means, which is fine because both routes take them as already
  // centred.
  const std::vector<double> psi{1.0, 2.0, 0.5, 3.0, 1.5};
  const Matrix zero(5, 2);
  EXPECT_NEAR(factor_analysis_log_likelihood(xc.view(), zero.view(), psi), dense_log_likelihood(xc, zero, psi), 1e-8);
}

TEST(FactorAnalysisTest, EmStartsStopsAndClimbs) {
  const Matrix x = factor_rows(300, 5);
  FactorAnalysis none;
  none.max_iter = 0;
  const auto start = none.fit(x.view());
  EXPECT_EQ(start->n_iter, 0u);
  EXPECT_EQ(start->log_likelihood, -std::numeric_limits<double>::infinity());
  for (std::size_t j = 0; j < 5; ++j) {  // ψ starts at the population variances
    double m = 0, s = 0;
    for (std::size_t i = 0; i < 300; ++i) m += x(i, j) / 300.0;
    // Divides by n = 300, not 299; the two differ by about 0.3 percent, far beyond the 1e-12
    // relative tolerance.
    for (std::size_t i = 0; i < 300; ++i) s += (x(i, j) - m) * (x(i, j) - m) / 300.0;
    EXPECT_NEAR(start->noise_variance[j], s, 1e-12 * s);
  }

  // EM never lowers the likelihood; a NaN tolerance runs every iteration.
  double previous = -std::numeric_limits<double>::infinity();
  for (std::uint64_t iterations : {1u, 2u, 5u, 20u}) {
    FactorAnalysis fa;
    fa.max_iter = iterations;
    // No comparison with NaN is true, so the improvement never counts as small enough to stop.
    fa.tol = std::nan("");
    const auto model = fa.fit(x.view());
    EXPECT_EQ(model->n_iter, iterations);
    // The slack of 1e-9 absorbs rounding once successive likelihoods are almost equal.
    EXPECT_GE(model->log_likelihood, previous - 1e-9);
    previous = model->log_likelihood;
  }
  FactorAnalysis converging;
  converging.tol = 1e-6;
  const auto fitted = converging.fit(x.view());
  EXPECT_LT(fitted->n_iter, 1000u);
  // previous now holds the likelihood after 20 iterations, so stopping on the tolerance must not
  // end below that.
  EXPECT_GE(fitted->log_likelihood, previous - 1e-9);

  // No factors: ψ becomes the variances and the second likelihood repeats the first.
  FactorAnalysis zero;
  zero.n_components = 0;
  const auto flat = zero.fit(x.view());
  EXPECT_EQ(flat->n_iter, 2u);
  EXPECT_EQ(flat->components.cols, 0u);
  EXPECT_EQ(flat->transform(x.view())->cols, 0u);
}

TEST(FactorAnalysisTest, ConstantColumnsAndZeroNoise) {
  Matrix x = factor_rows(100, 8);
  // A constant column has variance 0, which drives its noise variance down to the floor of 1e-12
  // checked below.
  for (std::size_t i = 0; i < 100; ++i) x(i, 4) = 3.0;
  FactorAnalysis fa;
  fa.max_iter = 50;
  const auto model = fa.fit(x.view());
  ASSERT_TRUE(model);
  EXPECT_EQ(model->noise_variance[4], 1e-12);
  for (double v : model->noise_variance) EXPECT_GE(v, 1e-12);
  // A noise variance of 0 weighs its feature by 1e30 instead of dividing by zero.
  FactorAnalysis one;
  one.n_components = 1;
  FittedFactorAnalysis zeroed = *one.fit(factor_rows(100, 9).view());
  // Written in by hand, because the noise variances a fit returns are held at 1e-12 or above.
  zeroed.noise_variance[0] = 0.0;
  const auto scores = zeroed.transform(x.view());
  ASSERT_TRUE(scores);
  const Matrix& z = *scores;
  for (double v : z.data) EXPECT_TRUE(std::isfinite(v));
}

TEST(FactorAnalysisTest, MoreFactorsThanRowsStartAtZero) {
  FactorAnalysis fa;
  fa.n_components = 4;
  fa.max_iter = 0;
  // Three rows offer at most three independent directions, so the fourth column of loadings (index
  // 3) has nothing to start from. With max_iter at 0 the starting loadings come back without an EM
  // update.
  const auto model = fa.fit(gaussian_rows(3, 5, 2).view());
  ASSERT_TRUE(model);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(model->components(i, 3), 0.0);
}

}  // namespace
}  // namespace rudivir::ml
