/*
 * Checks the two k-means fits through what they return: error texts for refused input, the exact
 * models of degenerate inputs, and bit-equal results across thread counts and repeated runs. Each
 * test sets the public fields of a KMeans or MiniBatchKMeans, fits a matrix view and reads the
 * FittedKMeans, whose predict is in places checked against the labels stored by the fit. A fixed
 * random_state keeps compared fits on the same draws. Cluster numbers are arbitrary, so tests on
 * blobs compare rows by their position in the data.
 */
#include "ml/cluster/kmeans.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ml/cluster/mini_batch_kmeans.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

// Rows of group c fill c * per up to (c + 1) * per - 1, and callers rely on that layout to know
// which rows belong together. The nearest two centres are about 14.1 apart against unit noise, so
// the groups stay well separated. Draws are taken row by row from one generator, so a seed fixes
// the whole matrix.
Matrix blobs(std::size_t per, std::uint64_t seed) {
  const double centres[3][2] = {{0, 0}, {10, 10}, {-10, 10}};
  Matrix x(3 * per, 2);
  ChaChaRng rng = seeded_rng(seed);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < per; ++i)
      for (std::size_t j = 0; j < 2; ++j) x(c * per + i, j) = centres[c][j] + standard_normal(rng);
  return x;
}

TEST(KMeansTest, RefusesBadClusterCountsAndNoStarts) {
  // Five rows make 5 the upper bound in the expected texts; 0 and 8 fall on either side of the
  // range.
  const Matrix x(5, 1, MatrixStorage{0, 1, 2, 3, 4});
  struct Case {
    std::uint64_t k, n_init;
    std::string text;
  } cases[] = {
      {0, 10, "invalid parameter `n_clusters`: must be in [1, 5], got 0"},
      {8, 10, "invalid parameter `n_clusters`: must be in [1, 5], got 8"},
      {2, 0, "invalid input: KMeans failed to produce any result"},
  };
  for (const auto& c : cases) {
    KMeans km;
    km.n_clusters = c.k;
    km.n_init = c.n_init;
    auto fitted = km.fit(x.view());
    // Stops the test here on an unexpected success, because error() is read next.
    ASSERT_FALSE(fitted) << c.text;
    EXPECT_EQ(fitted.error().to_string(), c.text);
    MiniBatchKMeans mb;
    mb.n_clusters = c.k;
    mb.n_init = c.n_init;
    auto mfit = mb.fit(x.view());
    ASSERT_FALSE(mfit);
    // The cluster-count text is the same for both estimators; only the no-starts text carries the
    // estimator's name.
    EXPECT_EQ(mfit.error().to_string(), c.n_init == 0
                                            ? "invalid input: MiniBatchKMeans failed to produce any result"
                                            : c.text);
  }
  const Matrix bad(2, 1, MatrixStorage{0, std::nan("")});
  EXPECT_EQ(KMeans{}.fit(bad.view()).error().kind(), MlError::Kind::InvalidInput);
  EXPECT_FALSE(KMeans{}.fit(Matrix(0, 2).view()));
}

TEST(KMeansTest, SeparatedBlobsGiveALloydFixedPointAndSameBitsAtAnyThreadCount) {
  const Matrix x = blobs(40, 3);
  KMeans km;
  km.n_clusters = 3;
  km.random_state = 42;
  FittedKMeans one, eight;
  parallel::run_with_threads(1, [&] { one = *km.fit(x.view()); });
  parallel::run_with_threads(8, [&] { eight = *km.fit(x.view()); });
  // Exact equality on purpose: sums grouped differently by thread count would round differently
  // and fail here.
  EXPECT_EQ(one.cluster_centers, eight.cluster_centers);
  EXPECT_EQ(one.labels, eight.labels);
  EXPECT_EQ(one.inertia, eight.inertia);
  EXPECT_EQ(one.n_iter, eight.n_iter);
  // Each blob is one cluster, and its centre is the blob's mean.
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 1; i < 40; ++i) EXPECT_EQ(one.labels[c * 40 + i], one.labels[c * 40]);
  for (std::size_t c = 0; c < 3; ++c) {
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < 40; ++i) {
      mx += x(c * 40 + i, 0);
      my += x(c * 40 + i, 1);
    }
    // The label of the blob's first row tells which centre row to compare with this blob's mean.
    const auto l = one.labels[c * 40];
    EXPECT_NEAR(one.cluster_centers(l, 0), mx / 40, 1e-12);
    EXPECT_NEAR(one.cluster_centers(l, 1), my / 40, 1e-12);
  }
  EXPECT_EQ(*one.predict(x.view()), one.labels);
}

TEST(KMeansTest, ZeroIterationsAndIdenticalRowsAndEmptiedCentres) {
  const Matrix same(4, 2, MatrixStorage{3, 4, 3, 4, 3, 4, 3, 4});
  KMeans km;
  km.n_clusters = 3;
  km.random_state = 1;
  auto f = *km.fit(same.view());
  EXPECT_EQ(f.labels, (std::vector<std::uint64_t>(4, 0)));
  EXPECT_EQ(f.inertia, 0.0);
  // All four rows tie between equal centres and go to index 0, which keeps (3, 4); the two centres
  // left without rows come out as zeros.
  EXPECT_EQ(f.cluster_centers, Matrix(3, 2, MatrixStorage{3, 4, 0, 0, 0, 0}));

  const Matrix x(3, 1, MatrixStorage{0, 1, 10});
  km.max_iter = 0;
  km.n_clusters = 2;
  f = *km.fit(x.view());
  EXPECT_EQ(f.n_iter, 0u);
  EXPECT_EQ(f.labels, (std::vector<std::uint64_t>(3, 0)));
  // The centre is a drawn seed, so it is read back from the model. With no iterations every row
  // counts against centre 0, although there are two: a centre at 1 would give 1 + 0 + 81 = 82.
  const double c0 = f.cluster_centers(0, 0);
  EXPECT_EQ(f.inertia, (0 - c0) * (0 - c0) + (1 - c0) * (1 - c0) + (10 - c0) * (10 - c0));
}

