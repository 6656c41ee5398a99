#include "ml/ensemble/extra_trees.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/ensemble/internal/draws.h"
#include "ml/ensemble/internal/members.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using test::make_data;

TEST(ExtraTrees, SameSeedSameModelOnAnyThreadCount) {
  const auto reg = make_data(400, 5, false);
  const auto cls = make_data(400, 5, true);
  ExtraTreesRegressor r;
  r.n_estimators = 16;
  r.random_state = 9;
  ExtraTreesClassifier c;
  c.n_estimators = 16;
  c.random_state = 9;
  std::optional<ExtraTreesRegressorModel> r1, r8;
  std::optional<ExtraTreesClassifierModel> c1, c8;
  parallel::run_with_threads(1, [&] {
    r1 = *r.fit(reg.view(), reg.target());
    c1 = *c.fit(cls.view(), cls.target());
  });
  parallel::run_with_threads(8, [&] {
    r8 = *r.fit(reg.view(), reg.target());
    c8 = *c.fit(cls.view(), cls.target());
  });
  EXPECT_EQ(*r1, *r8);
  EXPECT_EQ(*c1, *c8);
  EXPECT_EQ(*r1->predict(reg.view()), *r8->predict(reg.view()));
  EXPECT_GT(*c1->score(cls.view(), cls.target()), 0.95);
  r.random_state.reset();
  EXPECT_NE(r.fit(reg.view(), reg.target())->trees, r.fit(reg.view(), reg.target())->trees);
}

// A classification tree grown the plain way, by recursion: rows kept as index
// lists, each node drawing its m candidate columns, every candidate's range and
// class counts found by a scan of the node's rows, in the order of the draws.
std::vector<TreeNode> plain_classification_tree(MatrixView x, const std::vector<std::size_t>& labels,
                                                const ClassLabels& classes, std::size_t m, ChaChaRng& rng) {
  const ColumnDraws column_draws{&rng, m, nullptr};
  NodeColumnDraws candidates(x.cols, &column_draws);
  const std::size_t k = classes.size();
  const auto gini = [](const std::vector<double>& counts, double total) {
    double sum = 0.0;
    for (const double c : counts) sum += (c / total) * (c / total);
    return 1.0 - sum;
  };
  std::vector<TreeNode> nodes;
  // Grows the node of `rows` and its subtrees, left first; its index.
  const auto grow = [&](const auto& self, const std::vector<std::size_t>& rows, std::uint64_t depth) -> std::size_t {
    const std::size_t index = nodes.size();
    nodes.emplace_back();
    std::vector<double> counts(k, 0.0);
    for (const std::size_t r : rows) counts[labels[r]] += 1.0;
    std::size_t majority = 0, present = 0;
    for (std::size_t c = 0; c < k; ++c) {
      if (counts[c] >= counts[majority]) majority = c;
      if (counts[c] > 0.0) ++present;
    }
    nodes[index].value = classes[majority];
    if (depth >= kDefaultTreeDepth || rows.size() < 2 || present < 2) return index;
    const double s = static_cast<double>(rows.size());
    const double parent = gini(counts, s);
    double best_score = -std::numeric_limits<double>::infinity();
    std::size_t best_f = 0;
    double best_t = 0.0;
    for (const std::size_t f : candidates.next()) {
      const auto value = [&](std::size_t r) { return x(r, f); };
      double lo = std::numeric_limits<double>::infinity(), hi = -lo;
      for (const std::size_t r : rows) {
        lo = value(r) < lo ? value(r) : lo;
        hi = value(r) > hi ? value(r) : hi;
      }
      if (lo > hi || !(std::fabs(hi - lo) >= 1e-15)) continue;
      const double t = ensemble_internal::drawn_threshold(lo, hi, uniform01(rng));
      std::vector<double> left(k, 0.0), right(counts);
      double nl = 0.0;
      for (const std::size_t r : rows) {
        if (!(value(r) <= t)) continue;
        left[labels[r]] += 1.0;
        right[labels[r]] -= 1.0;
        nl += 1.0;
      }
      const double nr = s - nl;
      if (nl == 0 || nr == 0) continue;
      const double score = parent - (nl * gini(left, nl) + nr * gini(right, nr)) / s;
      if (score > best_score) {
        best_score = score;
        best_f = f;
        best_t = t;
      }
    }
    if (!(best_score > 0.0)) return index;
    std::vector<std::size_t> left_rows, right_rows;
    for (const std::size_t r : rows) (x(r, best_f) <= best_t ? left_rows : right_rows).push_back(r);
    nodes[index].feature = best_f;
    nodes[index].threshold = best_t;
    const std::size_t left = self(self, left_rows, depth + 1);
    const std::size_t right = self(self, right_rows, depth + 1);
    nodes[index].left = left;
    nodes[index].right = right;
    return index;
  };
  std::vector<std::size_t> all(x.rows);
  std::iota(all.begin(), all.end(), 0);
  grow(grow, all, 0);
  return nodes;
}

