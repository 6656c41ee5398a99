// Fits whose labels change while they run (another thread writing the caller's
// buffer): the classes and the vote labels come from the fit's one copy of y, so
// every vote code names a label and predict stays inside its vote table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ml/core/tests/flipping_writer.h"
#include "ml/neighbors/nearest_centroid.h"
#include "ml/neighbors/neighbors.h"

namespace rudivir::ml {
namespace {

constexpr double kFar = 1e15;  // a label no other row has, outside the small-label window
constexpr std::size_t kRows = 2000, kFlipped = 999;

struct Data {
  Matrix x{kRows, 2};
  std::vector<double> y = std::vector<double>(kRows);
  Data() {
    for (std::size_t i = 0; i < kRows; ++i) {
      x(i, 0) = std::fmod(static_cast<double>(i) * 0.7548776662, 1.0);
      x(i, 1) = std::fmod(static_cast<double>(i) * 0.5698402910, 1.0);
      y[i] = static_cast<double>(i % 3);  // y[kFlipped] is 0
    }
  }
};

template <typename Fitted>
void expect_codes_in_range(const Fitted& fitted) {
  const VoteLabels& votes = fitted.votes;
  ASSERT_EQ(votes.code.size(), kRows);
  for (const std::uint32_t c : votes.code) ASSERT_LT(c, votes.labels.size());
}

TEST(RacingLabels, NeighbourClassifiersVoteWithCodesOfTheirLabels) {
  Data d;
  test::FlippingWriter flip(d.y[kFlipped], 0.0, kFar);
  const KNeighborsClassifier knn{.n_neighbors = 3};
  const RadiusNeighborsClassifier radius{.radius = 0.5};
  const MatrixView queries{d.x.data.data(), 50, 2, 2, 1};
  for (int round = 0; round < 100; ++round) {
    auto k = knn.fit(d.x.view(), VectorView::of(d.y));
    ASSERT_TRUE(k) << k.error().to_string();
    expect_codes_in_range(*k);
    ASSERT_TRUE(k->predict(queries));
    auto r = radius.fit(d.x.view(), VectorView::of(d.y));
    ASSERT_TRUE(r) << r.error().to_string();
    expect_codes_in_range(*r);
    ASSERT_TRUE(r->predict(queries));
  }
}

TEST(RacingLabels, NearestCentroidSortsOneReadingOfTheLabels) {
  Data d;
  // Labels 1e-10 apart make each class gather its rows from a sort by label.
  for (std::size_t i = 0; i < kRows; ++i) d.y[i] = i % 2 == 0 ? 0.0 : 1e-10;
  test::FlippingWriter flip(d.y[kFlipped + 1], 0.0, kFar);
  for (int round = 0; round < 100; ++round) {
    auto fitted = NearestCentroid{}.fit(d.x.view(), VectorView::of(d.y));
    ASSERT_TRUE(fitted) << fitted.error().to_string();
    ASSERT_EQ(fitted->centroids.rows, fitted->classes.size());
  }
}

}  // namespace
}  // namespace rudivir::ml
