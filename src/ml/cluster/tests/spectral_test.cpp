/*
 * Checks spectral clustering from the estimator's fit down to the eigensolvers under it.
 * Eigenpairs are judged by the residual of L·v = λ·v, by norm and by the sign of the largest
 * entry, not against stored vectors, because a repeated eigenvalue leaves its vectors free to
 * rotate among themselves. The smallest-eigenpairs tests feed groups() through laplacian() and
 * hold the partial solver against the direct one. Random data come from fixed seeds, and runs at
 * one and eight threads must compare equal.
 */
#include "ml/cluster/spectral.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ml/cluster/internal/krylov_eigen.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

TEST(SpectralTest, RefusesSettings) {
  const Matrix x(2, 1, MatrixStorage{0, 1});
  SpectralClustering s;
  // With no rows the range [1, 0] is empty, so even the default of 8 clusters is refused.
  EXPECT_EQ(s.fit(Matrix(0, 1).view()).error().to_string(), "invalid parameter `n_clusters`: must be in [1, 0], got 8");
  s.n_clusters = 2;
  // NaN fails every comparison, so it is refused only if the check asks for gamma > 0 rather than
  // rejecting gamma <= 0.
  for (double g : {0.0, -1.0, std::nan("")}) {
    s.gamma = g;
    EXPECT_EQ(s.fit(x.view()).error().to_string(), "invalid parameter `gamma`: must be > 0");
  }
}

TEST(SpectralTest, OneSampleAndUnderflowingAffinities) {
  SpectralClustering s;
  s.n_clusters = 1;
  s.random_state = 0;
  const auto one = *s.fit(Matrix(1, 1, MatrixStorage{3}).view());
  EXPECT_EQ(one.labels, (std::vector<std::uint64_t>{0}));
  // Far apart: L is the identity, the embedding the first columns of the identity.
  s.n_clusters = 2;
  const auto far = *s.fit(Matrix(3, 1, MatrixStorage{0, 1000, 2000}).view());
  // Row-major 3 x 2: the rows are (1, 0), (0, 1) and (0, 0). The comparison is exact, so no
  // rounding may creep in when every degree is zero.
  EXPECT_EQ(far.embedding.data, (std::vector<double>{1, 0, 0, 1, 0, 0}));
  // The diagonal is expected to be zero too: a sample has no affinity with itself.
  EXPECT_EQ(far.affinity.data, std::vector<double>(9, 0.0));
}

TEST(SpectralTest, ExactEigenpairsBeyondTheRotationCap) {
  // 40 samples need far more than 100 rotations: the eigenpairs must still satisfy
  // L·v = λ·v with orthonormal vectors.
  Matrix x(40, 2);
  ChaChaRng rng = seeded_rng(3);
  for (double& v : x.data) v = standard_normal(rng);
  Matrix l(40, 40);
  // The absolute difference makes l symmetric, which real eigenvalues and orthogonal eigenvectors
  // depend on.
  for (std::size_t i = 0; i < 40; ++i)
    for (std::size_t j = 0; j < 40; ++j) l(i, j) = i == j ? 1.0 : -std::exp(-std::fabs(x(i, 0) - x(j, 0)));
  const SymmetricEigen eig = spectral_eigen(l);
  EXPECT_FALSE(eig.jacobi_converged);
  for (std::size_t c = 0; c < 40; ++c) {
    double norm = 0.0, largest = 0.0, at = 0.0;
    for (std::size_t i = 0; i < 40; ++i) {
      double lv = 0.0;
      for (std::size_t j = 0; j < 40; ++j) lv += l(i, j) * eig.vectors(j, c);
      EXPECT_NEAR(lv, eig.values[c] * eig.vectors(i, c), 1e-9);
      norm += eig.vectors(i, c) * eig.vectors(i, c);
      // Strictly greater keeps the first of equal magnitudes. An eigenvector's sign is arbitrary,
      // so the solver has to fix it, here by making the entry of largest magnitude positive.
      if (std::fabs(eig.vectors(i, c)) > largest) {
        largest = std::fabs(eig.vectors(i, c));
        at = eig.vectors(i, c);
      }
    }
    EXPECT_NEAR(norm, 1.0, 1e-12);
    EXPECT_GT(at, 0.0);
  }
  // A small matrix stays with the rotations.
  const Matrix small(2, 2, MatrixStorage{2, 1, 1, 2});
  const SymmetricEigen two = spectral_eigen(small);
  EXPECT_TRUE(two.jacobi_converged);
  // The larger value is expected first here, so callers cannot take the values of spectral_eigen
  // to be ascending.
  EXPECT_NEAR(two.values[0], 3.0, 1e-15);
  EXPECT_NEAR(two.values[1], 1.0, 1e-15);
}

