/*
 * Exercises the k-d tree from two sides: the structure a build leaves behind (nodes, split values,
 * row order) and the answers its queries give. Small hand-made lines pin split positions, ties,
 * boundaries and NaN, while seeded random data is checked against an exhaustive scan or a
 * recursive reference sort. The remaining tests demand identical results whether the queries or
 * the build run on one thread or eight. Most comparisons are exact, distances included, so a
 * change in rounding or tie order shows up as a failure.
 */
#include "ml/neighbors/kd_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "ml/core/matrix.h"
#include "ml/core/parallel.h"

namespace rudivir::ml {
namespace {

// One value per row in a single column, so a row's index is its position in the list and its
// distance to a query is the absolute difference.
Matrix line(const std::vector<double>& values) {
  return Matrix(values.size(), 1, MatrixStorage(values.begin(), values.end()));
}

// Gathers the training rows below a node, left subtree first. A leaf's begin and end are positions
// in order(), which must be looked up to get the row indices.
std::vector<std::size_t> leaf_rows(const KdTree& tree, std::size_t node) {
  const KdTree::Node& n = tree.nodes()[node];
  std::vector<std::size_t> rows;
  if (n.leaf) {
    for (std::size_t p = n.begin; p < n.end; ++p) rows.push_back(tree.order()[p]);
    return rows;
  }
  for (std::size_t child : {n.left, n.right}) {
    auto sub = leaf_rows(tree, child);
    rows.insert(rows.end(), sub.begin(), sub.end());
  }
  return rows;
}

// With four rows the split position is 4 / 2 = 2, so row 2 supplies the value 2.0 and itself goes
// right.
TEST(KdTreeTest, FourPointsOnALineSplitAtTheUpperMiddle) {
  const Matrix x = line({0, 1, 2, 3});
  const KdTree tree = KdTree::build(x.view(), 1);
  const KdTree::Node& root = tree.nodes()[0];
  ASSERT_FALSE(root.leaf);
  EXPECT_EQ(root.dim, 0u);
  EXPECT_EQ(root.value, 2.0);
  EXPECT_EQ(leaf_rows(tree, root.left), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(leaf_rows(tree, root.right), (std::vector<std::size_t>{2, 3}));
}

TEST(KdTreeTest, SmallOrFeaturelessDataIsOneLeaf) {
  const Matrix x = line({5, 4, 3});
  EXPECT_EQ(KdTree::build(x.view(), 30).nodes().size(), 1u);
  EXPECT_EQ(KdTree::build(x.view(), 0).leaf_size(), 1u);  // taken as 1
  const Matrix none(40, 0);
  const KdTree empty_width = KdTree::build(none.view(), 2);
  ASSERT_EQ(empty_width.nodes().size(), 1u);
  // With no features every distance is an empty sum, 0, so even radius 0 takes all 40 rows.
  EXPECT_EQ(empty_width.query({}, 3).size(), 3u);
  EXPECT_EQ(empty_width.query_radius({}, 0.0).size(), 40u);
}

TEST(KdTreeTest, EqualDistancesForTheLastPlaceKeepTheRowMetFirst) {
  // Query 1.5 is 0.5 from rows 1 and 2; with one leaf the scan meets row 1 first,
  // and row 2 is not strictly closer.
  const Matrix x = line({0, 1, 2, 3});
  const KdTree one_leaf = KdTree::build(x.view(), 4);
  const std::vector<double> q{1.5};
  EXPECT_EQ(one_leaf.query(q, 1), (std::vector<Neighbor>{{1, 0.5}}));
  // Split at 2: 1.5 - 2 <= 0 walks left first, so row 1 is met first again.
  const KdTree split = KdTree::build(x.view(), 1);
  EXPECT_EQ(split.query(q, 1).front().index, 1u);
}

TEST(KdTreeTest, QueriesMatchAnExhaustiveScan) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(-5, 5);
  const std::size_t n = 500, p = 3;
  Matrix x(n, p);
  for (double& v : x.data) v = u(gen);
  for (std::size_t leaf : {1, 7, 30}) {
    const KdTree tree = KdTree::build(x.view(), leaf);
    for (int t = 0; t < 20; ++t) {
      const std::vector<double> q{u(gen), u(gen), u(gen)};
      std::vector<Neighbor> all;
      for (std::size_t i = 0; i < n; ++i) all.push_back({i, euclidean_distance(q, x.row(i))});
      // Sorting by distance alone is enough here: ties between random real-valued points are
      // practically absent, so the expected order is unambiguous.
      std::sort(all.begin(), all.end(), [](const Neighbor& a, const Neighbor& b) { return a.distance < b.distance; });
      for (std::size_t k : {0, 1, 5, 600}) {
        const auto got = tree.query(q, k);
        // k = 0 expects an empty list, and k = 600 is cut to the 500 rows there are.
        const std::vector<Neighbor> want(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(k, n)));
        EXPECT_EQ(got, want) << "leaf " << leaf << " k " << k;
      }
      const double r = 1.5;
      auto rows = tree.query_radius(q, r);
      // The radius query promises no order, while want_rows is built ascending.
      std::sort(rows.begin(), rows.end());
      std::vector<std::size_t> want_rows;
      for (std::size_t i = 0; i < n; ++i)
        if (euclidean_distance(q, x.row(i)) <= r) want_rows.push_back(i);
      EXPECT_EQ(rows, want_rows);
    }
  }
}

// Sorted, the middle position 2 holds row 2, so the two equal values fall on both sides of the
// root split at 2.0. A search that skipped the far side when the gap to the split is exactly 0
// would lose one of them.
TEST(KdTreeTest, RadiusBoundaryAndDuplicatesAreIncluded) {
  const Matrix x = line({0, 2, 2, 5});
  const KdTree tree = KdTree::build(x.view(), 1);
  auto rows = tree.query_radius(std::vector<double>{0.0}, 2.0);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::size_t>{0, 1, 2}));
  const auto two = tree.query(std::vector<double>{2.0}, 2);
  EXPECT_EQ(two, (std::vector<Neighbor>{{1, 0.0}, {2, 0.0}}));
}

