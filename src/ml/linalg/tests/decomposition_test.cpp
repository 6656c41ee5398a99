#include "ml/linalg/decomposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/linalg/tests/test_matrices.h"

namespace rudivir::ml {
namespace {

using testing::expect_near;
using testing::identity;
using testing::product;
using testing::random_matrix;
using testing::transpose;

// U[:, :k]·diag(s)·Vt[:k, :] = A.
Matrix reconstruct(const Svd& svd, std::size_t m, std::size_t n) {
  Matrix out(m, n);
  for (std::size_t k = 0; k < svd.s.size(); ++k)
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < n; ++j) out(i, j) += svd.u(i, k) * svd.s[k] * svd.vt(k, j);
  return out;
}

TEST(SvdTest, FullDecompositionShapesOrderAndOrthogonality) {
  for (auto [m, n] : {std::pair<std::size_t, std::size_t>{3, 2}, {2, 3}, {5, 5}}) {
    const Matrix a = random_matrix(m, n, m * 10 + n);
    const Svd svd = svd_full(a.view());
    EXPECT_EQ(svd.u.rows, m);
    EXPECT_EQ(svd.u.cols, m);
    EXPECT_EQ(svd.vt.rows, n);
    EXPECT_EQ(svd.vt.cols, n);
    ASSERT_EQ(svd.s.size(), std::min(m, n));
    for (std::size_t i = 1; i < svd.s.size(); ++i) EXPECT_GE(svd.s[i - 1], svd.s[i]);
    expect_near(reconstruct(svd, m, n), a, 1e-12);
    expect_near(product(transpose(svd.u), svd.u), identity(m), 1e-12);
    expect_near(product(svd.vt, transpose(svd.vt)), identity(n), 1e-12);
  }
}

TEST(SvdTest, ThinDecompositionOnTallWideAndStridedInput) {
  // 40×6 takes the QR-first road, 6×40 the transposed one, 7×5 neither.
  for (auto [m, n] : {std::pair<std::size_t, std::size_t>{40, 6}, {6, 40}, {7, 5}}) {
    const Matrix a = random_matrix(m, n, m + 100 * n);
    const Svd svd = ml::svd(a.view());
    const std::size_t k = std::min(m, n);
    EXPECT_EQ(svd.u.rows, m);
    EXPECT_EQ(svd.u.cols, k);
    EXPECT_EQ(svd.vt.rows, k);
    EXPECT_EQ(svd.vt.cols, n);
    expect_near(reconstruct(svd, m, n), a, 1e-12);
    expect_near(product(transpose(svd.u), svd.u), identity(k), 1e-12);
    const Svd full = svd_full(a.view());
    for (std::size_t i = 0; i < k; ++i) EXPECT_NEAR(svd.s[i], full.s[i], 1e-12);
  }
  // A transposed view decomposes like its copy.
  const Matrix a = random_matrix(5, 9, 4);
  const Svd of_view = ml::svd(a.view().transposed());
  const Svd of_copy = ml::svd(transpose(a).view());
  EXPECT_EQ(of_view.s, of_copy.s);
}

TEST(SvdTest, NonFiniteInputGivesAllNaN) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    Matrix a = random_matrix(3, 2, 1);
    a(1, 1) = bad;
    for (const Svd& svd : {svd_full(a.view()), ml::svd(a.view())}) {
      for (double v : svd.u.data) EXPECT_TRUE(std::isnan(v));
      for (double v : svd.s) EXPECT_TRUE(std::isnan(v));
      for (double v : svd.vt.data) EXPECT_TRUE(std::isnan(v));
    }
  }
}

TEST(SvdTest, EmptyMatricesDecomposeWithoutValues) {
  const Svd full = svd_full(Matrix(0, 3).view());
  EXPECT_TRUE(full.s.empty());
  EXPECT_EQ(full.vt, identity(3));
  const Svd thin = ml::svd(Matrix(4, 0).view());
  EXPECT_TRUE(thin.s.empty());
  EXPECT_EQ(thin.u.rows, 4u);
  EXPECT_EQ(thin.u.cols, 0u);
  const Qr qr = qr_thin(Matrix(0, 2).view());
  EXPECT_EQ(qr.r.cols, 2u);
  EXPECT_EQ(qr.q.cols, 0u);
}

