#include "ml/tree/cart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/tree/split_search.h"

namespace rudivir::ml {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

MatrixView column_view(const std::vector<double>& values) { return MatrixView::row_major(values.data(), values.size(), 1); }
VectorView vec(const std::vector<double>& values) { return VectorView::of(values); }

std::size_t depth_of(const std::vector<TreeNode>& nodes) {
  std::size_t deepest = 0;
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [i, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    if (!nodes[i].is_leaf()) {
      stack.push_back({nodes[i].left, d + 1});
      stack.push_back({nodes[i].right, d + 1});
    }
  }
  return deepest;
}

// Deterministic, tie-free scattered values in [0, 1).
double scatter(std::size_t i, double a) { return std::fmod(static_cast<double>(i) * a + 0.1234, 1.0); }

TEST(DecisionTree, SingleLeafCases) {
  struct Case {
    const char* name;
    std::vector<double> x, y;
    std::optional<std::uint64_t> max_depth;
    double regression_leaf;
    double classification_leaf;
  };
  const Case cases[] = {
      {"max_depth 0", {0, 1, 2, 3}, {0, 1, 1, 2}, 0, 1.0, 1.0},
      {"equal targets", {0, 1, 2}, {3, 3, 3}, std::nullopt, 3.0, 3.0},
      {"equal rows", {5, 5, 5, 5}, {0, 1, 0, 1}, std::nullopt, 0.5, 1.0},  // ties go to the larger label
      {"labels 1.9 and 1.2 are class 1", {0, 0}, {1.9, 1.2}, std::nullopt, 1.55, 1.0},
  };
  for (const Case& c : cases) {
    const auto reg = DecisionTreeRegressor{c.max_depth}.fit(column_view(c.x), vec(c.y));
    ASSERT_TRUE(reg) << c.name;
    ASSERT_EQ(reg->nodes.size(), 1u) << c.name;
    EXPECT_DOUBLE_EQ(reg->nodes[0].value, c.regression_leaf) << c.name;
    const auto cls = DecisionTreeClassifier{c.max_depth}.fit(column_view(c.x), vec(c.y));
    ASSERT_TRUE(cls) << c.name;
    ASSERT_EQ(cls->nodes.size(), 1u) << c.name;
    EXPECT_EQ(cls->nodes[0].value, c.classification_leaf) << c.name;
  }
}

TEST(DecisionTree, FractionalLabelsTruncateToWholeClasses) {
  const std::vector<double> x{0, 1};
  const auto model = DecisionTreeClassifier{}.fit(column_view(x), vec({0.5, 2.5}));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->n_classes, 2u);
  EXPECT_EQ(*model->predict(column_view(x)), (std::vector<double>{0.0, 2.0}));
}

TEST(DecisionTree, DepthLimitOnChainShapedData) {
  // Each target dwarfs all before it, so every node peels off its largest sample.
  const std::size_t n = 150;
  std::vector<double> x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<double>(i);
    y[i] = std::pow(10.0, static_cast<double>(i));
  }
  const auto unlimited = DecisionTreeRegressor{}.fit(column_view(x), vec(y));
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(depth_of(unlimited->nodes), 100u);
  // Grown on a pool thread with a deeper limit, the full chain appears.
  std::vector<std::size_t> depths(2);
  parallel::for_each(2, [&](std::size_t k) {
    depths[k] = depth_of(DecisionTreeRegressor{k == 0 ? 200u : 120u}.fit(column_view(x), vec(y))->nodes);
  });
  EXPECT_EQ(depths[0], n - 1);
  EXPECT_EQ(depths[1], 120u);
}

TEST(DecisionTree, OneSampleNodesStayLeavesWhateverMinSamplesSplit) {
  const std::vector<double> x{0, 1, 2};
  for (std::uint64_t mss : {0u, 1u}) {
    const auto model = DecisionTreeRegressor{std::nullopt, mss}.fit(column_view(x), vec({0, 1, 5}));
    ASSERT_TRUE(model);
    EXPECT_EQ(model->nodes.size(), 5u);
    EXPECT_EQ(*model->predict(column_view(x)), (std::vector<double>{0, 1, 5}));
  }
  // min_samples_split above the node size keeps the root a leaf.
  const auto tall = DecisionTreeRegressor{std::nullopt, 4}.fit(column_view(x), vec({0, 1, 5}));
  EXPECT_EQ(tall->nodes.size(), 1u);
}

