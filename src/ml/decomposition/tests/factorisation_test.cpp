#include "ml/decomposition/dictionary_learning.h"
#include "ml/decomposition/nmf.h"
#include "ml/decomposition/sparse_coding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/decomposition/internal/dense.h"
#include "ml/decomposition/tests/test_data.h"

namespace rudivir::ml {
namespace {

using testing::gaussian_rows;

Matrix positive_rows(std::size_t n, std::size_t d, std::uint64_t seed) {
  Matrix x = gaussian_rows(n, d, seed);
  for (double& v : x.data) v = std::abs(v);
  return x;
}

TEST(NmfTest, Refusals) {
  NMF nmf;
  EXPECT_EQ(nmf.fit(Matrix(2, 2, MatrixStorage{1, -1, 0, 2}).view()).error().to_string(),
            "invalid input: negative values in NMF input \xE2\x80\x94 this is not supported");
  nmf.n_components = 0;
  EXPECT_EQ(nmf.fit(Matrix(3, 5, 1.0).view()).error().to_string(), "invalid parameter `n_components`: must be >= 1");
  nmf.n_components = 4;
  EXPECT_EQ(nmf.fit(Matrix(3, 5, 1.0).view()).error().to_string(),
            "invalid parameter `n_components`: must be <= min(n_samples, n_features) = 3, got 4");
  nmf.n_components = 3;
  EXPECT_TRUE(nmf.fit(Matrix(3, 5, MatrixStorage(15, -0.0)).view()));
}

TEST(NmfTest, StopsAndStarts) {
  NMF nmf;
  nmf.random_state = 4;
  const auto zero = *nmf.fit(Matrix(4, 3).view());
  EXPECT_EQ(zero.n_iter, 2u);
  EXPECT_EQ(zero.reconstruction_err, 0.0);
  nmf.max_iter = 0;
  const auto none = *nmf.fit(Matrix(4, 3).view());
  EXPECT_EQ(none.n_iter, 0u);
  EXPECT_EQ(none.reconstruction_err, std::numeric_limits<double>::infinity());
  EXPECT_EQ(none.w.data, std::vector<double>(8, 1e-10));
  nmf.max_iter = 1;
  nmf.tol = 1e9;
  EXPECT_EQ(nmf.fit(positive_rows(6, 4, 1).view())->n_iter, 1u);

  const Matrix x = positive_rows(30, 5, 2);
  nmf.max_iter = 300;
  nmf.tol = 1e-6;
  const auto a = *nmf.fit(x.view());
  const auto b = *nmf.fit(x.view());
  EXPECT_EQ(a.components, b.components);
  EXPECT_EQ(a.reconstruction_err, b.reconstruction_err);
  nmf.init = NmfInit::Nndsvd;
  const auto svd_start = *nmf.fit(x.view());
  EXPECT_LT(svd_start.reconstruction_err, 0.5 * std::sqrt([&] {
              double s = 0;
              for (double v : x.data) s += v * v;
              return s;
            }()));
  for (double v : svd_start.components.data) EXPECT_GE(v, 0.0);
  const Matrix w = *a.transform(x.view());
  for (double v : w.data) EXPECT_GE(v, 0.0);
  EXPECT_EQ(a.transform(Matrix(2, 5).view())->data, std::vector<double>(4, 0.0));
  EXPECT_EQ(a.transform(Matrix(2, 4).view()).error().to_string(),
            "dimension mismatch: expected 5 features, got 4 features");
  EXPECT_EQ(a.transform(Matrix(1, 5, -1.0).view()).error().to_string(),
            "invalid input: negative values in NMF transform input \xE2\x80\x94 this is not supported");
}

// The update rules written out entry by entry, in the order the fit applies them.
FittedNMF reference_nmf(const Matrix& x, Matrix w, Matrix h, std::uint64_t iterations) {
  const std::size_t n = x.rows, m = x.cols, k = w.cols;
  const double eps = 1e-15;
  FittedNMF out;
  for (std::uint64_t t = 0; t < iterations; ++t) {
    Matrix a(k, m), wtw(k, k);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < m; ++j) a(i, j) += w(r, i) * x(r, j);
        for (std::size_t j = 0; j < k; ++j) wtw(i, j) += w(r, i) * w(r, j);
      }
    Matrix hn = h;
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = 0; j < m; ++j) {
        double b = 0.0;
        for (std::size_t l = 0; l < k; ++l) b += wtw(i, l) * h(l, j);
        hn(i, j) = h(i, j) * (a(i, j) / (b + eps));
      }
    h = hn;
    double err = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      std::vector<double> wh(m, 0.0), next(k);
      for (std::size_t j = 0; j < m; ++j)
        for (std::size_t l = 0; l < k; ++l) wh[j] += w(r, l) * h(l, j);
      for (std::size_t i = 0; i < k; ++i) {
        double c = 0.0, d = 0.0;
        for (std::size_t j = 0; j < m; ++j) {
          c += x(r, j) * h(i, j);
          d += wh[j] * h(i, j);
        }
        next[i] = w(r, i) * (c / (d + eps));
      }
      for (std::size_t i = 0; i < k; ++i) w(r, i) = next[i];
      for (std::size_t j = 0; j < m; ++j) {
        double v = 0.0;
        for (std::size_t l = 0; l < k; ++l) v += w(r, l) * h(l, j);
        err += (x(r, j) - v) * (x(r, j) - v);
      }
    }
    out.reconstruction_err = std::sqrt(err);
  }
  out.components = h;
  out.w = w;
  return out;
}

