/*
 * Exercises FastICA from argument checks to the numerical guarantees of its iteration. Synthetic
 * rows, either Gaussian or a known mixture of three signals, go through fit, and the returned
 * model's transform, components and iteration count are checked against properties that must hold
 * whatever order or sign the components come out in. Two steps are also called directly with
 * hand-made matrices: symmetric decorrelation and the deflation loop. Seeds are fixed wherever a
 * result must repeat, and thread counts are varied to compare models bit for bit.
 */
#include "ml/decomposition/fast_ica.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/decomposition/tests/test_data.h"

namespace rudivir::ml {
namespace {

using testing::gaussian_rows;

// Sine, square and sawtooth sources (n×3) and their mixture by a fixed matrix.
struct Mixture {
  // Both n×3 with rows matched by sample, so a recovered component can be correlated with the
  // source that went in.
  Matrix sources, mixed;
};

// Time t covers [0, 80) whatever n is, so a larger n samples the same signals more finely. Each
// mixed row is A·s: at i = 0 the sources are (0, 1, -1) and the mixture is (1 - 1, 2 - 1, 1 - 2) =
// (0, 1, -1).
Mixture three_sources(std::size_t n) {
  Mixture m{Matrix(n, 3), Matrix(n, 3)};
  const double a[3][3] = {{1.0, 1.0, 1.0}, {0.5, 2.0, 1.0}, {1.5, 1.0, 2.0}};
  for (std::size_t i = 0; i < n; ++i) {
    const double t = 80.0 * static_cast<double>(i) / static_cast<double>(n);
    m.sources(i, 0) = std::sin(2.0 * t);
    m.sources(i, 1) = std::sin(3.0 * t) >= 0.0 ? 1.0 : -1.0;
    m.sources(i, 2) = 2.0 * std::fmod(t, 1.0) - 1.0;
    for (std::size_t r = 0; r < 3; ++r) {
      double s = 0.0;
      for (std::size_t c = 0; c < 3; ++c) s += m.sources(i, c) * a[r][c];
      m.mixed(i, r) = s;
    }
  }
  return m;
}

// Pearson correlation without its sign, since ICA fixes a component only up to sign and scale.
// Both matrices need the same row count, taken from a, and neither column may be constant, or the
// quotient becomes 0/0.
double abs_correlation(const Matrix& a, std::size_t ca, const Matrix& b, std::size_t cb) {
  const std::size_t n = a.rows;
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ma += a(i, ca);
    mb += b(i, cb);
  }
  ma /= static_cast<double>(n);
  mb /= static_cast<double>(n);
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double u = a(i, ca) - ma, v = b(i, cb) - mb;
    sab += u * v;
    saa += u * u;
    sbb += v * v;
  }
  return std::abs(sab) / std::sqrt(saa * sbb);
}

// Sample covariance (divisor n − 1) of the columns of z.
Matrix covariance(const Matrix& z) {
  const std::size_t n = z.rows, c = z.cols;
  std::vector<double> mean(c, 0.0);
  // The means are complete before any product is summed; z needs at least two rows for the divisor
  // n - 1.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < c; ++k) mean[k] += z(i, k) / static_cast<double>(n);
  Matrix out(c, c);
  for (std::size_t a = 0; a < c; ++a)
    for (std::size_t b = 0; b < c; ++b) {
      double s = 0;
      for (std::size_t i = 0; i < n; ++i) s += (z(i, a) - mean[a]) * (z(i, b) - mean[b]);
      out(a, b) = s / static_cast<double>(n - 1);
    }
  return out;
}