TEST(DecisionTree, FitErrors) {
  const std::vector<double> x{0, 1, 2};
  EXPECT_EQ(DecisionTreeRegressor{}.fit(column_view(x), vec({1, 2})).error().to_string(),
            "dimension mismatch: expected X has 3 samples, got y has 2 samples");
  const std::vector<double> none;
  EXPECT_EQ(DecisionTreeClassifier{}.fit(column_view(none), vec(none)).error().to_string(),
            "invalid input: X has 0 samples");
}

TEST(DecisionTree, PredictWidthRowsAndNaN) {
  const std::vector<double> train{0, 0, 0, 1, 1, 0, 1, 1};  // 4 rows, 2 columns
  const std::vector<double> y{0, 0, 10, 10};
  const auto model = DecisionTreeRegressor{}.fit(MatrixView::row_major(train.data(), 4, 2), vec(y));
  ASSERT_TRUE(model);
  const std::vector<double> wide(6, 0.0);
  EXPECT_EQ(model->predict(MatrixView::row_major(wide.data(), 2, 3)).error().to_string(),
            "dimension mismatch: expected 2 features, got 3 features");
  EXPECT_TRUE(model->predict(MatrixView::row_major(wide.data(), 0, 2))->empty());
  const std::vector<double> probe{1, kNaN, kNaN, 0};
  EXPECT_EQ(*model->predict(MatrixView::row_major(probe.data(), 2, 2)), (std::vector<double>{10, 10}));
}

// Predict walks rows side by side in groups; every row still reaches the leaf its
// own walk reaches: row counts around the group size, rows of uneven depth,
// NaN and infinite cells, and row-major, column-major and reversed views of
// the same rows.
TEST(DecisionTree, PredictAnswersWhatEachRowsWalkAnswers) {
  const std::size_t n = 200, p = 3;
  std::vector<double> train(n * p), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) train[i * p + j] = scatter(i * p + j, 0.7548776662);
    y[i] = scatter(i, 0.5698402910) + (train[i * p] > 0.5 ? 2.0 : 0.0);
  }
  const auto model = DecisionTreeRegressor{}.fit(MatrixView::row_major(train.data(), n, p), vec(y));
  ASSERT_TRUE(model);
  const PackedTreeModel packed(*model);
  ASSERT_FALSE(packed.packed.empty());
  const double inf = std::numeric_limits<double>::infinity();
  for (const std::size_t rows : {1, 7, 8, 9, 16, 23, 200}) {
    std::vector<double> row_major(rows * p), col_major(rows * p);
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t j = 0; j < p; ++j) {
        double v = scatter(i * p + j, 0.3819660113);
        if ((i + j) % 5 == 1) v = kNaN;
        if ((i + j) % 7 == 2) v = (i % 2 ? inf : -inf);
        row_major[i * p + j] = v;
        col_major[j * rows + i] = v;
      }
    }
    const MatrixView views[] = {
        MatrixView::row_major(row_major.data(), rows, p),
        {col_major.data(), rows, p, 1, static_cast<std::ptrdiff_t>(rows)},
        {row_major.data() + (rows - 1) * p, rows, p, -static_cast<std::ptrdiff_t>(p), 1},
    };
    for (const MatrixView& view : views) {
      SCOPED_TRACE(testing::Message() << "rows=" << rows << " row_stride=" << view.row_stride);
      std::vector<double> serial, pooled, packed_serial, packed_pooled;
      parallel::run_with_threads(1, [&] { serial = *model->predict(view); });
      parallel::run_with_threads(8, [&] { pooled = *model->predict(view); });
      parallel::run_with_threads(1, [&] { packed_serial = *packed.predict(view); });
      parallel::run_with_threads(8, [&] { packed_pooled = *packed.predict(view); });
      ASSERT_EQ(serial.size(), rows);
      ASSERT_EQ(packed_serial.size(), rows);
      for (std::size_t i = 0; i < rows; ++i) {
        const double* row = view.data + static_cast<std::ptrdiff_t>(i) * view.row_stride;
        const auto expected = std::bit_cast<std::uint64_t>(model->predict_row(row, view.col_stride));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(serial[i]), expected) << i;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(pooled[i]), expected) << i;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(packed_serial[i]), expected) << i;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(packed_pooled[i]), expected) << i;
      }
    }
  }
}