TEST(NmfTest, UpdatesFollowTheRulesAtAnyThreadCount) {
  struct Case {
    std::size_t rows, cols;
    std::uint64_t components;
    std::vector<std::uint64_t> iterations;
  };
  // Several row stripes and a short last tile, narrow and wide (row blocks of 16
  // and of 8); stripes run on the caller alone, a few at a time, and one at a
  // time; more components than the loops compiled for a known count.
  for (const Case& c : {Case{2900, 7, 3, {1, 2, 25}}, Case{1000, 50, 5, {1, 4}}, Case{1300, 300, 8, {1, 3}},
                        Case{700, 30, 11, {1, 3}}, Case{300, 4, 2, {1, 3}}}) {
    const Matrix x = positive_rows(c.rows, c.cols, 11);
    NMF nmf;
    nmf.random_state = 5;
    nmf.n_components = c.components;
    nmf.tol = 0.0;
    nmf.max_iter = 0;
    const FittedNMF start = *nmf.fit(x.view());
    for (std::uint64_t iterations : c.iterations) {
      nmf.max_iter = iterations;
      FittedNMF one, eight;
      parallel::run_with_threads(1, [&] { one = *nmf.fit(x.view()); });
      parallel::run_with_threads(8, [&] { eight = *nmf.fit(x.view()); });
      EXPECT_EQ(one.components, eight.components);
      EXPECT_EQ(one.w, eight.w);
      EXPECT_EQ(one.reconstruction_err, eight.reconstruction_err);
      EXPECT_EQ(one.n_iter, iterations);
      const FittedNMF expected = reference_nmf(x, start.w, start.components, iterations);
      EXPECT_NEAR(one.reconstruction_err, expected.reconstruction_err, 1e-9 * expected.reconstruction_err);
      EXPECT_LT(testing::max_abs_difference(one.components, expected.components), 1e-9) << c.cols;
      EXPECT_LT(testing::max_abs_difference(one.w, expected.w), 1e-9) << c.cols;
    }
  }
}

TEST(NmfTest, TransformRowsKeepTheWholeProductsBits) {
  // The transform's updates as whole-matrix products, one product at a time:
  // its chunked updates must give the same bits, below one chunk, at a short
  // last chunk and at several, at any thread count.
  const FittedNMF model = [] {
    NMF nmf;
    nmf.random_state = 3;
    nmf.n_components = 4;
    nmf.max_iter = 20;
    return *nmf.fit(positive_rows(300, 9, 4).view());
  }();
  for (std::size_t rows : {1, 7, 511, 512, 700, 1030}) {
    const Matrix x = positive_rows(rows, 9, 6);
    double sum = 0.0;
    for (double v : x.data) sum += v;
    const double start = std::sqrt(sum / static_cast<double>(rows * 9)) / std::sqrt(4.0);
    Matrix want(rows, 4, start);
    const Matrix num = decomposition_internal::times_transposed(x.view(), model.components.view());
    for (int update = 0; update < 100; ++update) {
      const Matrix wh = decomposition_internal::times(want.view(), model.components.view());
      const Matrix den = decomposition_internal::times_transposed(wh.view(), model.components.view());
      for (std::size_t i = 0; i < want.data.size(); ++i) want.data[i] *= num.data[i] / (den.data[i] + 1e-15);
    }
    Matrix one, eight;
    parallel::run_with_threads(1, [&] { one = *model.transform(x.view()); });
    parallel::run_with_threads(8, [&] { eight = *model.transform(x.view()); });
    EXPECT_EQ(one.data, want.data) << rows;
    EXPECT_EQ(eight.data, want.data) << rows;
  }
}