TEST(FastIcaTest, Refusals) {
  struct Case {
    std::size_t rows, cols;
    std::optional<std::uint64_t> components;
    bool whiten;
    const char* text;
  };
  // The second case breaks two rules at once, one row and 5 components for 3 features, and pins
  // that the sample count is reported first. The last asks for 2 of 3 components, which is
  // accepted only with whitening.
  const Case cases[] = {
      {1, 3, std::nullopt, true, "invalid input: FastICA requires at least 2 samples"},
      {1, 3, 5, true, "invalid input: FastICA requires at least 2 samples"},
      {6, 3, 5, true, "invalid parameter `n_components`: must be <= n_features (3), got 5"},
      {6, 3, 2, false, "invalid parameter `n_components`: must equal n_features when whiten=false"},
  };
  for (const Case& c : cases) {
    FastICA ica;
    ica.n_components = c.components;
    ica.whiten = c.whiten;
    ica.random_state = 1;
    EXPECT_EQ(ica.fit(gaussian_rows(c.rows, c.cols, 3).view()).error().to_string(), c.text);
  }
  Matrix x = gaussian_rows(5, 3, 3);
  x(2, 1) = std::nan("");
  EXPECT_EQ(FastICA{}.fit(x.view()).error().to_string(),
            "invalid input: input contains NaN \xE2\x80\x94 preprocess with imputation or removal");
  FastICA ica;
  ica.random_state = 2;
  const auto model = ica.fit(gaussian_rows(2, 3, 3).view());  // two rows are enough
  ASSERT_TRUE(model);
  // The model remembers the width it was fitted on, so four columns are refused by transform.
  EXPECT_EQ(model->transform(gaussian_rows(4, 4, 1).view()).error().to_string(),
            "dimension mismatch: expected 3 features, got 4 features");
}

// Every combination listed must separate the same mixture, so a failure points at one algorithm or
// one contrast function.
TEST(FastIcaTest, RecoversNonGaussianSources) {
  const Mixture m = three_sources(4000);
  struct Case {
    IcaAlgorithm algorithm;
    IcaFunction fun;
  };
  const Case cases[] = {{IcaAlgorithm::Parallel, IcaFunction::Logcosh},
                        {IcaAlgorithm::Deflation, IcaFunction::Logcosh},
                        {IcaAlgorithm::Parallel, IcaFunction::Exp},
                        {IcaAlgorithm::Deflation, IcaFunction::Cube}};
  for (const Case& c : cases) {
    FastICA ica;
    ica.random_state = 7;
    ica.algorithm = c.algorithm;
    ica.fun = c.fun;
    ica.max_iter = 1000;
    const auto model = ica.fit(m.mixed.view());
    ASSERT_TRUE(model);
    const Matrix z = *model->transform(m.mixed.view());
    // Components come back in arbitrary order, so each source is compared with all three and only
    // its best match counts.
    for (std::size_t s = 0; s < 3; ++s) {
      double best = 0.0;
      for (std::size_t k = 0; k < 3; ++k) best = std::fmax(best, abs_correlation(m.sources, s, z, k));
      EXPECT_GE(best, 0.999) << "source " << s << " algorithm " << int(c.algorithm) << " fun " << int(c.fun);
    }
    // Stopping strictly between 0 and the cap of 1000 shows that the tolerance ended the
    // iteration, not the limit.
    EXPECT_GT(model->n_iter, 0u);
    EXPECT_LT(model->n_iter, 1000u);
  }
}

// Whitening alone makes the covariance the identity, and an orthonormal W keeps it so. The
// property must therefore hold with no iteration at all, and on Gaussian rows, where there are no
// independent non-Gaussian directions to converge to.
TEST(FastIcaTest, TrainingTransformIsWhiteWhateverTheIterations) {
  const Matrix x = gaussian_rows(300, 5, 11);
  for (std::uint64_t iterations : {0u, 1u, 200u}) {
    FastICA ica;
    ica.random_state = 5;
    ica.n_components = 4;
    ica.max_iter = iterations;
    const auto model = ica.fit(x.view());
    ASSERT_TRUE(model);
    if (iterations == 0) {
      EXPECT_EQ(model->n_iter, 0u);
    }
    const Matrix cov = covariance(*model->transform(x.view()));
    for (std::size_t a = 0; a < 4; ++a)
      for (std::size_t b = 0; b < 4; ++b) EXPECT_NEAR(cov(a, b), a == b ? 1.0 : 0.0, 1e-10) << iterations;
  }
}