// Node arrays packed or walked as they are: the packed model answers what the
// nodes answer, refuses the same widths, and packs only arrays whose splits have
// their left child next.
TEST(DecisionTree, PackedModelAnswersWhatItsNodesAnswer) {
  constexpr std::size_t kNone = TreeNode::kNone;
  // Both arrays hold the tree "x0 <= 0.5 ? (x1 <= 0.25 ? 1 : 2) : 3".
  const std::vector<TreeNode> preorder{
      {0, 0.5, 0, 1, 4}, {1, 0.25, 0, 2, 3}, {0, 0, 1, kNone, kNone}, {0, 0, 2, kNone, kNone},
      {0, 0, 3, kNone, kNone}};
  const std::vector<TreeNode> right_first{
      {0, 0.5, 0, 2, 1}, {0, 0, 3, kNone, kNone}, {1, 0.25, 0, 3, 4}, {0, 0, 1, kNone, kNone},
      {0, 0, 2, kNone, kNone}};
  const std::vector<TreeNode> one_leaf{{0, 0, 7, kNone, kNone}};
  const struct {
    const char* name;
    const std::vector<TreeNode>& nodes;
    bool packs;
  } cases[] = {{"preorder", preorder, true}, {"right child first", right_first, false}, {"one leaf", one_leaf, true}};
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> x;
  for (const double a : {0.0, 0.5, 0.6, kNaN, -inf, inf}) {
    for (const double b : {0.0, 0.25, 0.3, kNaN}) {
      x.push_back(a);
      x.push_back(b);
    }
  }
  const std::size_t rows = x.size() / 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PackedTreeModel model(FittedDecisionTreeRegressor{c.nodes, 2});
    EXPECT_EQ(!model.packed.empty(), c.packs);
    const auto answers = model.predict(MatrixView::row_major(x.data(), rows, 2));
    ASSERT_TRUE(answers);
    ASSERT_EQ(answers->size(), rows);
    for (std::size_t i = 0; i < rows; ++i) {
      EXPECT_EQ((*answers)[i], model.tree.predict_row(x.data() + 2 * i)) << i;
    }
    EXPECT_EQ(model.predict(MatrixView::row_major(x.data(), 1, 1)).error().to_string(),
              "dimension mismatch: expected 2 features, got 1 features");
  }
}

// The packed walk's comparison on the values where it is easiest to get wrong:
// a spine of splits, each sending a row to its own leaf on the left and on to
// the next split on the right, alternating between two columns, at thresholds
// of both zeros, subnormals, infinities and NaN (a split that sends every row
// right, which must not read as a leaf). Rows whose values equal a threshold,
// fall between two or are NaN stop at every depth of the spine, so the rows of
// one group stop at different steps; views row-major, column-major and
// reversed, row counts around the group size.
TEST(DecisionTree, PackedWalkComparesAsTheNodesDoOnSignedZerosSubnormalsInfinitiesAndNaN) {
  constexpr std::size_t kNone = TreeNode::kNone;
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double thresholds[] = {kNaN, -inf, -0.0, -tiny, 0.0, tiny, kNaN, 1.0, 2.5, -1.0, inf, kNaN};
  std::vector<TreeNode> nodes;
  for (std::size_t k = 0; k < std::size(thresholds); ++k) {
    const std::size_t at = nodes.size();
    nodes.push_back({k % 2, thresholds[k], 0, at + 1, at + 2});
    nodes.push_back({0, 0, static_cast<double>(k), kNone, kNone});
  }
  nodes.push_back({0, 0, -7, kNone, kNone});
  const PackedTreeModel model(FittedDecisionTreeRegressor{nodes, 2});
  ASSERT_FALSE(model.packed.empty());
  const double cells[] = {kNaN, -inf, inf, -0.0, 0.0, -tiny, tiny, 2 * tiny, 1.0, 1.5, 2.5, 3.0, -1.0, -2.0};
  constexpr std::size_t n = std::size(cells);
  for (const std::size_t rows : {1, 8, 9, 15, 16, 17, 40, 195}) {
    std::vector<double> row_major(rows * 2), col_major(rows * 2);
    for (std::size_t i = 0; i < rows; ++i) {
      const double a = cells[i % n], b = cells[(i / n + i) % n];
      row_major[i * 2] = col_major[i] = a;
      row_major[i * 2 + 1] = col_major[rows + i] = b;
    }
    const MatrixView views[] = {
        MatrixView::row_major(row_major.data(), rows, 2),
        {col_major.data(), rows, 2, 1, static_cast<std::ptrdiff_t>(rows)},
        {row_major.data() + (rows - 1) * 2, rows, 2, -2, 1},
    };
    for (const MatrixView& view : views) {
      SCOPED_TRACE(testing::Message() << "rows=" << rows << " row_stride=" << view.row_stride);
      const auto answers = model.predict(view);
      ASSERT_TRUE(answers);
      ASSERT_EQ(answers->size(), rows);
      for (std::size_t i = 0; i < rows; ++i) {
        const double* row = view.data + static_cast<std::ptrdiff_t>(i) * view.row_stride;
        const double expected = model.tree.predict_row(row, view.col_stride);
        EXPECT_EQ(std::bit_cast<std::uint64_t>((*answers)[i]), std::bit_cast<std::uint64_t>(expected))
            << i << ": " << row[0] << ", " << row[view.col_stride];
      }
    }
  }
}