// The classifier's trees are those the plain way grows from the same draws:
// a few classes (counted a pass per class and column) and many (a pass per
// column, each row adding to its class), some absent from many nodes, repeated
// values, signed zeros and NaN cells.
TEST(ExtraTrees, ClassifierGrowsThePlainTrees) {
  struct Case {
    std::size_t p, classes;
  };
  for (const Case& shape : {Case{7, 4}, Case{4, 12}}) {
    SCOPED_TRACE(shape.classes);
    const std::size_t n = 300, p = shape.p;
    const double top = static_cast<double>(shape.classes) - 0.01;
    auto d = make_data(n, p, false);
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) {
      y[i] = std::floor(std::clamp((d.y[i] + 1.5) * top / 4.0, 0.0, top)) * 1.5 - 1.0;
      if (i % 5 == 0) d.x(i, 2) = std::round(d.x(i, 2) * 4.0);
      // Zeros of both signs at the low end of column 1: a range's sign is the
      // first zero's in node order.
      if (i % 7 == 1) d.x(i, 1) = (i / 7) % 2 == 0 ? -0.0 : 0.0;
      if (i % 17 == 3) d.x(i, i % p) = std::numeric_limits<double>::quiet_NaN();
    }
    ExtraTreesClassifier c;
    c.n_estimators = 4;
    c.random_state = 21;
    const ExtraTreesClassifierModel model = *c.fit(d.view(), VectorView::of(y));
    ASSERT_GE(model.n_classes, std::min<std::size_t>(shape.classes, 9));
    std::vector<std::size_t> labels(n);
    for (std::size_t i = 0; i < n; ++i) labels[i] = model.classes.exact_index(y[i]);
    const std::vector<std::uint64_t> seeds = ensemble_internal::member_seeds(c.random_state, c.n_estimators);
    for (std::size_t t = 0; t < seeds.size(); ++t) {
      SCOPED_TRACE(t);
      ChaChaRng rng = ChaChaRng::from_seed(seeds[t], kEstimatorRounds);
      const std::vector<TreeNode> plain =
          plain_classification_tree(d.view(), labels, model.classes, model.max_features, rng);
      EXPECT_GT(plain.size(), 15u);
      EXPECT_EQ(model.trees[t].nodes, plain);
    }
  }
}

// Candidate columns per node: the resolved count, every tree free to split on
// more columns than a node draws, and none drawn, no split.
TEST(ExtraTrees, CandidateColumnsPerNode) {
  struct Case {
    std::size_t p;
    std::optional<std::uint64_t> max_features;
    std::size_t expected;
  };
  const Case cases[] = {{1, std::nullopt, 1}, {4, std::nullopt, 2}, {9, std::nullopt, 3}, {3, 10, 3}, {5, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    const auto d = make_data(60, c.p, false);
    ExtraTreesRegressor r;
    r.n_estimators = 3;
    r.random_state = 4;
    r.max_features = c.max_features;
    const auto model = r.fit(d.view(), d.target());
    ASSERT_TRUE(model);
    EXPECT_EQ(model->max_features, c.expected);
    for (const auto& tree : model->trees) {
      std::vector<bool> used(c.p, false);
      std::size_t distinct = 0;
      for (const TreeNode& node : tree.nodes) {
        if (node.is_leaf() || used[node.feature]) continue;
        used[node.feature] = true;
        ++distinct;
      }
      if (c.expected == 0) {
        EXPECT_EQ(tree.nodes.size(), 1u);
      } else {
        // One subset per tree would cap this at the count a node draws.
        EXPECT_GT(distinct, std::min(c.expected, c.p - 1));
      }
    }
  }
}

TEST(ExtraTrees, SingleLeafTrees) {
  const auto d = make_data(20, 2, false);
  ExtraTreesRegressor r;
  r.n_estimators = 2;
  r.random_state = 1;
  const std::vector<double> constant(20, 4.0);
  const auto flat = r.fit(d.view(), VectorView::of(constant));
  ASSERT_TRUE(flat);
  for (const auto& tree : flat->trees) EXPECT_EQ(tree.nodes.size(), 1u);
  EXPECT_EQ(*flat->predict(d.view()), constant);
  r.max_depth = 0;
  const auto stump = r.fit(d.view(), d.target());
  double mean = 0;
  for (double v : d.y) mean += v;
  const auto stump_predictions = *stump->predict(d.view());
  for (double v : stump_predictions) EXPECT_NEAR(v, mean / 20, 1e-12);

  // Columns that are constant over the node give no candidate: a leaf.
  const std::vector<double> same(20 * 2, 1.0);
  r.max_depth.reset();
  const auto unsplit = r.fit(MatrixView::row_major(same.data(), 20, 2), d.target());
  for (const auto& tree : unsplit->trees) EXPECT_EQ(tree.nodes.size(), 1u);

  ExtraTreesClassifier c;
  c.n_estimators = 3;
  c.max_depth = 0;
  const std::vector<double> labels{0, 1, 0, 1};
  const std::vector<double> x{0, 1, 2, 3};
  const auto tie = c.fit(MatrixView::row_major(x.data(), 4, 1), VectorView::of(labels));
  EXPECT_EQ(*tie->predict(MatrixView::row_major(x.data(), 4, 1)), std::vector<double>(4, 1.0));
}

// A node's mean comes from the sum of its targets started at -0: a node whose
// targets are all -0 holds -0, one of +0 and -0 holds +0, whichever way the
// parent added them up.
TEST(ExtraTrees, LeavesOfSignedZeroTargetsKeepTheSign) {
  const std::size_t n = 60;
  Matrix x(n, 1);
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x(i, 0) = static_cast<double>(i);
    y[i] = i < 20 ? -0.0 : (i < 40 ? (i % 2 == 0 ? 0.0 : -0.0) : 1.0 + static_cast<double>(i % 3));
  }
  ExtraTreesRegressor config;
  config.n_estimators = 8;
  config.random_state = 11;
  const auto model = config.fit(x.view(), VectorView::of(y));
  ASSERT_TRUE(model);
  for (const ExtraTree& tree : model->trees) {
    for (const TreeNode& node : tree.nodes) {
      if (!node.is_leaf() || node.value != 0.0) continue;
      // The leaf's rows are those whose values lead to it.
      bool all_negative = true;
      for (std::size_t i = 0; i < n; ++i) {
        std::size_t at = 0;
        while (!tree.nodes[at].is_leaf()) {
          const TreeNode& split = tree.nodes[at];
          at = x(i, 0) <= split.threshold ? split.left : split.right;
        }
        if (&tree.nodes[at] == &node) all_negative = all_negative && std::signbit(y[i]);
      }
      EXPECT_EQ(std::signbit(node.value), all_negative);
    }
  }
}