TEST(RandomizedSvdTest, ZeroComponentsFailsWithoutDrawing) {
  const Matrix a = random_matrix(10, 4, 2);
  ChaChaRng rng = seeded_rng(3);
  ChaChaRng untouched = seeded_rng(3);
  auto result = randomized_svd(a.view(), 0, 10, 2, rng);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "invalid parameter `n_components`: must be >= 1");
  EXPECT_EQ(rng.next_u64(), untouched.next_u64());
}

TEST(RandomizedSvdTest, RecoversALowRankMatrixAndCapsComponents) {
  // Rank 3, 60×20.
  const Matrix a = product(random_matrix(60, 3, 5), random_matrix(3, 20, 6));
  ChaChaRng rng = seeded_rng(7);
  auto result = randomized_svd(a.view(), 3, 5, 2, rng);
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_EQ(result->s.size(), 3u);
  EXPECT_EQ(result->u.rows, 60u);
  EXPECT_EQ(result->u.cols, 3u);
  EXPECT_EQ(result->vt.rows, 3u);
  EXPECT_EQ(result->vt.cols, 20u);
  const Svd exact = svd_full(a.view());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(result->s[i], exact.s[i], 1e-9 * exact.s[0]);
  expect_near(reconstruct(*result, 60, 20), a, 1e-9);

  ChaChaRng again = seeded_rng(7);
  auto many = randomized_svd(a.view(), 50, 10, 1, again);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->s.size(), 20u);
  EXPECT_EQ(many->u.cols, 20u);
  EXPECT_EQ(many->vt.rows, 20u);
}

TEST(RandomizedSvdTest, SketchesWiderThanOnePanelRecoverTheSpectrum) {
  // Rank 70 and k 60 + 10: the sketch's QR runs two column panels.
  const Matrix a = product(random_matrix(400, 70, 13), random_matrix(70, 150, 14));
  ChaChaRng rng = seeded_rng(15);
  auto result = randomized_svd(a.view(), 60, 10, 2, rng);
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_EQ(result->s.size(), 60u);
  const Svd exact = svd_full(a.view());
  for (std::size_t i = 0; i < 60; ++i) EXPECT_NEAR(result->s[i], exact.s[i], 1e-9 * exact.s[0]) << i;
  expect_near(product(transpose(result->u), result->u), identity(60), 1e-12);
  expect_near(product(result->vt, transpose(result->vt)), identity(60), 1e-12);
}

TEST(RandomizedSvdTest, SameSeedSameResult) {
  const Matrix a = random_matrix(30, 12, 8);
  ChaChaRng r1 = seeded_rng(11);
  ChaChaRng r2 = seeded_rng(11);
  auto first = randomized_svd(a.view(), 4, 4, 3, r1);
  auto second = randomized_svd(a.view(), 4, 4, 3, r2);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->u, second->u);
  EXPECT_EQ(first->s, second->s);
}

TEST(SvdFlipTest, TheLargestMagnitudeEntryDecides) {
  struct Case {
    MatrixStorage column;
    bool negated;
  };
  const std::vector<Case> cases = {
      {{-3, 1, 3}, false},  // a tie: the last row (3) decides
      {{3, 1, -3}, true},
      {{1, -3}, true},
      {{0, 0}, false},
  };
  for (const Case& c : cases) {
    Matrix u(c.column.size(), 1, c.column);
    Matrix vt(1, 2, MatrixStorage{1, -2});
    svd_flip(u, vt);
    for (std::size_t i = 0; i < c.column.size(); ++i) EXPECT_EQ(u(i, 0), c.negated ? -c.column[i] : c.column[i]);
    EXPECT_EQ(vt(0, 0), c.negated ? -1 : 1);
  }
  // A U wider than Vt is tall flips its extra columns alone.
  Matrix u(1, 2, MatrixStorage{-1, -2});
  Matrix vt(1, 1, MatrixStorage{5});
  svd_flip(u, vt);
  EXPECT_EQ(u, Matrix(1, 2, MatrixStorage{1, 2}));
  EXPECT_EQ(vt(0, 0), -5);
}