TEST(DecisionTree, StridedInputGivesTheSameTree) {
  const std::size_t n = 60;
  std::vector<double> row_major(n * 3), col_major(n * 3), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      const double v = scatter(i * 3 + j, 0.7548776662);
      row_major[i * 3 + j] = v;
      col_major[j * n + i] = v;
    }
    y[i] = std::floor(scatter(i, 0.5698402910) * 3.0);
  }
  const MatrixView a = MatrixView::row_major(row_major.data(), n, 3);
  const MatrixView b{col_major.data(), n, 3, 1, static_cast<std::ptrdiff_t>(n)};
  // Rows reversed through a negative stride, with the targets reversed to match.
  const MatrixView reversed{row_major.data() + (n - 1) * 3, n, 3, -3, 1};
  std::vector<double> y_reversed(y.rbegin(), y.rend());
  const auto ta = DecisionTreeClassifier{}.fit(a, vec(y));
  const auto tb = DecisionTreeClassifier{}.fit(b, vec(y));
  ASSERT_TRUE(ta && tb);
  EXPECT_EQ(*ta, *tb);
  const auto tr = DecisionTreeClassifier{}.fit(reversed, vec(y_reversed));
  ASSERT_TRUE(tr);
  EXPECT_EQ(*tr->predict(a), *ta->predict(a));
}