TEST(SpectralTest, RotationsRunWheneverTheyCanFinishWithinTheirCap) {
  // Disjoint coupled pairs of a 500 x 500 identity: each takes one rotation, so
  // 100 pairs finish at the cap, 101 do not, and neither do 201, which are too
  // many to reach at all. The eigenvalues are 1 -+ 0.25 per pair, 1 otherwise.
  for (std::size_t pairs : {100, 101, 201}) {
    Matrix l(500, 500);
    for (std::size_t i = 0; i < 500; ++i) l(i, i) = 1.0;
    // Pair b couples rows 2b and 2b + 1, so 201 pairs reach row 401 of 500 and never overlap. Both
    // mirrored entries are set to keep the matrix symmetric.
    for (std::size_t b = 0; b < pairs; ++b) l(2 * b, 2 * b + 1) = l(2 * b + 1, 2 * b) = 0.25;
    const SymmetricEigen eig = spectral_eigen(l);
    EXPECT_EQ(eig.jacobi_converged, pairs <= 100) << pairs;
    std::vector<double> values = eig.values;
    std::sort(values.begin(), values.end());
    for (std::size_t i = 0; i < 500; ++i) {
      // After sorting, the lowest `pairs` places hold 0.75 and the highest hold 1.25. For 101
      // pairs these are places 0 to 100 and 399 to 499, with ones between.
      const double expected = i < pairs ? 0.75 : i >= 500 - pairs ? 1.25 : 1.0;
      EXPECT_NEAR(values[i], expected, 1e-12) << pairs << " " << i;
    }
  }
}

TEST(SpectralTest, SeparatesRingsOfBlobsAndIsThreadCountIndependent) {
  Matrix x(60, 2);
  ChaChaRng rng = seeded_rng(5);
  for (std::size_t i = 0; i < 60; ++i) {
    // Integer division puts rows 0-19 at 0, 20-39 at 10 and 40-59 at 20, far apart next to a
    // spread of 0.3.
    const double base = static_cast<double>(i / 20) * 10.0;
    x(i, 0) = base + standard_normal(rng) * 0.3;
    x(i, 1) = standard_normal(rng) * 0.3;
  }
  SpectralClustering s;
  s.n_clusters = 3;
  s.random_state = 7;
  FittedSpectralClustering a, b;
  parallel::run_with_threads(1, [&] { a = *s.fit(x.view()); });
  parallel::run_with_threads(8, [&] { b = *s.fit(x.view()); });
  EXPECT_EQ(a.labels, b.labels);
  EXPECT_EQ(a.embedding, b.embedding);
  // Label numbers are arbitrary, so each row is compared with the first row of its blob: row 47
  // with row 40.
  for (std::size_t i = 0; i < 60; ++i) EXPECT_EQ(a.labels[i], a.labels[(i / 20) * 20]);
  EXPECT_NE(a.labels[0], a.labels[20]);
  EXPECT_NE(a.labels[20], a.labels[40]);
  EXPECT_NE(a.labels[0], a.labels[40]);
  s.n_neighbors = 3;
  // The numbering must match as well as the grouping, which relies on random_state still being 7.
  EXPECT_EQ(s.fit(x.view())->labels, a.labels);
}

}  // namespace
}  // namespace rudivir::ml

