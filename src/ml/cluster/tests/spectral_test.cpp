#include "ml/cluster/spectral.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

TEST(SpectralTest, RefusesSettings) {
  const Matrix x(2, 1, std::vector<double>{0, 1});
  SpectralClustering s;
  EXPECT_EQ(s.fit(Matrix(0, 1).view()).error().to_string(), "invalid parameter `n_clusters`: must be in [1, 0], got 8");
  s.n_clusters = 2;
  for (double g : {0.0, -1.0, std::nan("")}) {
    s.gamma = g;
    EXPECT_EQ(s.fit(x.view()).error().to_string(), "invalid parameter `gamma`: must be > 0");
  }
}

TEST(SpectralTest, OneSampleAndUnderflowingAffinities) {
  SpectralClustering s;
  s.n_clusters = 1;
  s.random_state = 0;
  const auto one = *s.fit(Matrix(1, 1, std::vector<double>{3}).view());
  EXPECT_EQ(one.labels, (std::vector<std::uint64_t>{0}));
  // Far apart: L is the identity, the embedding the first columns of the identity.
  s.n_clusters = 2;
  const auto far = *s.fit(Matrix(3, 1, std::vector<double>{0, 1000, 2000}).view());
  EXPECT_EQ(far.embedding.data, (std::vector<double>{1, 0, 0, 1, 0, 0}));
  EXPECT_EQ(far.affinity.data, std::vector<double>(9, 0.0));
}

TEST(SpectralTest, ExactEigenpairsBeyondTheRotationCap) {
  // 40 samples need far more than 100 rotations: the eigenpairs must still satisfy
  // L·v = λ·v with orthonormal vectors.
  Matrix x(40, 2);
  ChaChaRng rng = seeded_rng(3);
  for (double& v : x.data) v = standard_normal(rng);
  Matrix l(40, 40);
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
      if (std::fabs(eig.vectors(i, c)) > largest) {
        largest = std::fabs(eig.vectors(i, c));
        at = eig.vectors(i, c);
      }
    }
    EXPECT_NEAR(norm, 1.0, 1e-12);
    EXPECT_GT(at, 0.0);
  }
  // A small matrix stays with the rotations.
  const Matrix small(2, 2, std::vector<double>{2, 1, 1, 2});
  const SymmetricEigen two = spectral_eigen(small);
  EXPECT_TRUE(two.jacobi_converged);
  EXPECT_NEAR(two.values[0], 3.0, 1e-15);
  EXPECT_NEAR(two.values[1], 1.0, 1e-15);
}

TEST(SpectralTest, SeparatesRingsOfBlobsAndIsThreadCountIndependent) {
  Matrix x(60, 2);
  ChaChaRng rng = seeded_rng(5);
  for (std::size_t i = 0; i < 60; ++i) {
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
  for (std::size_t i = 0; i < 60; ++i) EXPECT_EQ(a.labels[i], a.labels[(i / 20) * 20]);
  EXPECT_NE(a.labels[0], a.labels[20]);
  EXPECT_NE(a.labels[20], a.labels[40]);
  EXPECT_NE(a.labels[0], a.labels[40]);
  s.n_neighbors = 3;
  EXPECT_EQ(s.fit(x.view())->labels, a.labels);
}

}  // namespace
}  // namespace rudivir::ml
