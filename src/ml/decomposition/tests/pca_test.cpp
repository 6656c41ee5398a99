#include "ml/decomposition/pca.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/decomposition/incremental_pca.h"
#include "ml/decomposition/tests/test_data.h"
#include "ml/decomposition/truncated_svd.h"
#include "ml/linalg/decomposition.h"

namespace rudivir::ml {
namespace {

using testing::gaussian_rows;
using testing::max_abs_difference;

TEST(PcaTest, RefusalsInOrder) {
  PCA pca;
  const MatrixStorage nan_row{std::nan(""), 1.0, 2.0};
  EXPECT_EQ(pca.fit(Matrix(1, 3, nan_row).view()).error().to_string(),
            "invalid input: input contains NaN \xE2\x80\x94 preprocess with imputation or removal");
  pca.n_components = 9;
  EXPECT_EQ(pca.fit(Matrix(1, 3).view()).error().to_string(), "invalid input: PCA requires at least 2 samples");
  pca.n_components = 5;
  EXPECT_EQ(pca.fit(gaussian_rows(10, 4, 1).view()).error().to_string(),
            "invalid parameter `n_components`: must be <= n_features (4), got 5");
}

TEST(PcaTest, FirstNonFiniteValueDecidesOnLargeInputs) {
  // Large inputs are scanned in blocks on the pool; the first value in row order
  // still decides.
  Matrix x(40000, 2, 1.0);
  x(30000, 1) = std::nan("");
  x(20001, 0) = -std::numeric_limits<double>::infinity();
  x(20001, 1) = std::nan("");
  for (std::size_t threads : {1u, 8u})
    parallel::run_with_threads(threads, [&] {
      EXPECT_EQ(PCA{}.fit(x.view()).error().to_string(),
                "invalid input: input contains Inf \xE2\x80\x94 scale or clip extreme values");
    });
}

TEST(PcaTest, AutoSolverThresholds) {
  struct Case {
    std::size_t n, d;
    std::uint64_t k;
    bool randomized;
  };
  const Case cases[] = {{50, 200, 1, false}, {51, 200, 24, true}, {51, 200, 25, false}, {200, 51, 24, true},
                        {100, 100, 49, true}, {100, 100, 50, false}, {101, 300, 49, true}, {101, 300, 50, false}};
  for (const Case& c : cases) {
    PCA pca;
    pca.n_components = c.k;
    EXPECT_EQ(pca.uses_randomized(c.n, c.d), c.randomized) << c.n << "x" << c.d << " k " << c.k;
  }
}

TEST(PcaTest, EdgeShapes) {
  PCA pca;
  pca.n_components = 0;
  const auto empty = *pca.fit(gaussian_rows(10, 4, 2).view());
  EXPECT_EQ(empty.components.rows, 0u);
  EXPECT_EQ(empty.components.cols, 4u);
  EXPECT_TRUE(empty.explained_variance.empty());
  EXPECT_EQ(empty.mean.size(), 4u);
  EXPECT_EQ(empty.transform(gaussian_rows(3, 4, 3).view())->cols, 0u);
  // Randomized with k 0 is refused by the randomized solver.
  EXPECT_EQ(pca.fit(gaussian_rows(60, 60, 2).view()).error().to_string(),
            "invalid parameter `n_components`: must be >= 1");

  // Fewer rows than components: min(n, d) axes.
  pca.n_components = 4;
  pca.svd_solver = SvdSolver::Full;
  const auto wide = *pca.fit(gaussian_rows(3, 5, 4).view());
  EXPECT_EQ(wide.components.rows, 3u);
  EXPECT_EQ(wide.explained_variance.size(), 3u);

  // Identical rows: every variance and ratio is 0.
  pca.n_components = 2;
  const auto flat = *pca.fit(Matrix(5, 3, 7.0).view());
  EXPECT_EQ(flat.explained_variance, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(flat.explained_variance_ratio, (std::vector<double>{0.0, 0.0}));
}

TEST(PcaTest, FullRankRoundTripAndRatios) {
  const Matrix x = gaussian_rows(40, 4, 5);
  PCA pca;
  pca.n_components = 4;
  const auto model = *pca.fit(x.view());
  const double sum =
      std::accumulate(model.explained_variance_ratio.begin(), model.explained_variance_ratio.end(), 0.0);
  EXPECT_NEAR(sum, 1.0, 1e-12);
  const Matrix z = *model.transform(x.view());
  for (std::size_t j = 0; j < z.cols; ++j) {
    double mean = 0.0;
    for (std::size_t i = 0; i < z.rows; ++i) mean += z(i, j);
    EXPECT_NEAR(mean / static_cast<double>(z.rows), 0.0, 1e-12);
  }
  EXPECT_LT(max_abs_difference(*model.inverse_transform(z.view()), x), 1e-10);
  EXPECT_EQ(model.inverse_transform(Matrix(2, 3).view()).error().to_string(),
            "dimension mismatch: expected 4 features, got 3 features");
  EXPECT_EQ(model.transform(Matrix(2, 3).view()).error().to_string(),
            "dimension mismatch: expected 4 features, got 3 features");
}

TEST(PcaTest, TransposedViewGivesTheSameModel) {
  const Matrix x = gaussian_rows(20, 5, 6);
  Matrix t(5, 20);
  for (std::size_t i = 0; i < 20; ++i)
    for (std::size_t j = 0; j < 5; ++j) t(j, i) = x(i, j);
  PCA pca;
  EXPECT_EQ(*pca.fit(x.view()), *pca.fit(t.view().transposed()));
}

// The projection of a large block runs in row blocks on the pool: each row must
// come out as it does alone, at any thread count and through a strided view, and
// equal the centred product.
TEST(PcaTest, TransformRowsDoNotDependOnTheirBlock) {
  const Matrix x = gaussian_rows(1500, 30, 21);
  PCA pca;
  pca.n_components = 7;
  const auto model = *pca.fit(x.view());
  Matrix one, eight;
  parallel::run_with_threads(1, [&] { one = *model.transform(x.view()); });
  parallel::run_with_threads(8, [&] { eight = *model.transform(x.view()); });
  EXPECT_EQ(one, eight);
  Matrix t(30, 1500);
  for (std::size_t i = 0; i < 1500; ++i)
    for (std::size_t j = 0; j < 30; ++j) t(j, i) = x(i, j);
  EXPECT_EQ(*model.transform(t.view().transposed()), one);
  double worst = 0.0;
  for (std::size_t i : {0u, 31u, 32u, 777u, 1499u}) {
    const MatrixView row{x.data.data() + i * 30, 1, 30, 30, 1};
    const Matrix alone = *model.transform(row);
    for (std::size_t a = 0; a < 7; ++a) {
      EXPECT_EQ(alone(0, a), one(i, a)) << i;
      double plain = 0.0;
      for (std::size_t j = 0; j < 30; ++j) plain += (x(i, j) - model.mean[j]) * model.components(a, j);
      worst = std::max(worst, std::abs(plain - one(i, a)));
    }
  }
  EXPECT_LT(worst, 1e-12);
}

TEST(PcaTest, SeededRandomizedFitsDoNotDependOnThreads) {
  // At 300×80 every product runs whole; at 2000×100 the sketch products run in
  // blocks of rows and of columns.
  for (const auto& [n, d] : {std::pair<std::size_t, std::size_t>{300, 80}, {2000, 100}}) {
    SCOPED_TRACE(std::to_string(n) + "x" + std::to_string(d));
    const Matrix x = gaussian_rows(n, d, 7);
    PCA pca;
    pca.n_components = 5;
    pca.random_state = 42;
    ASSERT_TRUE(pca.uses_randomized(n, d));
    TruncatedSVD tsvd;
    tsvd.n_components = 5;
    tsvd.random_state = 42;
    FittedPCA one, eight;
    FittedTruncatedSVD tone, teight;
    parallel::run_with_threads(1, [&] {
      one = *pca.fit(x.view());
      tone = *tsvd.fit(x.view());
    });
    parallel::run_with_threads(8, [&] {
      eight = *pca.fit(x.view());
      teight = *tsvd.fit(x.view());
    });
    EXPECT_EQ(one, eight);
    EXPECT_EQ(tone, teight);
  }
}

// With a clear gap after the kept axes, the randomized branch finds the exact
// branch's axes (up to sign), variances and ratios; its total variance is the sum
// of the column variances, which the exact branch reaches through the singular
// values. A transposed view of the same data gives the same bits.
TEST(PcaTest, RandomizedBranchAgreesWithTheExactOne) {
  constexpr std::size_t n = 600, d = 90, k = 6;
  Matrix x = gaussian_rows(n, d, 31);
  const Matrix scores = gaussian_rows(n, k, 32), loadings = gaussian_rows(k, d, 33);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < d; ++j) {
      double signal = 5.0 + 0.5 * static_cast<double>(j);  // an offset the centring must remove
      for (std::size_t a = 0; a < k; ++a) signal += 10.0 * static_cast<double>(k - a) * scores(i, a) * loadings(a, j);
      x(i, j) = 0.01 * x(i, j) + signal;
    }
  PCA randomized;
  randomized.n_components = k;
  randomized.random_state = 9;
  randomized.svd_solver = SvdSolver::Randomized;
  PCA exact = randomized;
  exact.svd_solver = SvdSolver::Full;
  const FittedPCA r = *randomized.fit(x.view()), e = *exact.fit(x.view());
  ASSERT_EQ(r.components.rows, k);
  EXPECT_EQ(r.mean, e.mean);
  for (std::size_t a = 0; a < k; ++a) {
    EXPECT_NEAR(r.explained_variance[a], e.explained_variance[a], 1e-9 * e.explained_variance[0]) << a;
    EXPECT_NEAR(r.explained_variance_ratio[a], e.explained_variance_ratio[a], 1e-9) << a;
    double dot = 0.0;
    for (std::size_t j = 0; j < d; ++j) dot += r.components(a, j) * e.components(a, j);
    EXPECT_NEAR(std::abs(dot), 1.0, 1e-9) << a;
  }

  Matrix t(d, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < d; ++j) t(j, i) = x(i, j);
  EXPECT_EQ(*randomized.fit(t.view().transposed()), r);
}

// ---- truncated SVD -----------------------------------------------------------------

TEST(PcaTest, ExactFitMatchesTheGeneralSvdOnEveryShape) {
  // Tall enough for blocked QR on the pool, tall but below it, square-ish (no
  // QR) and wide: singular values and right vectors as the general SVD's (up to
  // each row's sign), the same bits at 1 and 8 threads.
  for (const auto& [n, d] : std::vector<std::pair<std::size_t, std::size_t>>{{3000, 40}, {300, 7}, {12, 9}, {5, 11}}) {
    Matrix x = gaussian_rows(n, d, 60 + n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < d; ++j) x(i, j) = x(i, j) * (1.0 + static_cast<double>(j)) + 5.0;
    PCA pca;
    pca.n_components = std::min(n, d) - 1;
    pca.svd_solver = SvdSolver::Full;
    FittedPCA one, eight;
    parallel::run_with_threads(1, [&] { one = *pca.fit(x.view()); });
    parallel::run_with_threads(8, [&] { eight = *pca.fit(x.view()); });
    EXPECT_EQ(one, eight) << n << "x" << d;
    Matrix c = x;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < d; ++j) c(i, j) -= one.mean[j];
    const Svd reference = svd(c.view());
    double total = 0.0;
    for (double s : reference.s) total += s * s;
    for (std::size_t a = 0; a < one.components.rows; ++a) {
      const double variance = reference.s[a] * reference.s[a] / static_cast<double>(n - 1);
      EXPECT_NEAR(one.explained_variance[a], variance, 1e-11 * variance) << n << "x" << d << " axis " << a;
      EXPECT_NEAR(one.explained_variance_ratio[a], variance / (total / static_cast<double>(n - 1)), 1e-12);
      double dot = 0.0;
      for (std::size_t j = 0; j < d; ++j) dot += one.components(a, j) * reference.vt(a, j);
      EXPECT_NEAR(std::abs(dot), 1.0, 1e-10) << n << "x" << d << " axis " << a;
    }
  }
}

TEST(TruncatedSvdTest, RefusalsAndZeros) {
  TruncatedSVD t;
  t.n_components = 0;
  EXPECT_EQ(t.fit(Matrix(3, 5, 1.0).view()).error().to_string(), "invalid parameter `n_components`: must be >= 1");
  t.n_components = 4;
  EXPECT_EQ(t.fit(Matrix(3, 10, 1.0).view()).error().to_string(),
            "invalid parameter `n_components`: must be <= min(n_samples, n_features) = 3, got 4");
  t.n_components = 2;
  t.random_state = 1;
  const auto zeros = *t.fit(Matrix(4, 3).view());
  EXPECT_EQ(zeros.explained_variance_ratio, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(zeros.explained_variance, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(zeros.transform(Matrix(2, 3).view())->data, std::vector<double>(4, 0.0));
  // One row: the divisor is 1.
  t.n_components = 1;
  const auto one = *t.fit(Matrix(1, 2, MatrixStorage{3, 4}).view());
  EXPECT_NEAR(one.explained_variance[0], 25.0, 1e-10);
}

TEST(TruncatedSvdTest, NonFiniteInputIsRefusedFirstAtEverySize) {
  // Small inputs are copied before they are checked: the first non-finite value
  // in row order still decides, ahead of the parameters, while finite values
  // whose squares overflow the total fit.
  TruncatedSVD t;
  t.random_state = 0;
  for (std::size_t rows : {6u, 20000u}) {
    Matrix x = gaussian_rows(rows, 20, 3);
    x(rows - 2, 3) = std::nan("");
    x(rows - 2, 1) = std::numeric_limits<double>::infinity();
    t.n_components = 0;
    EXPECT_EQ(t.fit(x.view()).error().to_string(),
              "invalid input: input contains Inf \xE2\x80\x94 scale or clip extreme values")
        << rows;
    t.n_components = 2;
    x(1, 7) = std::nan("");
    EXPECT_EQ(t.fit(x.view()).error().to_string(),
              "invalid input: input contains NaN \xE2\x80\x94 preprocess with imputation or removal")
        << rows;
    Matrix huge = gaussian_rows(rows, 20, 4);
    huge(0, 0) = 1e300;
    EXPECT_TRUE(t.fit(huge.view()).has_value()) << rows;
  }
}

TEST(TruncatedSvdTest, SignsFollowTheLeftVectorsAndOffsetDominates) {
  Matrix x = gaussian_rows(50, 6, 8);
  for (double& v : x.data) v += 100.0;
  TruncatedSVD t;
  t.random_state = 3;
  const auto model = *t.fit(x.view());
  EXPECT_GT(model.explained_variance_ratio[0], 0.95);
  // The left vector is X·v / s: its largest-magnitude entry is positive.
  const Matrix z = *model.transform(x.view());
  for (std::size_t j = 0; j < z.cols; ++j) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < z.rows; ++i)
      if (std::abs(z(i, j)) >= std::abs(z(best, j))) best = i;
    EXPECT_GT(z(best, j), 0.0);
  }
}

// A contiguous row-major input is read in place by the products with Xᵀ on the
// left, and small inputs take their total of squares in the pass that copies
// them; strided and column-major views of the same data are packed instead.
// Every layout gives the same bits, and the ratios divide by the squares summed
// in row order.
TEST(TruncatedSvdTest, EveryLayoutGivesTheSameBits) {
  struct Case {
    std::size_t n, d, k;
  };
  const std::vector<Case> cases = {{1000, 20, 2}, {300, 7, 6}, {40, 130, 5}, {20000, 20, 3}};
  for (const auto& [n, d, k] : cases) {
    SCOPED_TRACE(std::to_string(n) + "x" + std::to_string(d));
    const Matrix x = gaussian_rows(n, d, 70 + d);
    Matrix strided(n, d + 3), columns(d, n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < d; ++j) strided(i, j) = columns(j, i) = x(i, j);
    const MatrixView by_stride{strided.data.data(), n, d, static_cast<std::ptrdiff_t>(d + 3), 1};
    TruncatedSVD t;
    t.n_components = k;
    t.random_state = 4;
    const FittedTruncatedSVD model = *t.fit(x.view());
    EXPECT_EQ(*t.fit(by_stride), model);
    EXPECT_EQ(*t.fit(columns.view().transposed()), model);
    double total = 0.0;
    for (double v : x.data) total += v * v;
    const double denominator = static_cast<double>(n - 1);
    for (std::size_t a = 0; a < k; ++a)
      EXPECT_EQ(model.explained_variance_ratio[a], model.explained_variance[a] / (total / denominator)) << a;
  }
}

// ---- incremental PCA -----------------------------------------------------------------

TEST(IncrementalPcaTest, RefusalsAndKeptState) {
  IncrementalPCA ipca;
  EXPECT_EQ(ipca.fit(Matrix(1, 3).view()).error().to_string(),
            "invalid input: IncrementalPCA requires at least 2 samples");
  ipca.n_components = 4;
  EXPECT_EQ(ipca.fit(Matrix(5, 3).view()).error().to_string(),
            "invalid parameter `n_components`: must be <= n_features (3), got 4");
  ipca.n_components = 2;
  ipca.batch_size = 0;
  EXPECT_EQ(ipca.fit(Matrix(5, 3).view()).error().to_string(), "invalid parameter `batch_size`: must be >= 1");

  ipca.batch_size.reset();
  auto state = *ipca.fit(gaussian_rows(10, 3, 9).view());
  const FittedIncrementalPCA before = state;
  EXPECT_EQ(state.partial_fit(gaussian_rows(5, 4, 10).view()).error().to_string(),
            "dimension mismatch: expected 3 features, got 4 features");
  Matrix bad = gaussian_rows(5, 3, 11);
  bad(4, 2) = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(state.partial_fit(bad.view()));
  EXPECT_TRUE(state.partial_fit(Matrix(0, 3).view()));
  EXPECT_EQ(state, before);
}

TEST(IncrementalPcaTest, BatchesAgreeWithOneBatchWhenEveryAxisIsKept) {
  // With k = d the state loses nothing between batches: every batching gives the
  // one-batch variances, axes up to sign, and the same means and variances.
  const Matrix x = gaussian_rows(100, 4, 12);
  IncrementalPCA ipca;
  ipca.n_components = 4;
  const auto whole = *ipca.fit(x.view());
  for (std::uint64_t batch : {1u, 3u, 7u, 40u, 99u}) {
    ipca.batch_size = batch;
    const auto parts = *ipca.fit(x.view());
    EXPECT_EQ(parts.n_samples_seen, 100u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(parts.explained_variance[i], whole.explained_variance[i], 1e-9 * whole.explained_variance[0])
          << "batch " << batch;
      EXPECT_NEAR(parts.mean[i], whole.mean[i], 1e-12);
      EXPECT_NEAR(parts.var[i], whole.var[i], 1e-10);
      double dot = 0.0;
      for (std::size_t j = 0; j < 4; ++j) dot += parts.components(i, j) * whole.components(i, j);
      EXPECT_NEAR(std::abs(dot), 1.0, 1e-9);
    }
  }
}

TEST(IncrementalPcaTest, WhitenedOutputHasUnitVarianceAfterManyBatches) {
  const Matrix x = gaussian_rows(4000, 3, 13);
  IncrementalPCA ipca;
  ipca.n_components = 3;
  ipca.whiten = true;
  ipca.batch_size = 1000;
  const auto model = *ipca.fit(x.view());
  const Matrix z = *model.transform(x.view());
  for (std::size_t j = 0; j < 3; ++j) {
    double mean = 0.0, sq = 0.0;
    for (std::size_t i = 0; i < z.rows; ++i) mean += z(i, j);
    mean /= static_cast<double>(z.rows);
    for (std::size_t i = 0; i < z.rows; ++i) sq += (z(i, j) - mean) * (z(i, j) - mean);
    EXPECT_NEAR(sq / static_cast<double>(z.rows - 1), 1.0, 1e-9);
  }
}

TEST(IncrementalPcaTest, FewRowsPadTheVariances) {
  IncrementalPCA ipca;
  ipca.n_components = 3;
  ipca.whiten = true;
  const auto model = *ipca.fit(gaussian_rows(2, 5, 14).view());
  EXPECT_EQ(model.components.rows, 2u);
  EXPECT_EQ(model.singular_values.size(), 2u);
  ASSERT_EQ(model.explained_variance.size(), 3u);
  EXPECT_EQ(model.explained_variance[2], 0.0);
  EXPECT_EQ(model.transform(gaussian_rows(4, 5, 15).view())->cols, 2u);
}

}  // namespace
}  // namespace rudivir::ml