// A tree grown on a sample through the full matrix's column orders equals the
// tree grown on the copied sample: rows repeat and come in any order, equal
// values (also -0 and +0) span several source rows, NaN rows sit among them.
TEST(DecisionTree, SampleThroughColumnOrdersGivesTheCopiedSamplesTree) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::size_t n = 300, p = 4;
  std::vector<double> values(n * p), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    values[i * p] = scatter(i, 0.7548776662);
    values[i * p + 1] = static_cast<double>((i * 7) % 5);  // five values, ties across rows
    const double zeros[] = {0.0, -0.0, kNaN, 1.0, -inf, inf};
    values[i * p + 2] = zeros[i % 6];
    values[i * p + 3] = i % 9 == 0 ? kNaN : std::floor(scatter(i, 0.4142135624) * 20.0);
    y[i] = std::sin(6.0 * values[i * p]) + 0.1 * values[i * p + 1] + (i % 6 == 3 ? 0.5 : 0.0);
  }
  const MatrixView x = MatrixView::row_major(values.data(), n, p);
  const ColumnOrders orders(x);
  struct Case {
    const char* name;
    std::vector<std::size_t> rows, features;
  };
  std::vector<std::size_t> drawn(n), backwards(n / 2);
  for (std::size_t j = 0; j < n; ++j) drawn[j] = (j * 37 + j * j) % n;  // repeats, gaps
  for (std::size_t j = 0; j < n / 2; ++j) backwards[j] = n - 1 - 2 * j;
  const Case cases[] = {
      {"drawn with repeats", drawn, {0, 1, 2, 3}},
      {"reordered subset of columns", backwards, {3, 1}},
      {"one column of ties", drawn, {2}},
      {"one row many times", std::vector<std::size_t>(40, 17), {0, 2}},
  };
  for (const Case& c : cases) {
    std::vector<double> copy(c.rows.size() * c.features.size()), targets(c.rows.size()), labels(c.rows.size());
    for (std::size_t j = 0; j < c.rows.size(); ++j) {
      for (std::size_t k = 0; k < c.features.size(); ++k) copy[j * c.features.size() + k] = x(c.rows[j], c.features[k]);
      targets[j] = y[c.rows[j]];
      labels[j] = std::floor(y[c.rows[j]] * 2.0);
    }
    const MatrixView copied = MatrixView::row_major(copy.data(), c.rows.size(), c.features.size());
    const TrainingSample sample{x, &orders, c.rows, c.features};
    const auto want = DecisionTreeRegressor{}.fit(copied, vec(targets));
    const auto got = DecisionTreeRegressor{}.fit(sample, vec(targets));
    ASSERT_TRUE(want && got) << c.name;
    EXPECT_EQ(*got, *want) << c.name;
    const auto want_class = DecisionTreeClassifier{std::uint64_t{6}, 2}.fit(copied, vec(labels));
    const auto got_class = DecisionTreeClassifier{std::uint64_t{6}, 2}.fit(sample, vec(labels));
    ASSERT_TRUE(want_class && got_class) << c.name;
    EXPECT_EQ(*got_class, *want_class) << c.name;
  }
  const std::vector<std::size_t> first_column{0};
  const TrainingSample empty{x, &orders, {}, first_column};
  EXPECT_FALSE(DecisionTreeRegressor{}.fit(empty, VectorView{}));
}

