#include "ml/cluster/hdbscan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

// Two tight groups of `per` rows around 0 and 100, and one far straggler.
Matrix two_blobs(std::size_t per) {
  Matrix x(2 * per + 1, 2);
  ChaChaRng rng = seeded_rng(21);
  for (std::size_t i = 0; i < 2 * per; ++i) {
    const double base = i < per ? 0.0 : 100.0;
    x(i, 0) = base + standard_normal(rng) * 0.5;
    x(i, 1) = base + standard_normal(rng) * 0.5;
  }
  x(2 * per, 0) = 50;
  x(2 * per, 1) = -400;
  return x;
}

TEST(HdbscanTest, RefusesSettingsInOrder) {
  const Matrix x(3, 1, MatrixStorage{0, 1, 2});
  struct Case {
    HDBSCAN config;
    const char* text;
  } cases[] = {
      {{std::nullopt, 1, 0.0}, "invalid parameter `min_cluster_size`: must be >= 2"},
      {{0, 5, 0.0}, "invalid parameter `min_samples`: must be >= 1"},
      {{std::nullopt, 5, -1.0}, "invalid parameter `cluster_selection_epsilon`: must be >= 0.0"},
      {{std::nullopt, 5, std::nan("")}, "invalid parameter `cluster_selection_epsilon`: must be >= 0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.config.fit(x.view()).error().to_string(), c.text);
}

TEST(HdbscanTest, FewerRowsThanAClusterIsAllNoise) {
  const Matrix x(3, 1, MatrixStorage{0, 1, 2});
  const FittedHDBSCAN f = *HDBSCAN{}.fit(x.view());
  EXPECT_EQ(f.labels, (std::vector<std::int64_t>(3, -1)));
  EXPECT_EQ(f.probabilities, (std::vector<double>(3, 0.0)));
  EXPECT_EQ(f.n_clusters, 0u);
}

TEST(HdbscanTest, TwoBlobsTwoLabelsAndStragglerIsNoise) {
  const Matrix x = two_blobs(20);
  FittedHDBSCAN one, eight;
  parallel::run_with_threads(1, [&] { one = *HDBSCAN{}.fit(x.view()); });
  parallel::run_with_threads(8, [&] { eight = *HDBSCAN{}.fit(x.view()); });
  EXPECT_EQ(one.labels, eight.labels);
  EXPECT_EQ(one.n_clusters, 2u);
  EXPECT_EQ(one.labels[40], -1);
  EXPECT_EQ(one.probabilities[40], 0.0);
  // Each blob carries one label, its rows that drift off before it ends too:
  // they leave the straggler's cluster, which is not selected, only after it split.
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(one.labels[i], one.labels[i / 20 * 20]) << "row " << i;
    EXPECT_EQ(one.probabilities[i], 1.0) << "row " << i;
  }
  EXPECT_NE(one.labels[0], -1);
  EXPECT_NE(one.labels[20], -1);
  EXPECT_NE(one.labels[0], one.labels[20]);
}

// Three groups of `per` rows spread by 0.3 around the given centres.
Matrix three_groups(std::size_t per, const double (&centres)[3][2], std::uint64_t seed) {
  Matrix x(3 * per, 2);
  ChaChaRng rng = seeded_rng(seed);
  for (std::size_t i = 0; i < 3 * per; ++i)
    for (std::size_t c = 0; c < 2; ++c) x(i, c) = centres[i / per][c] + 0.3 * standard_normal(rng);
  return x;
}

TEST(HdbscanTest, SeparatedGroupsComeOutWholeWithFewNoiseRows) {
  const double in_a_row[3][2] = {{0, 0}, {5, 0}, {10, 0}};
  const double wide[3][2] = {{0, 0}, {6, 6}, {-6, 6}};
  struct Case {
    std::size_t per;
    const double (*centres)[3][2];
    std::uint64_t min_cluster_size;
  } cases[] = {{50, &in_a_row, 5}, {50, &wide, 5}, {50, &in_a_row, 12}, {20, &wide, 5}, {20, &in_a_row, 5}};
  for (const Case& c : cases) {
    for (std::uint64_t seed : {3, 4}) {
      const Matrix x = three_groups(c.per, *c.centres, seed);
      const FittedHDBSCAN f = *HDBSCAN{std::nullopt, c.min_cluster_size, 0.0}.fit(x.view());
      const std::string where = std::to_string(c.per) + " rows, min_cluster_size " +
                                std::to_string(c.min_cluster_size) + ", seed " + std::to_string(seed);
      EXPECT_EQ(f.n_clusters, 3u) << where;
      // A group's labelled rows share a label no other group has.
      std::int64_t group_label[3] = {-1, -1, -1};
      std::size_t noise = 0;
      for (std::size_t i = 0; i < x.rows; ++i) {
        const std::int64_t l = f.labels[i];
        EXPECT_EQ(f.probabilities[i], l == -1 ? 0.0 : 1.0) << where;
        if (l == -1) {
          ++noise;
          continue;
        }
        std::int64_t& g = group_label[i / c.per];
        if (g == -1) g = l;
        EXPECT_EQ(l, g) << where << " row " << i;
      }
      EXPECT_NE(group_label[0], group_label[1]) << where;
      EXPECT_NE(group_label[1], group_label[2]) << where;
      EXPECT_NE(group_label[0], group_label[2]) << where;
      EXPECT_LE(noise, x.rows / 20) << where;
    }
  }
}

TEST(HdbscanTest, LargeSelectionEpsilonKeepsOnlyTheRoot) {
  // No split counts, so the root is the one cluster, and every row was in it.
  const Matrix x = two_blobs(20);
  const FittedHDBSCAN f = *HDBSCAN{std::nullopt, 5, 1e9}.fit(x.view());
  EXPECT_EQ(f.n_clusters, 1u);
  EXPECT_EQ(f.labels, std::vector<std::int64_t>(41, 0));
}

TEST(HdbscanTest, AbsentMinSamplesIsMinClusterSize) {
  const Matrix x = two_blobs(12);
  const HDBSCAN absent{std::nullopt, 4, 0.0}, given{4, 4, 0.0}, beyond{1000, 4, 0.0};
  EXPECT_EQ(absent.fit(x.view())->labels, given.fit(x.view())->labels);
  // A rank beyond n - 1 takes each row's farthest distance and still fits.
  EXPECT_TRUE(beyond.fit(x.view()).has_value());
}

}  // namespace
}  // namespace rudivir::ml