TEST(KdTreeTest, NaNQueryTakesTheFirstRowsOfTheWalkAndNoRadiusRow) {
  const Matrix x = line({0, 1, 2, 3});
  const KdTree tree = KdTree::build(x.view(), 1);
  const std::vector<double> q{std::numeric_limits<double>::quiet_NaN()};
  const auto got = tree.query(q, 2);
  ASSERT_EQ(got.size(), 2u);
  // NaN walks right at every split and fills the places from rows 3 and 2.
  EXPECT_EQ(got[0].index, 2u);
  EXPECT_EQ(got[1].index, 3u);
  EXPECT_TRUE(std::isnan(got[0].distance));
  // A NaN distance fails the <= test, so even a radius covering the whole line returns nothing.
  EXPECT_TRUE(tree.query_radius(q, 100.0).empty());
}

TEST(KdTreeTest, ConcurrentQueriesOfOneTreeAgree) {
  std::mt19937_64 gen(3);
  std::normal_distribution<double> g;
  Matrix x(2000, 4);
  for (double& v : x.data) v = g(gen);
  const KdTree tree = KdTree::build(x.view(), 30);
  std::vector<std::vector<Neighbor>> serial(200), pooled(200);
  Matrix q(200, 4);
  for (double& v : q.data) v = g(gen);
  for (std::size_t i = 0; i < 200; ++i) serial[i] = tree.query(q.row(i), 7);
  // Tasks share the tree without a lock, and each writes only its own slot of pooled.
  parallel::run_with_threads(8, [&] { parallel::for_each(200, [&](std::size_t i) { pooled[i] = tree.query(q.row(i), 7); }); });
  EXPECT_EQ(serial, pooled);
}

TEST(KdTreeTest, LargeBuildsAreTheSameAtAnyThreadCount) {
  std::mt19937_64 gen(21);
  // Only 51 values over 70000 rows leave over a thousand rows per value, so the order depends
  // heavily on how ties are kept.
  std::uniform_int_distribution<int> u(0, 50);  // many ties in every feature
  Matrix x(70000, 3);
  for (double& v : x.data) v = u(gen);
  std::optional<KdTree> one, eight;
  parallel::run_with_threads(1, [&] { one = KdTree::build(x.view(), 5); });
  parallel::run_with_threads(8, [&] { eight = KdTree::build(x.view(), 5); });
  EXPECT_EQ(one->order(), eight->order());
  ASSERT_EQ(one->nodes().size(), eight->nodes().size());
  // Nodes are compared index by index, so their numbering must not depend on which thread finishes
  // a subtree first.
  for (std::size_t i = 0; i < one->nodes().size(); ++i) {
    const auto& a = one->nodes()[i];
    const auto& b = eight->nodes()[i];
    EXPECT_TRUE(a.leaf == b.leaf && a.dim == b.dim && a.value == b.value && a.left == b.left && a.right == b.right &&
                a.begin == b.begin && a.end == b.end);
  }
  const std::vector<double> q{25, 25, 25};
  EXPECT_EQ(one->query(q, 4), eight->query(q, 4));
}

// The build's order must be a stable sort by each split feature with NaN last and
// -0 equal to +0: checked against std::stable_sort on values with many ties, both
// zeros, infinities and NaNs.
void reference_order(const Matrix& x, std::vector<std::size_t>& order, std::size_t begin, std::size_t end,
                     std::size_t depth, std::size_t leaf_size) {
  // A range this small keeps the order its parent's sort gave it.
  if (end - begin <= leaf_size) return;
  const std::size_t dim = depth % x.cols;
  // Plain < is not a valid sort order once NaN is present. Here any number precedes NaN, two NaNs
  // tie, and so do -0 and +0.
  auto less = [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); };
  // Sorting the order left by the parent, not the original rows, makes ties here follow the
  // previous feature's sort; the recursion must therefore come after it.
  std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(begin), order.begin() + static_cast<std::ptrdiff_t>(end),
                   [&](std::size_t a, std::size_t b) { return less(x(a, dim), x(b, dim)); });
  // An odd range gives its extra row to the right: 7 rows split into 3 and 4, and both stop at
  // leaf size 4.
  const std::size_t mid = begin + (end - begin) / 2;
  reference_order(x, order, begin, mid, depth + 1, leaf_size);
  reference_order(x, order, mid, end, depth + 1, leaf_size);
}

TEST(KdTreeTest, SplitsSortStablyWithNaNLastAndSignedZerosEqual) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> pool{0.0, -0.0, 1.5, -1.5, inf, -inf, nan, -nan, 2.0, 2.0, -3.0, 1e-300, -1e-300};
  std::mt19937_64 gen(5);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  for (std::size_t n : {7u, 64u, 3000u}) {
    Matrix x(n, 3);
    for (double& v : x.data) v = pool[pick(gen)];
    std::vector<std::size_t> expected(n);
    // Ties in the first sort fall back to ascending row index.
    for (std::size_t i = 0; i < n; ++i) expected[i] = i;
    reference_order(x, expected, 0, n, 0, 4);
    EXPECT_EQ(KdTree::build(x.view(), 4).order(), expected) << n;
  }
}

}  // namespace
}  // namespace rudivir::ml