TEST(NmfTest, TransformKeepsTheProductsBitsAtEveryShape) {
  // Blocks of rows updated together must follow the products' order of sums for
  // every row: the components that pair their terms (k mod 4 of 2 or 3), eight
  // components pairing W·H's terms (m mod 4 of 2 or 3), features below and above
  // eight, a chunk's last partial group of four rows, one chunk of more than 256
  // rows, chunks too small for the blocked products, features the products split
  // into several row blocks (50), and more components than the fused loop takes.
  for (std::size_t k : {2, 3, 5, 6, 7, 8, 9}) {
    for (std::size_t m : {3, 7, 10, 20, 23, 50}) {
      if (k > m) continue;
      NMF nmf;
      nmf.random_state = 5;
      nmf.n_components = k;
      nmf.max_iter = 15;
      const FittedNMF model = *nmf.fit(positive_rows(80, m, k).view());
      for (std::size_t rows : {2, 6, 257, 515}) {
        const Matrix x = positive_rows(rows, m, rows + m);
        double sum = 0.0;
        for (double v : x.data) sum += v;
        const double start =
            std::sqrt(sum / static_cast<double>(rows * m)) / std::sqrt(static_cast<double>(k));
        Matrix want(rows, k, start);
        const Matrix num = decomposition_internal::times_transposed(x.view(), model.components.view());
        for (int update = 0; update < 100; ++update) {
          const Matrix wh = decomposition_internal::times(want.view(), model.components.view());
          const Matrix den = decomposition_internal::times_transposed(wh.view(), model.components.view());
          for (std::size_t i = 0; i < want.data.size(); ++i) want.data[i] *= num.data[i] / (den.data[i] + 1e-15);
        }
        Matrix got;
        parallel::run_with_threads(4, [&] { got = *model.transform(x.view()); });
        EXPECT_EQ(got.data, want.data) << "k " << k << ", m " << m << ", rows " << rows;
      }
    }
  }
}

TEST(NmfTest, NndsvdStartWithOneComponent) {
  NMF nmf;
  nmf.init = NmfInit::Nndsvd;
  nmf.n_components = 1;
  nmf.max_iter = 0;
  const auto start = *nmf.fit(Matrix(2, 2, MatrixStorage{2, 0, 0, 0}).view());
  ASSERT_EQ(start.w.data.size(), 2u);
  EXPECT_NEAR(start.w.data[0], std::sqrt(2.0), 1e-12);
  EXPECT_EQ(start.w.data[1], 1e-10);
  EXPECT_NEAR(start.components.data[0], std::sqrt(2.0), 1e-12);
  EXPECT_EQ(start.components.data[1], 1e-10);
}

TEST(SparseCodingTest, LassoAndPursuitCases) {
  const Matrix atoms(2, 2, MatrixStorage{1, 0, 0, 1});
  // |correlation| <= alpha everywhere: all codes 0.
  EXPECT_EQ(sparse_encode_lasso(Matrix(1, 2, MatrixStorage{0.5, -0.5}).view(), atoms.view(), 0.5).data,
            (std::vector<double>{0, 0}));
  EXPECT_EQ(sparse_encode_lasso(Matrix(1, 2, MatrixStorage{3, -2}).view(), atoms.view(), 1.0).data,
            (std::vector<double>{2, -1}));
  // A zero atom keeps code 0.
  EXPECT_EQ(sparse_encode_lasso(Matrix(1, 2, 0.5).view(), Matrix(1, 2).view(), 1.0).data, (std::vector<double>{0}));
  // OMP: a sample equal to an atom takes that atom only; equal correlations pick the lower index.
  EXPECT_EQ(sparse_encode_omp(Matrix(1, 2, MatrixStorage{0, 1}).view(), atoms.view(), 2).data,
            (std::vector<double>{0, 1}));
  EXPECT_EQ(sparse_encode_omp(Matrix(1, 2, MatrixStorage{1, 1}).view(), atoms.view(), 1).data,
            (std::vector<double>{1, 0}));
  // Dependent atoms: the zero pivot gives 0, not an infinity.
  const Matrix twins(2, 2, MatrixStorage{1, 0, 1, 0});
  const Matrix codes = sparse_encode_omp(Matrix(1, 2, MatrixStorage{2, 0}).view(), twins.view(), 2);
  for (double v : codes.data) EXPECT_TRUE(std::isfinite(v));
}