TEST(ExtraTrees, PredictRefusesAnotherWidth) {
  const auto d = make_data(20, 3, true);
  ExtraTreesClassifier c;
  c.n_estimators = 2;
  const auto model = c.fit(d.view(), d.target());
  ASSERT_TRUE(model);
  Matrix wide(2, 4, 0.0);
  EXPECT_EQ(model->predict(wide.view()).error().to_string(), "dimension mismatch: expected 3 features, got 4 features");
  Matrix narrow(2, 2, 0.0);
  EXPECT_EQ(model->score(narrow.view(), d.target()).error().to_string(),
            "dimension mismatch: expected 3 features, got 2 features");
  const std::vector<double> y(3, 0.0);
  EXPECT_EQ(c.fit(d.view(), VectorView::of(y)).error().kind(), MlError::Kind::DimensionMismatch);
}

// The same rows stored by columns, or as every other row of a wider buffer,
// grow the same trees: also with more columns per tree than one gathering pass
// takes (two passes of eight and four).
TEST(ExtraTrees, AnyStorageOfTheRowsGrowsTheSameTrees) {
  const std::size_t n = 300, p = 13;
  const auto reg = make_data(n, p, false);
  const auto cls = make_data(n, p, true);
  std::vector<double> by_column(n * p), spaced(2 * n * p, -1.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      by_column[j * n + i] = reg.x(i, j);
      spaced[2 * i * p + j] = reg.x(i, j);
    }
  }
  const MatrixView columns{by_column.data(), n, p, 1, static_cast<std::ptrdiff_t>(n)};
  const MatrixView every_other{spaced.data(), n, p, static_cast<std::ptrdiff_t>(2 * p), 1};
  ExtraTreesRegressor r;
  r.n_estimators = 6;
  r.random_state = 5;
  r.max_features = 12;
  ExtraTreesClassifier c;
  c.n_estimators = 6;
  c.random_state = 5;
  c.max_features = 12;
  const ExtraTreesRegressorModel rows = *r.fit(reg.view(), reg.target());
  const ExtraTreesClassifierModel labels = *c.fit(reg.view(), cls.target());
  for (const MatrixView& view : {columns, every_other}) {
    EXPECT_EQ(*r.fit(view, reg.target()), rows);
    EXPECT_EQ(*c.fit(view, cls.target()), labels);
  }
  // Grown to one row per leaf on distinct targets, every tree gives each
  // training row back its own target: its splits saw the columns they name.
  for (const ExtraTree& tree : rows.trees) {
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(ensemble_internal::tree_value(tree.nodes, reg.view().data + i * p, 1), reg.y[i]);
    }
  }
}

}  // namespace
}  // namespace rudivir::ml