// Q (m×k) with orthonormal columns, R (k×n) upper triangular, Q·R = A.
void expect_thin_qr(const Qr& qr, const Matrix& a, double tolerance) {
  const std::size_t m = a.rows, n = a.cols, k = std::min(m, n);
  ASSERT_EQ(qr.q.rows, m);
  ASSERT_EQ(qr.q.cols, k);
  ASSERT_EQ(qr.r.rows, k);
  ASSERT_EQ(qr.r.cols, n);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < i; ++j) ASSERT_EQ(qr.r(i, j), 0.0);
  expect_near(product(qr.q, qr.r), a, tolerance);
  expect_near(product(transpose(qr.q), qr.q), identity(k), 1e-12);
}

TEST(QrTest, ThinFactorsReproduceTheMatrix) {
  // Tall matrices are factored in panels of at most 64 columns, halved down to
  // leaves of at most 16, and Q is formed from each panel's block reflector:
  // 1000×20 and 333×37 split into leaves (the latter unevenly), 64×64 is one full
  // square panel, 300×150 and 130×129 run three panels (the last narrower), 65×1
  // is a single reflector.
  for (auto [m, n] : {std::pair<std::size_t, std::size_t>{8, 3}, {3, 8}, {4, 4}, {1000, 20}, {333, 37}, {64, 64},
                      {300, 150}, {130, 129}, {65, 1}}) {
    SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(n));
    const Matrix a = random_matrix(m, n, m * n);
    expect_thin_qr(qr_thin(a.view()), a, 1e-12);
  }
}

TEST(QrTest, RankDeficientColumnsKeepQOrthonormal) {
  // Columns 2 and 5 repeat column 0 and column 3 is zero: reflectors of zero
  // length in the middle of a panel must still leave Q's columns orthonormal.
  Matrix a = random_matrix(200, 40, 17);
  for (std::size_t i = 0; i < a.rows; ++i) {
    a(i, 2) = a(i, 0);
    a(i, 5) = a(i, 0);
    a(i, 3) = 0.0;
  }
  expect_thin_qr(qr_thin(a.view()), a, 1e-12);
}

TEST(QrTest, LargeMatricesFactorWithTheSameBitsAtAnyThreadCount) {
  // 9000 rows split into two row blocks of at least 4096 rows; 700×260 has too
  // few rows for that, and a build that splits its products factors it by column
  // panels instead (four of 64 columns and a narrower last one).
  for (const auto& [m, n] : {std::pair<std::size_t, std::size_t>{9000, 5}, {700, 260}}) {
    SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(n));
    const Matrix a = random_matrix(m, n, 77);
    Qr one, eight;
    Svd svd_one, svd_eight;
    parallel::run_with_threads(1, [&] {
      one = qr_thin(a.view());
      svd_one = ml::svd(a.view());
    });
    parallel::run_with_threads(8, [&] {
      eight = qr_thin(a.view());
      svd_eight = ml::svd(a.view());
    });
    EXPECT_EQ(one.q, eight.q);
    EXPECT_EQ(one.r, eight.r);
    EXPECT_EQ(svd_one.u, svd_eight.u);
    EXPECT_EQ(svd_one.vt, svd_eight.vt);
    expect_thin_qr(one, a, 1e-11);
    expect_near(reconstruct(svd_one, m, n), a, 1e-11);
    expect_near(product(transpose(svd_one.u), svd_one.u), identity(n), 1e-12);
    const Svd full = svd_full(a.view());
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(svd_one.s[i], full.s[i], 1e-10);
  }
}

TEST(RandomizedSvdTest, TallMatricesGiveTheSameBitsAtAnyThreadCount) {
  // A rank-3 20000×30 matrix: its products are large enough to be split by rows.
  const Matrix a = product(random_matrix(20000, 3, 81), random_matrix(3, 30, 82));
  Svd one, eight;
  parallel::run_with_threads(1, [&] {
    ChaChaRng rng = seeded_rng(5);
    one = randomized_svd(a.view(), 3, 10, 4, rng).value();
  });
  parallel::run_with_threads(8, [&] {
    ChaChaRng rng = seeded_rng(5);
    eight = randomized_svd(a.view(), 3, 10, 4, rng).value();
  });
  EXPECT_EQ(one.u, eight.u);
  EXPECT_EQ(one.s, eight.s);
  EXPECT_EQ(one.vt, eight.vt);
  expect_near(reconstruct(one, 20000, 30), a, 1e-9);
}