namespace rudivir::ml {
namespace {

// The normalised Laplacian of an RBF affinity over the rows of x.
Matrix laplacian(const Matrix& x, double gamma) {
  const std::size_t n = x.rows;
  Matrix a(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      // The diagonal stays zero, so a row's degree counts only its neighbours.
      if (i == j) continue;
      double s = 0.0;
      for (std::size_t c = 0; c < x.cols; ++c) s += (x(i, c) - x(j, c)) * (x(i, c) - x(j, c));
      a(i, j) = std::exp(-gamma * s);
    }
  std::vector<double> d(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) d[i] += a(i, j);
  // Every row needs a neighbour whose affinity does not underflow, or its degree is zero and the
  // division gives NaN. Two rows alone have a = d, so l is 1 on the diagonal and -1 off it, with
  // eigenvalues 0 and 2.
  Matrix l(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      l(i, j) = i == j ? 1.0 : -a(i, j) / std::sqrt(d[i]) / std::sqrt(d[j]);
  return l;
}

// Stacks `count` groups of `per` rows, group g filling rows g * per onwards and shifted by 1000 *
// g in column 0 only. With `identical` set, each group repeats one pattern, so the blocks of the
// Laplacian agree up to rounding.
Matrix groups(std::size_t per, std::size_t count, std::size_t p, double spread, std::uint64_t seed,
              bool identical) {
  Matrix x(per * count, p);
  ChaChaRng rng = seeded_rng(seed);
  Matrix one(per, p);
  // Drawn even when `identical` is false, so the other draws start after per * p values; skipping
  // this would change the data of those cases.
  for (double& v : one.data) v = spread * standard_normal(rng);
  for (std::size_t g = 0; g < count; ++g)
    for (std::size_t i = 0; i < per; ++i)
      for (std::size_t c = 0; c < p; ++c)
        x(g * per + i, c) = 1000.0 * static_cast<double>(g) * (c == 0) +
                            (identical ? one(i, c) : spread * standard_normal(rng));
  return x;
}

TEST(SmallestEigenpairsTest, MatchTheDirectSolverIncludingRepeatedValues) {
  // Groups 1000 apart have affinities that underflow to zero, so each group adds an eigenvalue 0.
  // Five groups with a count of 5 ask for all the zeros; three groups with a count of 4 cut
  // through the next repeated value.
  struct Case {
    const char* name;
    Matrix l;
    std::size_t count;
  } cases[] = {
      {"overlapping groups", laplacian(groups(60, 5, 3, 1.5, 1, false), 0.3), 5},
      // Three identical groups too far apart to touch: every eigenvalue is
      // threefold, the smallest (0) included.
      {"three identical components", laplacian(groups(70, 3, 2, 0.6, 2, true), 1.0), 4},
      {"one wanted pair", laplacian(groups(150, 2, 4, 1.0, 3, false), 0.2), 1},
      {"small matrix", laplacian(groups(6, 2, 2, 1.0, 4, false), 0.5), 3},
  };
  for (const Case& c : cases) {
    const std::size_t n = c.l.rows;
    const SymmetricEigen direct = cluster_internal::direct_eigenpairs(c.l);
    const SymmetricEigen few = cluster_internal::smallest_eigenpairs(c.l, c.count);
    // A wrong shape must stop the test here, since the loops below index by count and n.
    ASSERT_EQ(few.values.size(), c.count) << c.name;
    ASSERT_EQ(few.vectors.rows, n);
    ASSERT_EQ(few.vectors.cols, c.count);
    for (std::size_t j = 0; j < c.count; ++j) {
      EXPECT_NEAR(few.values[j], direct.values[j], 1e-9) << c.name << " " << j;
      double largest = 0.0, at = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        double lv = 0.0;
        for (std::size_t m = 0; m < n; ++m) lv += c.l(i, m) * few.vectors(m, j);
        EXPECT_NEAR(lv, few.values[j] * few.vectors(i, j), 1e-9) << c.name;
        if (std::fabs(few.vectors(i, j)) > largest) {
          largest = std::fabs(few.vectors(i, j));
          at = few.vectors(i, j);
        }
      }
      EXPECT_GT(at, 0.0) << c.name;
      // Running o up to j takes each pair of columns once, and o == j checks the unit length.
      // Orthogonality matters most for repeated eigenvalues, where a solver could return the same
      // direction twice.
      for (std::size_t o = 0; o <= j; ++o) {
        double dot = 0.0;
        for (std::size_t i = 0; i < n; ++i) dot += few.vectors(i, j) * few.vectors(i, o);
        EXPECT_NEAR(dot, o == j ? 1.0 : 0.0, 1e-9) << c.name;
      }
    }
  }
}

// Floating-point sums depend on their order, so equal results require work split in a way that
// does not follow the thread count.
TEST(SmallestEigenpairsTest, SameBitsAtOneAndEightThreads) {
  const Matrix l = laplacian(groups(80, 4, 3, 1.5, 5, false), 0.3);
  SymmetricEigen one, eight;
  parallel::run_with_threads(1, [&] { one = cluster_internal::smallest_eigenpairs(l, 4); });
  parallel::run_with_threads(8, [&] { eight = cluster_internal::smallest_eigenpairs(l, 4); });
  EXPECT_EQ(one.values, eight.values);
  EXPECT_EQ(one.vectors, eight.vectors);
}

}  // namespace
}  // namespace rudivir::ml