TEST(FastIcaTest, ShapesSeedsAndStops) {
  const Matrix x = gaussian_rows(40, 3, 2);
  FastICA raw;  // without whitening, the components are W itself
  raw.whiten = false;
  raw.random_state = 3;
  const auto plain = raw.fit(x.view());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->whitening.has_value());
  EXPECT_EQ(plain->components.rows, 3u);
  EXPECT_EQ(plain->components.cols, 3u);

  FastICA wide;  // two rows: k = 2, W 3×2
  wide.random_state = 3;
  const auto few = wide.fit(gaussian_rows(2, 3, 9).view());
  ASSERT_TRUE(few);
  // The 3×3 components are the 3×2 W times the 2×3 whitening matrix.
  EXPECT_EQ(few->whitening->rows, 2u);
  EXPECT_EQ(few->components.rows, 3u);
  EXPECT_EQ(few->components.cols, 3u);
  EXPECT_EQ(few->mixing.rows, 3u);
  EXPECT_EQ(few->mixing.cols, 3u);
  // Two centred rows are opposite, so they span one direction and the second singular value is
  // zero up to rounding; dividing by it must not leave infinities or NaN.
  for (double v : few->components.data) EXPECT_TRUE(std::isfinite(v));

  FastICA seeded;
  seeded.random_state = 12;
  EXPECT_EQ(*seeded.fit(x.view()), *seeded.fit(x.view()));
  // Without random_state each fit draws its own start, so two fits of the same rows differ.
  EXPECT_NE(FastICA{}.fit(x.view())->components, FastICA{}.fit(x.view())->components);

  FastICA exact;  // tol 0 never stops early
  exact.tol = 0.0;
  exact.max_iter = 17;
  exact.random_state = 1;
  EXPECT_EQ(exact.fit(x.view())->n_iter, 17u);
}

TEST(FastIcaTest, DeflationKeepsComponentsOrthonormal) {
  // Whitened rows fed without further whitening: W is what the iteration returns.
  FastICA white;
  // With max_iter 0 this fit serves only to supply the mean and the whitening matrix used below.
  white.random_state = 4;
  white.max_iter = 0;
  const Matrix x = three_sources(500).mixed;
  const auto base = white.fit(x.view());
  ASSERT_TRUE(base);
  Matrix xc(x.rows, 3);
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t j = 0; j < 3; ++j) xc(i, j) = x(i, j) - base->mean[j];
  // Row i of x1 is the whitening matrix applied to centred row i, the same product the model would
  // form internally.
  Matrix x1(x.rows, 3);
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t r = 0; r < 3; ++r) {
      double s = 0;
      for (std::size_t j = 0; j < 3; ++j) s += xc(i, j) * (*base->whitening)(r, j);
      x1(i, r) = s;
    }
  FastICA deflation;
  deflation.whiten = false;
  deflation.algorithm = IcaAlgorithm::Deflation;
  deflation.random_state = 4;
  deflation.max_iter = 3;  // stopped early, before convergence
  const auto model = deflation.fit(x1.view());
  ASSERT_TRUE(model);
  const Matrix& w = model->components;
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t b = 0; b <= a; ++b) {
      double s = 0;
      for (std::size_t t = 0; t < 3; ++t) s += w(a, t) * w(b, t);
      EXPECT_NEAR(s, a == b ? 1.0 : 0.0, 1e-12);
    }
  // Three rows are extracted one after another, yet the reported count stays within the limit for
  // one row rather than adding up to as much as 9.
  EXPECT_LE(model->n_iter, 3u);

  // A zero start collapses at once: the row keeps its raw start and counts nothing.
  FastICA config;
  config.algorithm = IcaAlgorithm::Deflation;
  const Matrix zero_start(1, 3, 0.0);
  const IcaResult kept = ica_deflation(x1.view(), zero_start, config);
  EXPECT_EQ(kept.w, zero_start);
  EXPECT_EQ(kept.n_iter, 0u);
}