TEST(CholeskyTest, LargeMatricesFactorByPanelsWithTheSameBitsAtAnyThreadCount) {
  // 389 rows: three full panels of 128 and a last one of 5, so the panel solves
  // and the tile updates run on ragged edges too. The upper triangle holds NaN,
  // which must never be read.
  for (const std::size_t n : {std::size_t{389}, std::size_t{1000}}) {
    SCOPED_TRACE(n);
    const Matrix g = random_matrix(n, n, 91);
    Matrix a = product(g, transpose(g));
    for (std::size_t i = 0; i < n; ++i) a(i, i) += static_cast<double>(n);
    Matrix lower_only = a;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) lower_only(i, j) = std::numeric_limits<double>::quiet_NaN();
    Matrix one, eight;
    parallel::run_with_threads(1, [&] { one = cholesky(lower_only.view()).value(); });
    parallel::run_with_threads(8, [&] { eight = cholesky(lower_only.view()).value(); });
    EXPECT_EQ(one, eight);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) ASSERT_EQ(one(i, j), 0.0);
    expect_near(product(one, transpose(one)), a, 1e-9 * static_cast<double>(n));
  }
}

TEST(CholeskyTest, APivotThatFailsInALaterPanelIsReported) {
  // Positive definite except for its last row: the failure shows only in the
  // last diagonal block, after three panels have been factored and applied.
  const std::size_t n = 400;
  Matrix a(n, n);
  for (std::size_t i = 0; i < n; ++i) a(i, i) = 2.0;
  for (const double bad : {-1.0, 0.0, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()}) {
    a(n - 1, n - 1) = bad;
    const auto l = cholesky(a.view());
    ASSERT_FALSE(l) << bad;
    EXPECT_EQ(l.error().to_string(), "linear algebra error: Cholesky decomposition failed — matrix is not positive definite");
  }
}

TEST(DeterminantTest, PivotingSingularAndNonSquare) {
  const Matrix swap(2, 2, MatrixStorage{0, 1, 1, 0});
  const Matrix singular(2, 2, MatrixStorage{1, 2, 2, 4});
  const Matrix wide(2, 3, MatrixStorage{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(det(swap.view()).value(), -1.0);
  EXPECT_EQ(det(singular.view()).value(), 0.0);
  EXPECT_EQ(det(Matrix().view()).value(), 1.0);
  auto refused = det(wide.view());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid input: determinant requires a square matrix");

  const double inf = std::numeric_limits<double>::infinity();
  const SignLogDet negative = slogdet(Matrix(1, 1, MatrixStorage{-2}).view());
  EXPECT_EQ(negative.sign, -1.0);
  EXPECT_DOUBLE_EQ(negative.logdet, std::log(2.0));
  for (const Matrix* m : {&singular, &wide}) {
    const SignLogDet zero = slogdet(m->view());
    EXPECT_EQ(zero.sign, 0.0);
    EXPECT_EQ(zero.logdet, -inf);
  }
  const SignLogDet swapped = slogdet(swap.view());
  EXPECT_EQ(swapped.sign, -1.0);
  EXPECT_EQ(swapped.logdet, 0.0);
}

TEST(DeterminantTest, SlogdetKeepsDeterminantsBeyondTheDoubleRange) {
  // det = 10^400 overflows; its log does not.
  Matrix big(400, 400);
  for (std::size_t i = 0; i < 400; ++i) big(i, i) = i % 2 == 0 ? 10.0 : -10.0;
  const SignLogDet result = slogdet(big.view());
  EXPECT_EQ(result.sign, 1.0);
  EXPECT_NEAR(result.logdet, 400 * std::log(10.0), 1e-9);
  Matrix tiny(200, 200);
  for (std::size_t i = 0; i < 200; ++i) tiny(i, i) = 1e-5;
  const SignLogDet small = slogdet(tiny.view());
  EXPECT_EQ(small.sign, 1.0);
  EXPECT_NEAR(small.logdet, 200 * std::log(1e-5), 1e-9);

  Matrix with_nan(2, 2, MatrixStorage{1, 2, 3, std::numeric_limits<double>::quiet_NaN()});
  EXPECT_TRUE(std::isnan(slogdet(with_nan.view()).logdet));
}

}  // namespace
}  // namespace rudivir::ml