// Every draw is m distinct columns in ascending order, counted once each; over
// many draws every column comes up about equally often, with one word of bits
// (p <= 64) and with several.
TEST(NodeColumnDraws, DistinctAscendingAndUniform) {
  for (const auto& [p, m] : {std::pair<std::size_t, std::size_t>{10, 3}, {64, 8}, {150, 12}}) {
    SCOPED_TRACE(p);
    ChaChaRng rng = ChaChaRng::from_seed(p, 12);
    std::vector<std::uint64_t> drawn(p, 0);
    const ColumnDraws draws{&rng, m, &drawn};
    NodeColumnDraws columns(p, &draws);
    const std::size_t rounds = 20000;
    for (std::size_t r = 0; r < rounds; ++r) {
      const std::span<const std::size_t> got = columns.next();
      ASSERT_EQ(got.size(), m);
      for (std::size_t k = 1; k < m; ++k) ASSERT_LT(got[k - 1], got[k]);
      ASSERT_LT(got.back(), p);
    }
    const double expected = static_cast<double>(rounds * m) / static_cast<double>(p);
    for (const std::uint64_t count : drawn) EXPECT_NEAR(static_cast<double>(count), expected, 6.0 * std::sqrt(expected));
  }
  // No generator: every column, every time, uncounted.
  NodeColumnDraws all(5, nullptr);
  EXPECT_EQ(std::vector<std::size_t>(all.next().begin(), all.next().end()), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

// Column draws per node: drawing every column is the plain fit, whose nodes each
// count every column once; drawing fewer, each searching node counts m draws,
// and the tree is the same on one thread and on eight, also where nodes are
// large enough to search and partition on several threads.
TEST(DecisionTree, ColumnDrawsAtEveryNode) {
  const std::size_t n = 20000, p = 6;
  std::vector<double> values(n * p), y(n), labels(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t f = 0; f < p; ++f) values[i * p + f] = scatter(i + 31 * f, 0.7548776662 - 0.0913 * f);
    y[i] = std::sin(6.0 * values[i * p]) + values[i * p + 3] * values[i * p + 4];
    labels[i] = std::floor(y[i] * 2.0);
  }
  const MatrixView x = MatrixView::row_major(values.data(), n, p);
  const ColumnOrders orders(x);
  std::vector<std::size_t> rows(n), features(p);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  std::iota(features.begin(), features.end(), std::size_t{0});
  const TrainingSample sample{x, &orders, rows, features};
  const DecisionTreeRegressor regressor{std::uint64_t{9}, 2, 1};
  const DecisionTreeClassifier classifier{std::uint64_t{9}, 2};
  const auto splits = [](const std::vector<TreeNode>& nodes) {
    return static_cast<std::uint64_t>(std::count_if(nodes.begin(), nodes.end(), [](const TreeNode& node) {
      return !node.is_leaf();
    }));
  };
  for (const std::size_t m : {p, p + 3}) {
    ChaChaRng rng = ChaChaRng::from_seed(3, 12);
    std::vector<std::uint64_t> drawn(p, 0);
    const auto got = regressor.fit(sample, vec(y), ColumnDraws{&rng, m, &drawn});
    const auto want = regressor.fit(sample, vec(y));
    ASSERT_TRUE(got && want);
    EXPECT_EQ(*got, *want);
    EXPECT_GE(drawn[0], splits(got->nodes));
    EXPECT_EQ(drawn, std::vector<std::uint64_t>(p, drawn[0]));
  }
  const auto fit_both = [&](std::vector<std::uint64_t>& drawn) {
    ChaChaRng rng = ChaChaRng::from_seed(3, 12);
    const ColumnDraws draws{&rng, 2, &drawn};
    auto r = regressor.fit(sample, vec(y), draws);
    auto c = classifier.fit(sample, vec(labels), draws);
    return std::pair(std::move(*r), std::move(*c));
  };
  std::vector<std::uint64_t> drawn_one(p, 0), drawn_eight(p, 0);
  std::optional<std::pair<FittedDecisionTreeRegressor, FittedDecisionTreeClassifier>> one, eight;
  parallel::run_with_threads(1, [&] { one = fit_both(drawn_one); });
  parallel::run_with_threads(8, [&] { eight = fit_both(drawn_eight); });
  EXPECT_EQ(*one, *eight);
  EXPECT_EQ(drawn_one, drawn_eight);
  const std::uint64_t total = std::accumulate(drawn_one.begin(), drawn_one.end(), std::uint64_t{0});
  EXPECT_EQ(total % 2, 0u);
  EXPECT_GE(total, 2 * (splits(one->first.nodes) + splits(one->second.nodes)));
  // A node that draws two columns cannot always find the plain fit's split.
  EXPECT_NE(one->first, *regressor.fit(sample, vec(y)));
  // No candidate: the root is a leaf and nothing is counted.
  ChaChaRng rng = ChaChaRng::from_seed(3, 12);
  std::vector<std::uint64_t> none(p, 0);
  EXPECT_EQ(regressor.fit(sample, vec(y), ColumnDraws{&rng, 0, &none})->nodes.size(), 1u);
  EXPECT_EQ(none, std::vector<std::uint64_t>(p, 0));
}

// A recursive grower written straight from the split search, to hold the
// presorted iterative one to the same trees (NaN values and ties included).
struct Reference {
  MatrixView x;
  std::vector<double> targets;
  std::vector<std::size_t> labels;
  std::vector<double> class_values;
  std::uint64_t limit, mss;
  bool classify;
  std::vector<TreeNode> nodes;
  // Regression: nodes of at most this many samples are leaves.
  std::uint64_t floor = 1;

  void grow(const std::vector<std::size_t>& samples, std::uint64_t depth) {
    const std::size_t index = nodes.size();
    nodes.emplace_back();
    std::optional<SplitCandidate> split;
    if (classify) {
      std::vector<double> counts(class_values.size());
      for (auto r : samples) counts[labels[r]] += 1;
      std::size_t majority = 0, present = 0;
      for (std::size_t c = 0; c < counts.size(); ++c) {
        if (counts[c] >= counts[majority]) majority = c;
        present += counts[c] > 0;
      }
      nodes[index].value = class_values[majority];
      if (samples.size() >= mss && depth < limit && present >= 2)
        split = find_classification_split(x, labels, class_values.size(), samples);
    } else {
      double sum = -0.0;
      for (auto r : samples) sum += targets[r];
      nodes[index].value = sum / static_cast<double>(samples.size());
      if (samples.size() >= mss && depth < limit && samples.size() > floor)
        split = find_regression_split(x, targets, samples);
    }
    if (!split) return;
    std::vector<std::size_t> left, right;
    for (auto r : samples) (x(r, split->feature) <= split->threshold ? left : right).push_back(r);
    if (left.empty() || right.empty()) return;
    nodes[index].feature = split->feature;
    nodes[index].threshold = split->threshold;
    nodes[index].left = nodes.size();
    grow(left, depth + 1);
    nodes[index].right = nodes.size();
    grow(right, depth + 1);
  }
};

TEST(DecisionTree, PresortedGrowerMatchesTheRecursiveDefinition) {
  for (std::size_t variant = 0; variant < 6; ++variant) {
    const std::size_t n = 300 + variant * 17, p = 4;
    std::vector<double> values(n * p), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < p; ++j) {
        double v = scatter(i * p + j + variant * 1000, 0.6180339887);
        if (j == 1) v = std::floor(v * 6.0);                  // many ties
        if (j == 2 && (i * 7 + variant) % 11 == 0) v = kNaN;  // missing values
        values[i * p + j] = v;
      }
      y[i] = variant % 2 == 0 ? std::floor(scatter(i, 0.41421356 + 0.01 * static_cast<double>(variant)) * 4.0)
                              : values[i * p] * 3.0 + std::floor(values[i * p + 1]) + scatter(i, 0.3);
    }
    const MatrixView x = MatrixView::row_major(values.data(), n, p);
    const std::uint64_t limit = variant < 4 ? 100 : 3;
    Reference ref{x, y, {}, {}, limit, 2, variant % 2 == 0, {}};
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    if (ref.classify) {
      ref.class_values = {0, 1, 2, 3};
      for (double v : y) ref.labels.push_back(static_cast<std::size_t>(v));
      ref.grow(all, 0);
      const auto model = DecisionTreeClassifier{limit}.fit(x, vec(y));
      ASSERT_TRUE(model);
      EXPECT_EQ(model->nodes, ref.nodes) << variant;
    } else {
      ref.grow(all, 0);
      const auto model = DecisionTreeRegressor{limit}.fit(x, vec(y));
      ASSERT_TRUE(model);
      EXPECT_EQ(model->nodes, ref.nodes) << variant;
    }
  }
}