TEST(FastIcaTest, SymmetricDecorrelationDropsVanishingDirections) {
  // Three rows in a plane: W·Wᵀ has rank 2, so the result R has R·Rᵀ a projector of rank 2.
  const Matrix w(3, 2, MatrixStorage{1.0, 0.5, -0.3, 2.0, 0.7, 1.1});
  // W·Wᵀ is 3×3 with one zero eigenvalue, whose inverse square root would be infinite; that
  // direction has to be left out.
  const Matrix r = *sym_decorrelation(w.view());
  Matrix rr(3, 3);
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t b = 0; b < 3; ++b) rr(a, b) = r(a, 0) * r(b, 0) + r(a, 1) * r(b, 1);
  double trace = 0;
  // A projector P satisfies P·P = P, and its trace equals its rank, here 2.
  for (std::size_t a = 0; a < 3; ++a) {
    trace += rr(a, a);
    for (std::size_t b = 0; b < 3; ++b) {
      double sq = 0;
      for (std::size_t t = 0; t < 3; ++t) sq += rr(a, t) * rr(t, b);
      EXPECT_NEAR(sq, rr(a, b), 1e-12);
    }
  }
  EXPECT_NEAR(trace, 2.0, 1e-12);
}

TEST(FastIcaTest, SymmetricDecorrelationGivesOrthonormalRowsClosestToTheStart) {
  // Full-rank r×k starts (r <= k): R = (W·Wᵀ)^(-1/2)·W has R·Rᵀ = I, and R·Wᵀ =
  // (W·Wᵀ)^(1/2) is symmetric with a positive diagonal.
  struct Shape {
    std::size_t r, k;
  };
  ChaChaRng rng = seeded_rng(21);
  // The 1×1 case shows the rule in small: w = -3 gives R = -1, so R·w = 3 is positive. R = +1
  // would also have unit length but fail the sign check.
  for (const Shape shape : {Shape{1, 1}, Shape{2, 5}, Shape{3, 3}, Shape{16, 16}, Shape{7, 20}}) {
    SCOPED_TRACE(::testing::Message() << shape.r << "x" << shape.k);
    Matrix w(shape.r, shape.k);
    for (double& v : w.data) v = 3.0 * standard_normal(rng);
    const Matrix r = *sym_decorrelation(w.view());
    for (std::size_t a = 0; a < shape.r; ++a)
      for (std::size_t b = 0; b < shape.r; ++b) {
        double rrt = 0.0, rwt = 0.0, wrt = 0.0;
        for (std::size_t t = 0; t < shape.k; ++t) {
          rrt += r(a, t) * r(b, t);
          rwt += r(a, t) * w(b, t);
          wrt += w(a, t) * r(b, t);
        }
        EXPECT_NEAR(rrt, a == b ? 1.0 : 0.0, 1e-10);
        // Orthonormal rows alone could come from Gram-Schmidt too; the symmetry of R·Wᵀ singles
        // out the symmetric solution. The tolerance grows with the entry because W is not
        // normalised.
        EXPECT_NEAR(rwt, wrt, 1e-9 * (1.0 + std::abs(rwt)));
        if (a == b) {
          EXPECT_GT(rwt, 0.0);
        }
      }
  }
}

// Compares whole models exactly, so splitting sums differently between threads would show even in
// the last bit.
TEST(FastIcaTest, SameModelAtOneAndEightThreads) {
  const Matrix x = three_sources(3000).mixed;
  for (IcaAlgorithm algorithm : {IcaAlgorithm::Parallel, IcaAlgorithm::Deflation}) {
    FastICA ica;
    ica.random_state = 21;
    ica.algorithm = algorithm;
    FittedFastICA one, eight;
    parallel::run_with_threads(1, [&] { one = *ica.fit(x.view()); });
    parallel::run_with_threads(8, [&] { eight = *ica.fit(x.view()); });
    EXPECT_EQ(one, eight);
  }
}

}  // namespace
}  // namespace rudivir::ml
