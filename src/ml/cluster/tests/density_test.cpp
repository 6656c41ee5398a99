/*
 * Checks the two density-based clusterers, DBSCAN and OPTICS, on inputs small enough to work out
 * by hand and on random rows. The small cases fix which rows are core, who owns a border row, how
 * noise is marked and which setting is refused first. The random ones fit the same data with one
 * and with eight threads and demand equal results, since parallel work must not influence labels
 * or visiting order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ml/cluster/dbscan.h"
#include "ml/cluster/optics.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds one row per value with a single column, so the distance between two rows is just the
// absolute difference of their values.
Matrix column(const std::vector<double>& values) {
  return Matrix(values.size(), 1, MatrixStorage(values.begin(), values.end()));
}

// A row counts as its own neighbour: with `min_samples` 1 three isolated rows are three core rows
// and three clusters, while with 2 the same rows are noise, labelled -1.
TEST(DbscanTest, LabelsCoreRowsAndBorderOwnership) {
  struct Case {
    std::vector<double> x;
    double eps;
    std::uint64_t min_samples;
    std::vector<std::int64_t> labels;
    std::vector<std::uint64_t> core;
  } cases[] = {
      {{0, 10, 20}, 1, 1, {0, 1, 2}, {0, 1, 2}},
      {{0, 10, 20}, 1, 2, {-1, -1, -1}, {}},
      // distance exactly eps counts; a neighbourhood of exactly min_samples is core
      {{0, 1, 5}, 1, 2, {0, 0, -1}, {0, 1}},
  };
  for (const auto& c : cases) {
    DBSCAN d{c.eps, c.min_samples};
    const FittedDBSCAN f = *d.fit(column(c.x).view());
    EXPECT_EQ(f.labels, c.labels);
    EXPECT_EQ(f.core_sample_indices, c.core);
  }
  // Row 3 at the origin is a border row within eps of the cores 0 and 4: the
  // cluster discovered first keeps it.
  const Matrix two(7, 2, MatrixStorage{-1, 0, -1, 0.25, -1, -0.25, 0, 0, 1, 0, 1, 0.25, 1, -0.25});
  // Rows 0 and 4 each reach four rows: themselves, two at 0.25 and row 3 at exactly 1. Row 1 is
  // about 1.03 from row 3 and so counts only three, as does row 3 itself with 0, 3 and 4.
  const FittedDBSCAN f = *(DBSCAN{1.0, 4}).fit(two.view());
  EXPECT_EQ(f.labels, (std::vector<std::int64_t>{0, 0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(f.core_sample_indices, (std::vector<std::uint64_t>{0, 4}));
  EXPECT_EQ(f.n_clusters, 2u);
  // No rows is a valid input that gives zero clusters, not an error.
  EXPECT_EQ((DBSCAN{}).fit(Matrix(0, 2).view())->n_clusters, 0u);
}

TEST(DbscanTest, RefusesSettingsAfterTheFiniteCheck) {
  const Matrix x = column({0, 1});
  const double nan = std::nan("");
  EXPECT_EQ((DBSCAN{0.0, 5}).fit(x.view()).error().to_string(), "invalid parameter `eps`: must be > 0");
  // NaN compares false with everything, so a test for `eps <= 0` alone would let it through.
  EXPECT_EQ((DBSCAN{nan, 5}).fit(x.view()).error().to_string(), "invalid parameter `eps`: must be > 0");
  EXPECT_EQ((DBSCAN{1.0, 0}).fit(x.view()).error().to_string(), "invalid parameter `min_samples`: must be >= 1");
  // Both settings are bad here as well, yet the NaN in the data decides the error kind.
  EXPECT_EQ((DBSCAN{0.0, 0}).fit(column({nan}).view()).error().kind(), MlError::Kind::InvalidInput);
}

TEST(DbscanTest, SameLabelsAtOneAndEightThreads) {
  Matrix x(400, 3);
  ChaChaRng rng = seeded_rng(4);
  for (double& v : x.data) v = standard_normal(rng);
  FittedDBSCAN a, b;
  parallel::run_with_threads(1, [&] { a = *(DBSCAN{0.6, 4}).fit(x.view()); });
  parallel::run_with_threads(8, [&] { b = *(DBSCAN{0.6, 4}).fit(x.view()); });
  EXPECT_EQ(a.labels, b.labels);
  // Without this, two runs that found nothing but noise would also count as equal.
  EXPECT_GT(a.n_clusters, 0u);
}

TEST(OpticsTest, RefusesSettingsInOrder) {
  const Matrix x = column({0, 1});
  const double nan = std::nan("");
  // The first case has three bad settings and must name `min_samples`. The `xi` cases use an
  // infinite `max_eps`, which shows that infinity is an accepted value.
  struct Case {
    OPTICS config;
    const char* text;
  } cases[] = {
      {{0, 0.0, 0.0}, "invalid parameter `min_samples`: must be >= 1"},
      {{5, 0.0, 0.5}, "invalid parameter `max_eps`: must be > 0 or INFINITY"},
      {{5, -1.0, 0.5}, "invalid parameter `max_eps`: must be > 0 or INFINITY"},
      {{5, nan, 0.5}, "invalid parameter `max_eps`: must be > 0 or INFINITY"},
      {{5, kInf, 0.0}, "invalid parameter `xi`: must be in (0, 1)"},
      {{5, kInf, 1.0}, "invalid parameter `xi`: must be in (0, 1)"},
      {{5, kInf, nan}, "invalid parameter `xi`: must be in (0, 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.config.fit(x.view()).error().to_string(), c.text);
}

TEST(OpticsTest, SmallInputsAndTooLargeMinSamples) {
  EXPECT_TRUE(OPTICS{}.fit(Matrix(0, 1).view())->ordering.empty());
  const FittedOPTICS one = *OPTICS{}.fit(column({3}).view());
  EXPECT_EQ(one.labels, (std::vector<std::int64_t>{-1}));
  EXPECT_EQ(one.reachability, (std::vector<double>{kInf}));
  // Three rows cannot satisfy the default `min_samples` of 5. That is no error: core distances
  // stay infinite, rows are visited in input order and each ends up as noise.
  const FittedOPTICS three = *OPTICS{}.fit(column({0, 1, 2}).view());
  EXPECT_EQ(three.ordering, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(three.labels, (std::vector<std::int64_t>{-1, -1, -1}));
  EXPECT_EQ(three.core_distances, (std::vector<double>(3, kInf)));
}

TEST(OpticsTest, TwoGroupsCutByXiAndMinSamplesOneHasZeroCoreDistance) {
  const Matrix x = column({0, 0.1, 0.2, 0.3, 0.4, 10, 10.1, 10.2, 10.3, 10.4});
  const FittedOPTICS f = *OPTICS{3, kInf, 0.05}.fit(x.view());
  EXPECT_EQ(f.ordering[0], 0u);
  EXPECT_EQ(f.reachability[0], kInf);
  // With an unlimited `max_eps` every row after the first is reached from an earlier one, even
  // across the gap between 0.4 and 10.
  for (std::size_t k = 1; k < f.reachability.size(); ++k) EXPECT_TRUE(std::isfinite(f.reachability[k]));
  // The row itself is the first of the three samples, so the core distance of 0 is that to its
  // second neighbour, 0.2. With `min_samples` 1 it is the distance to itself, hence the zeros
  // below.
  EXPECT_NEAR(f.core_distances[0], 0.2, 1e-12);
  // Labels count from 0 and the last row belongs to the last cluster, so its label plus one is the
  // number of clusters.
  EXPECT_EQ(f.n_clusters, f.labels[9] + 1);

  const FittedOPTICS ones = *OPTICS{1, kInf, 0.05}.fit(x.view());
  EXPECT_EQ(ones.core_distances, std::vector<double>(10, 0.0));
}

TEST(OpticsTest, EvenSpacingFallsBackToTwiceTheMedian) {
  // Equal reachabilities have no steep pair; every finite one is below twice the
  // median, and the single infinite first entry stays noise.
  const Matrix x = column({0, 1, 2, 3, 4, 5});
  // With `min_samples` 2 each core distance is 1, and so is each finite reachability. The median
  // is 1 and the cut lies at 2, which puts rows 1 to 5 in one cluster.
  const FittedOPTICS f = *OPTICS{2, kInf, 0.05}.fit(x.view());
  EXPECT_EQ(f.labels, (std::vector<std::int64_t>{-1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(f.n_clusters, 1u);
}

TEST(OpticsTest, SameResultAtOneAndEightThreads) {
  Matrix x(300, 2);
  ChaChaRng rng = seeded_rng(8);
  for (double& v : x.data) v = standard_normal(rng);
  FittedOPTICS a, b;
  parallel::run_with_threads(1, [&] { a = *OPTICS{}.fit(x.view()); });
  parallel::run_with_threads(8, [&] { b = *OPTICS{}.fit(x.view()); });
  EXPECT_EQ(a.ordering, b.ordering);
  EXPECT_EQ(a.reachability, b.reachability);
  EXPECT_EQ(a.labels, b.labels);
}

}  // namespace
}  // namespace rudivir::ml