// Large subtrees grow their sides as pool tasks and skip sorting the columns of
// children that cannot split: at 1 and 8 threads the trees are the recursive
// definition's, for every limit that stops a child.
TEST(DecisionTree, ForkedGrowthMatchesTheRecursiveDefinition) {
  struct Case {
    bool classify;
    std::uint64_t limit, mss, floor;
  };
  const Case cases[] = {
      {false, 100, 2, 1}, {false, 6, 2, 1},  {false, 100, 9, 1}, {false, 100, 2, 7},
      {true, 100, 2, 0},  {true, 5, 2, 0},   {true, 100, 12, 0},
  };
  const std::size_t n = 1800, p = 4;
  std::vector<double> values(n * p), y(n), labels(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      double v = scatter(i * p + j, 0.7548776662);
      if (j == 1) v = std::floor(v * 9.0);         // ties
      if (j == 3 && i % 13 == 5) v = kNaN;         // missing values
      values[i * p + j] = v;
    }
    y[i] = values[i * p] * 2.0 + std::floor(values[i * p + 1] / 3.0) + scatter(i, 0.3);
    labels[i] = std::floor(scatter(i, 0.41421356) * 3.0) + (values[i * p + 2] > 0.5 ? 1.0 : 0.0);
  }
  const MatrixView x = MatrixView::row_major(values.data(), n, p);
  std::vector<std::size_t> all(n);
  std::iota(all.begin(), all.end(), std::size_t{0});
  for (const Case& c : cases) {
    Reference ref{x, y, {}, {}, c.limit, c.mss, c.classify, {}, c.floor};
    if (c.classify) {
      ref.class_values = {0, 1, 2, 3};
      for (double v : labels) ref.labels.push_back(static_cast<std::size_t>(v));
    }
    ref.grow(all, 0);
    for (const std::size_t threads : {1u, 8u}) {
      std::vector<TreeNode> grown;
      parallel::run_with_threads(threads, [&] {
        if (c.classify) {
          grown = DecisionTreeClassifier{c.limit, c.mss}.fit(x, vec(labels))->nodes;
        } else {
          grown = DecisionTreeRegressor{c.limit, c.mss, c.floor}.fit(x, vec(y))->nodes;
        }
      });
      EXPECT_EQ(grown, ref.nodes) << c.classify << " " << c.limit << " " << c.mss << " " << c.floor << " at "
                                  << threads;
    }
  }
}