// Cyclic coordinate descent on one row at a time, as the coder is defined.
Matrix lasso_row_by_row(const Matrix& x, const Matrix& atoms, double alpha) {
  const std::size_t n = x.rows, k = atoms.rows;
  // The atoms' Gram matrix as the coder forms it; the correlations are sums over
  // the features in order.
  const Matrix gram = decomposition_internal::times_transposed(atoms.view(), atoms.view());
  Matrix corr(n, k);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t l = 0; l < k; ++l)
      for (std::size_t t = 0; t < atoms.cols; ++t) corr(i, l) += x(i, t) * atoms(l, t);
  Matrix codes(n, k);
  for (std::size_t i = 0; i < n; ++i) {
    for (int sweep = 0; sweep < 100; ++sweep) {
      double delta = 0.0;
      for (std::size_t l = 0; l < k; ++l) {
        double rho = corr(i, l);
        for (std::size_t j = 0; j < k; ++j)
          if (j != l) rho -= gram(l, j) * codes(i, j);
        const double scale = std::max(gram(l, l), 1e-15), a = rho / scale, th = alpha / scale;
        const double updated = a > th ? a - th : (a < -th ? a + th : 0.0);
        delta = std::max(delta, std::abs(updated - codes(i, l)));
        codes(i, l) = updated;
      }
      if (delta < 1e-6) break;
    }
  }
  return codes;
}

TEST(SparseCodingTest, RowsCodedTogetherMatchEachRowAlone) {
  // Correlated atoms need many sweeps, and rows of very different scales stop at
  // different sweeps; 11 and 1 rows leave lanes of a four-row group empty, 700
  // rows are coded in chunks on the pool.
  Matrix atoms = gaussian_rows(4, 6, 40);
  for (std::size_t t = 0; t < 6; ++t) atoms(1, t) = 0.9 * atoms(0, t) + 0.1 * atoms(1, t);
  for (std::size_t rows : {1u, 11u, 70u, 700u}) {
    Matrix x = gaussian_rows(rows, 6, 41 + rows);
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t t = 0; t < 6; ++t) x(i, t) *= static_cast<double>(1 + (i % 5) * (i % 5));
    for (double alpha : {0.0, 0.3, 4.0}) {
      const Matrix expected = lasso_row_by_row(x, atoms, alpha);
      EXPECT_EQ(sparse_encode_lasso(x.view(), atoms.view(), alpha), expected) << rows << " " << alpha;
    }
  }
}

TEST(DictionaryLearningTest, RefusalsInOrder) {
  SparsePCA s;
  s.n_components = 0;
  EXPECT_EQ(s.fit(Matrix(3, 2).view()).error().to_string(), "invalid parameter `n_components`: must be >= 1");
  s.n_components = 3;
  EXPECT_EQ(s.fit(Matrix(3, 2).view()).error().to_string(),
            "invalid parameter `n_components`: must be <= n_features (2), got 3");
  s.n_components = 2;
  s.alpha = std::nan("");
  EXPECT_EQ(s.fit(Matrix(3, 2).view()).error().to_string(), "invalid parameter `alpha`: must not be NaN");
  s.alpha = 1.0;
  EXPECT_EQ(s.fit(Matrix(0, 2).view()).error().to_string(), "invalid input: X has 0 samples");
  DictionaryLearning d;
  d.alpha = std::nan("");
  EXPECT_EQ(d.fit(Matrix(3, 2).view()).error().to_string(), "invalid parameter `alpha`: must not be NaN");
}

TEST(DictionaryLearningTest, LoopCountsAndTransforms) {
  const Matrix x = gaussian_rows(40, 5, 30);
  SparsePCA s;
  s.random_state = 1;
  s.max_iter = 0;
  const auto start = *s.fit(x.view());
  EXPECT_EQ(start.n_iter, 0u);
  for (std::size_t i = 0; i < start.components.rows; ++i) {
    double sum = 0.0;
    for (double v : start.components.row(i)) sum += v * v;
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
  s.max_iter = 7;
  s.tol = 0.0;
  EXPECT_EQ(s.fit(x.view())->n_iter, 7u);
  s.max_iter = 1000;
  s.tol = 1e-8;
  s.alpha = 5.0;
  const auto model = *s.fit(x.view());
  EXPECT_GE(model.n_iter, 2u);
  EXPECT_EQ(model, *s.fit(x.view()));
  // Sparse PCA codes new rows with the penalty 1.0 whatever alpha was.
  Matrix centred = x;
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t j = 0; j < x.cols; ++j) centred(i, j) -= model.mean[j];
  EXPECT_EQ(*model.transform(x.view()), sparse_encode_lasso(centred.view(), model.components.view(), 1.0));
  EXPECT_EQ(model.transform(Matrix(1, 4).view()).error().to_string(),
            "dimension mismatch: expected 5 features, got 4 features");

  DictionaryLearning d;
  d.random_state = 1;
  d.alpha = 0.5;
  const auto dict = *d.fit(x.view());
  EXPECT_EQ(*dict.transform(x.view()), sparse_encode_lasso(centred.view(), dict.components.view(), 0.5));
  Matrix one, eight;
  parallel::run_with_threads(1, [&] { one = s.fit(x.view())->components; });
  parallel::run_with_threads(8, [&] { eight = s.fit(x.view())->components; });
  EXPECT_EQ(one, eight);
}

}  // namespace
}  // namespace rudivir::ml