TEST(KMeansTest, PredictTiesToLowerIndexAndRefusesOtherWidths) {
  FittedKMeans model;
  // Setting the centres alone is enough for predict.
  model.cluster_centers = Matrix(2, 2, MatrixStorage{0, 0, 2, 0});
  // The first row is at distance 1 from both centres and takes index 0; the second has squared
  // distances 2.25 and 0.25 and takes index 1.
  const Matrix x(2, 2, MatrixStorage{1, 0, 1.5, 0});
  EXPECT_EQ(*model.predict(x.view()), (std::vector<std::uint64_t>{0, 1}));
  const Matrix wide(1, 3);
  EXPECT_EQ(model.predict(wide.view()).error().to_string(),
            "dimension mismatch: expected 2 features, got 3 features");
}

TEST(MiniBatchKMeansTest, RepeatableAndLabelsArePredictOfTheFinalCentres) {
  const Matrix x = blobs(50, 9);
  MiniBatchKMeans mb;
  mb.n_clusters = 3;
  mb.batch_size = 20;
  mb.random_state = 5;
  const FittedKMeans a = *mb.fit(x.view());
  const FittedKMeans b = *mb.fit(x.view());
  EXPECT_EQ(a.cluster_centers, b.cluster_centers);
  EXPECT_EQ(a.labels, b.labels);
  EXPECT_EQ(a.n_iter, b.n_iter);
  EXPECT_EQ(*a.predict(x.view()), a.labels);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 1; i < 50; ++i) EXPECT_EQ(a.labels[c * 50 + i], a.labels[c * 50]);

  // No iterations: the centres are the k-means++ seeds, the same as k-means'.
  mb.max_iter = 0;
  // A single start leaves no choice between starts, so the comparison below concerns the seeding
  // alone.
  mb.n_init = 1;
  KMeans km;
  km.n_clusters = 3;
  km.max_iter = 0;
  km.n_init = 1;
  // Both draw the start's seed as the master's first value.
  km.random_state = 5;
  const FittedKMeans m0 = *mb.fit(x.view());
  EXPECT_EQ(m0.n_iter, 0u);
  EXPECT_EQ(m0.cluster_centers, km.fit(x.view())->cluster_centers);
}

TEST(MiniBatchKMeansTest, StartsGiveTheSameModelAtOneAndEightThreads) {
  // More starts than one block of them, on separated groups and on a tied grid.
  Matrix grid(400, 3);
  ChaChaRng rng = seeded_rng(12);
  // Values 0 to 3 in three columns allow at most 64 distinct points for 400 rows, so duplicates
  // and equal distances are certain.
  for (double& v : grid.data) v = static_cast<double>(uniform_below(rng, 4));
  for (const Matrix& x : {blobs(200, 4), grid}) {
    for (std::uint64_t n_init : {1, 3, 19}) {
      MiniBatchKMeans mb;
      // More clusters than blobs, so some centres must share a blob and the partition is not
      // obvious.
      mb.n_clusters = 5;
      mb.batch_size = 30;
      mb.n_init = n_init;
      mb.random_state = 8;
      FittedKMeans one, eight;
      parallel::run_with_threads(1, [&] { one = *mb.fit(x.view()); });
      parallel::run_with_threads(8, [&] { eight = *mb.fit(x.view()); });
      EXPECT_EQ(one.cluster_centers, eight.cluster_centers) << n_init;
      EXPECT_EQ(one.labels, eight.labels) << n_init;
      EXPECT_EQ(one.inertia, eight.inertia) << n_init;
      EXPECT_EQ(one.n_iter, eight.n_iter) << n_init;
    }
  }
}

TEST(MiniBatchKMeansTest, OneCentreIsTheRunningMeanOfItsBatchRows) {
  // One cluster: every drawn row moves the single centre with η = 1 / count, so
  // after one iteration with tol < 0 the centre is the mean of the drawn rows.
  const Matrix x(4, 1, MatrixStorage{0, 1, 2, 7});
  MiniBatchKMeans mb;
  mb.n_clusters = 1;
  mb.batch_size = 10;  // more than n: exactly n draws
  mb.max_iter = 1;
  mb.n_init = 1;
  mb.random_state = 11;
  const FittedKMeans f = *mb.fit(x.view());
  // Draws 0, 1, 1, 7 would give a centre of 2.25, hence 9 here; the tolerance below absorbs the
  // rounding of the running updates.
  EXPECT_EQ(f.n_iter, 1u);
  // The centre is a mean of 4 rows drawn with replacement: a multiple of 1/4.
  const double c = f.cluster_centers(0, 0) * 4;
  EXPECT_NEAR(c, std::round(c), 1e-12);
  EXPECT_EQ(f.labels, (std::vector<std::uint64_t>(4, 0)));
}

}  // namespace
}  // namespace rudivir::ml