// Large nodes search their columns, and large inputs predict their rows, on the pool.
TEST(DecisionTree, LargeInputsFitAndPredictInParallelWithTheSameResult) {
  const std::size_t n = 40000, p = 3;
  std::vector<double> values(n * p), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) values[i * p + j] = scatter(i * p + j, 0.7548776662);
    y[i] = std::floor(scatter(i, 0.5698402910) * 3.0) + (values[i * p] > 0.5 ? 1.0 : 0.0);
  }
  const MatrixView x = MatrixView::row_major(values.data(), n, p);
  std::optional<FittedDecisionTreeClassifier> one, eight;
  parallel::run_with_threads(1, [&] { one = *DecisionTreeClassifier{12}.fit(x, vec(y)); });
  parallel::run_with_threads(8, [&] { eight = *DecisionTreeClassifier{12}.fit(x, vec(y)); });
  EXPECT_EQ(*one, *eight);
  std::vector<double> serial, pooled;
  parallel::run_with_threads(1, [&] { serial = *one->predict(x); });
  parallel::run_with_threads(8, [&] { pooled = *one->predict(x); });
  ASSERT_EQ(serial, pooled);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(pooled[i], one->predict_row(values.data() + i * p)) << i;
}

}  // namespace
}  // namespace rudivir::ml

namespace rudivir::ml {
namespace {

// Predictions of scikit-learn 1.2.1's DecisionTreeRegressor / DecisionTreeClassifier
// (max_depth 2 and 3, other settings default) fitted on the same scattered data,
// at the first ten probe rows: the reference library's output on that input.
// (Deeper trees meet ties between features in small nodes, which the reference
// breaks at random.)
TEST(DecisionTree, AgreesWithTheReferenceLibraryOnTieFreeData) {
  const double a[] = {0.7548776662, 0.5698402910, 0.4142135624};
  const std::size_t n = 200, p = 3, probes = 10;
  std::vector<double> values(n * p), yr(n), yc(n), probe(probes * p);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) values[i * p + j] = scatter(i, a[j]);
    const double* r = &values[i * p];
    yr[i] = std::sin(6 * r[0]) + r[1] * r[1] + 0.3 * scatter(i, 0.2360679775);
    yc[i] = (r[0] + r[2] + 0.5 * scatter(i, 0.2360679775) > 1.0 ? 1.0 : 0.0) + (r[1] > 0.6 ? 1.0 : 0.0);
  }
  for (std::size_t i = 0; i < probes; ++i)
    for (std::size_t j = 0; j < p; ++j) probe[i * p + j] = scatter(i + 5000, a[j]);
  const MatrixView x = MatrixView::row_major(values.data(), n, p);
  const MatrixView t = MatrixView::row_major(probe.data(), probes, p);
  struct Case {
    std::uint64_t depth;
    std::vector<double> regression, classification;
  };
  const Case cases[] = {
      {2,
       {0.962420195191245, 1.4878286321786618, 0.962420195191245, -0.41309638765373141, 0.962420195191245,
        0.962420195191245, 1.4878286321786618, -0.41309638765373141, 0.078091312138711705, 0.962420195191245},
       {1, 1, 0, 1, 2, 0, 1, 1, 2, 0}},
      {3,
       {0.45831496104582831, 1.5664088541005075, 1.0477303117389309, -0.48448264931249763, 0.45831496104582831,
        1.0477303117389309, 1.5664088541005075, -0.48448264931249763, 0.44158260961197199, 1.0477303117389309},
       {1, 2, 0, 1, 2, 0, 2, 1, 2, 1}},
  };
  for (const Case& c : cases) {
    const auto reg = DecisionTreeRegressor{c.depth}.fit(x, vec(yr));
    const auto cls = DecisionTreeClassifier{c.depth}.fit(x, vec(yc));
    ASSERT_TRUE(reg && cls);
    const auto pr = *reg->predict(t);
    for (std::size_t i = 0; i < probes; ++i) EXPECT_NEAR(pr[i], c.regression[i], 1e-12) << c.depth << " row " << i;
    EXPECT_EQ(*cls->predict(t), c.classification) << c.depth;
  }
}

}  // namespace
}  // namespace rudivir::ml
