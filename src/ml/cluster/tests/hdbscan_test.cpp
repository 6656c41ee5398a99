#include "ml/cluster/hdbscan.h"

#include <gtest/gtest.h>

#include <cmath>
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
  // Each blob carries one label; rows that drifted off before it ended are noise.
  std::int64_t seen[2] = {-1, -1};
  std::size_t labelled = 0;
  for (std::size_t i = 0; i < 40; ++i) {
    const std::int64_t l = one.labels[i];
    EXPECT_EQ(one.probabilities[i], l == -1 ? 0.0 : 1.0);
    if (l == -1) continue;
    ++labelled;
    std::int64_t& blob = seen[i / 20];
    if (blob == -1) blob = l;
    EXPECT_EQ(l, blob);
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_GE(labelled, 8u);
}

TEST(HdbscanTest, LargeSelectionEpsilonKeepsOnlyTheRoot) {
  const Matrix x = two_blobs(20);
  const FittedHDBSCAN f = *HDBSCAN{std::nullopt, 5, 1e9}.fit(x.view());
  EXPECT_EQ(f.n_clusters, 1u);
  std::size_t labelled = 0;
  for (std::int64_t l : f.labels) {
    EXPECT_TRUE(l == 0 || l == -1);
    labelled += l == 0;
  }
  EXPECT_GE(labelled, 8u);
  EXPECT_EQ(f.labels[40], -1);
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
