#include "ml/ensemble/flat_forest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/ensemble/extra_trees.h"
#include "ml/ensemble/internal/members.h"
#include "ml/ensemble/random_forest.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using test::make_data;

// Rows to predict: the training rows, some cells NaN or infinite, an extra
// column the forest never saw, and a row count that is not a whole number of
// walking groups.
Matrix probe_rows(const Matrix& x, std::size_t rows) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Matrix out(rows, x.cols + 1, 0.0);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < x.cols; ++j) out(i, j) = x(i % x.rows, j);
    out(i, x.cols) = nan;
    if (i % 7 == 3) out(i, i % x.cols) = nan;
    if (i % 11 == 5) out(i, (i + 1) % x.cols) = (i % 2 ? inf : -inf);
  }
  return out;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The compact walk answers exactly what walking each tree's own nodes answers,
// on any number of threads: also when the rows are walked in several blocks
// (many trees) or in several runs per tree (many rows).
TEST(FlatForest, PredictsWhatTheTreesPredict) {
  struct Case {
    std::size_t n, p, rows, trees;
    std::optional<std::uint64_t> depth;
  };
  const Case cases[] = {{300, 6, 301, 20, std::nullopt}, {200, 3, 7, 5, 2},          {50, 1, 64, 3, 1},
                        {120, 9, 1, 1, std::nullopt},    {100, 4, 5003, 500, 3},     {200, 5, 40001, 3, std::nullopt},
                        // Votes of a byte each still fill several blocks.
                        {100, 4, 20011, 2000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " p=" << c.p << " rows=" << c.rows);
    const auto reg = make_data(c.n, c.p, false);
    const auto cls = make_data(c.n, c.p, true);
    const Matrix probe = probe_rows(reg.x, c.rows);
    RandomForestRegressor r;
    r.n_estimators = c.trees;
    r.random_state = 3;
    r.max_depth = c.depth;
    const RandomForestRegressorModel rm = *r.fit(reg.view(), reg.target());
    ASSERT_TRUE(rm.flat.usable());
    std::vector<double> got, got_eight;
    parallel::run_with_threads(1, [&] { got = *rm.predict(probe.view()); });
    parallel::run_with_threads(8, [&] { got_eight = *rm.predict(probe.view()); });
    ASSERT_EQ(std::memcmp(got.data(), got_eight.data(), got.size() * sizeof(double)), 0);
    for (std::size_t i = 0; i < c.rows; ++i) {
      double sum = 0.0;
      for (const auto& m : rm.trees)
        sum += ensemble_internal::tree_value(m.tree.nodes, probe.view().data + i * probe.cols, 1);
      EXPECT_TRUE(same_bits(got[i], sum / static_cast<double>(rm.trees.size()))) << i;
    }

    RandomForestClassifier k;
    k.n_estimators = c.trees;
    k.random_state = 3;
    k.max_depth = c.depth;
    const RandomForestClassifierModel km = *k.fit(cls.view(), cls.target());
    ASSERT_TRUE(km.flat.usable());
    Matrix shares, shares_eight;
    parallel::run_with_threads(1, [&] { shares = *km.predict_proba(probe.view()); });
    parallel::run_with_threads(8, [&] { shares_eight = *km.predict_proba(probe.view()); });
    ASSERT_EQ(shares.data, shares_eight.data);
    for (std::size_t i = 0; i < c.rows; ++i) {
      std::vector<double> votes(km.n_classes, 0.0);
      for (const auto& m : km.trees) {
        const std::size_t v = km.classes.tree_vote(
            ensemble_internal::tree_value(m.tree.nodes, probe.view().data + i * probe.cols, 1));
        if (v < km.n_classes) votes[v] += 1.0;
      }
      for (std::size_t j = 0; j < km.n_classes; ++j)
        EXPECT_TRUE(same_bits(shares(i, j), votes[j] / static_cast<double>(km.trees.size()))) << i << " " << j;
    }
  }
}

TEST(FlatForest, ExtraTreesPredictWhatTheirTreesPredict) {
  for (const std::size_t rows : {std::size_t{1}, std::size_t{13}, std::size_t{300}}) {
    SCOPED_TRACE(rows);
    const auto reg = make_data(300, 5, false);
    const auto cls = make_data(300, 5, true);
    Matrix probe = probe_rows(reg.x, rows);
    // Extra trees refuse columns they were not grown on.
    Matrix narrow(rows, reg.x.cols);
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t j = 0; j < reg.x.cols; ++j) narrow(i, j) = probe(i, j);
    ExtraTreesRegressor r;
    r.n_estimators = 9;
    r.random_state = 4;
    const ExtraTreesRegressorModel rm = *r.fit(reg.view(), reg.target());
    ExtraTreesClassifier k;
    k.n_estimators = 9;
    k.random_state = 4;
    const ExtraTreesClassifierModel km = *k.fit(cls.view(), cls.target());
    ASSERT_TRUE(rm.flat.usable() && km.flat.usable());
    const std::vector<double> got = *rm.predict(narrow.view());
    const Matrix shares = *km.predict_proba(narrow.view());
    for (std::size_t i = 0; i < rows; ++i) {
      const double* row = narrow.view().data + i * narrow.cols;
      double sum = 0.0;
      std::vector<double> votes(km.n_classes, 0.0);
      for (const auto& t : rm.trees) sum += ensemble_internal::tree_value(t.nodes, row, 1);
      for (const auto& t : km.trees) {
        const std::size_t v = km.classes.exact_index(ensemble_internal::tree_value(t.nodes, row, 1));
        if (v < km.n_classes) votes[v] += 1.0;
      }
      EXPECT_TRUE(same_bits(got[i], sum / 9.0)) << i;
      for (std::size_t j = 0; j < km.n_classes; ++j) EXPECT_TRUE(same_bits(shares(i, j), votes[j] / 9.0)) << i;
    }
  }
}

// A chain-shaped tree (every split peels one row off) walks to its deepest leaf.
TEST(FlatForest, WalksADeepChain) {
  std::vector<TreeNode> nodes;
  const std::size_t depth = 5000;
  for (std::size_t d = 0; d < depth; ++d) {
    // Node 2d splits at d; its left child is a leaf, its right child the next split.
    nodes.push_back({0, static_cast<double>(d), 0.0, 2 * d + 1, 2 * d + 2});
    nodes.push_back({0, 0.0, static_cast<double>(d), TreeNode::kNone, TreeNode::kNone});
  }
  nodes.push_back({0, 0.0, -1.0, TreeNode::kNone, TreeNode::kNone});
  FlatForest flat;
  flat.add(nodes, std::vector<std::size_t>{2}, nullptr, FlatForest::Vote::None);
  ASSERT_TRUE(flat.usable());
  Matrix x(9, 3, 0.0);
  const double values[] = {0.0, 0.5, 17.0, 4999.0, 4999.5, 1e9, -3.0, std::numeric_limits<double>::quiet_NaN(), 2.0};
  const double expected[] = {0.0, 1.0, 17.0, 4999.0, -1.0, -1.0, 0.0, -1.0, 2.0};
  for (std::size_t i = 0; i < 9; ++i) x(i, 2) = values[i];
  const std::vector<double> got = flat.value_means(x.view());
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(got[i], expected[i]) << values[i];
}


// Every shape of a split's children (a leaf on the left, on the right, on both
// sides, on neither) and a tree that is one leaf, in one forest: the mean and
// the votes equal those of walking each tree's own nodes, for the rows walked
// in groups and the one row after them.
TEST(FlatForest, ReachesLeavesOfEveryShape) {
  using Nodes = std::vector<TreeNode>;
  const std::size_t none = TreeNode::kNone;
  // A chain whose splits keep their leaf on the right: split d at -d sends the
  // rows above -d to leaf d and the others on.
  Nodes right_chain;
  const std::size_t depth = 3000;
  for (std::size_t d = 0; d < depth; ++d) {
    right_chain.push_back({0, -static_cast<double>(d), 0.0, 2 * d + 2, 2 * d + 1});
    right_chain.push_back({0, 0.0, static_cast<double>(d), none, none});
  }
  right_chain.push_back({0, 0.0, 3.0, none, none});
  // Two levels: both children of the root split, all four leaves under them;
  // the nodes stored out of walking order.
  const Nodes balanced = {{1, 0.0, 0.0, 2, 1},      {0, 1.0, 0.0, 5, 6},      {0, -1.0, 0.0, 3, 4},
                          {0, 0.0, 0.0, none, none}, {0, 0.0, 1.0, none, none}, {0, 0.0, 2.0, none, none},
                          {0, 0.0, 3.0, none, none}};
  // Left split, right leaf at the root; the left split's children both leaves.
  const Nodes mixed = {{0, 2.0, 0.0, 1, 4}, {1, 0.5, 0.0, 2, 3}, {0, 0.0, 1.0, none, none},
                       {0, 0.0, 2.0, none, none}, {0, 0.0, 3.0, none, none}};
  const Nodes leaf = {{0, 0.0, 2.0, none, none}};
  const std::vector<Nodes> trees = {right_chain, balanced, leaf, mixed};
  const std::vector<std::vector<std::size_t>> columns = {{1}, {1, 0}, {}, {0, 1}};

  std::vector<double> labels = {0.0, 1.0, 2.0, 3.0};
  const ClassLabels classes = ClassLabels::of(VectorView::of(labels));
  FlatForest values, votes;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    values.add(trees[t], columns[t], nullptr, FlatForest::Vote::None);
    votes.add(trees[t], columns[t], &classes, FlatForest::Vote::Exact);
  }
  ASSERT_TRUE(values.usable() && votes.usable());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double cells[] = {0.5, -0.5, -1.0, -10.5, -2999.0, -2999.5, -3000.0, -1e9, 1e9, 2.0, 1.0, nan, 0.0};
  const std::size_t count = std::size(cells);
  Matrix x(count * count, 2, 0.0);
  for (std::size_t i = 0; i < x.rows; ++i) {
    x(i, 0) = cells[i / count];
    x(i, 1) = cells[i % count];
  }
  const std::vector<double> means = values.value_means(x.view());
  const Matrix shares = votes.vote_shares(x.view(), classes.size());
  for (std::size_t i = 0; i < x.rows; ++i) {
    double sum = 0.0;
    std::vector<double> counted(classes.size(), 0.0);
    for (std::size_t t = 0; t < trees.size(); ++t) {
      const double value = ensemble_internal::member_predict(trees[t], columns[t], x.view().data + 2 * i, 1);
      sum += value;
      // The chain's leaves beyond 3 vote for no class.
      if (const std::size_t c = classes.exact_index(value); c < classes.size()) counted[c] += 1.0;
    }
    EXPECT_TRUE(same_bits(means[i], sum / 4.0)) << x(i, 0) << " " << x(i, 1);
    for (std::size_t c = 0; c < classes.size(); ++c) EXPECT_EQ(shares(i, c), counted[c] / 4.0) << i << " " << c;
  }
}

}  // namespace
}  // namespace rudivir::ml

namespace rudivir::ml {
namespace {

// Leaves voting for every class, the last one too, and for none, with class
// counts on both sides of what one byte per vote can hold and of the few that
// are counted a class at a time: the shares equal the trees' own votes
// counted, on one thread and on eight.
TEST(FlatForest, CountsVotesOfEveryClassCount) {
  const std::size_t depth = 300;
  for (const std::size_t k : {std::size_t{2}, std::size_t{8}, std::size_t{9}, std::size_t{254}, std::size_t{255},
                              std::size_t{256}, std::size_t{300}}) {
    SCOPED_TRACE(k);
    std::vector<double> labels(k);
    for (std::size_t c = 0; c < k; ++c) labels[c] = static_cast<double>(c);
    const ClassLabels classes = ClassLabels::of(VectorView::of(labels));
    // Tree t: split d at d sends a row to leaf d, labelled (d + t) mod (k + 1),
    // so label k (no class) comes up too.
    std::vector<std::vector<TreeNode>> trees(7);
    const std::vector<std::size_t> columns = {0};
    FlatForest flat;
    for (std::size_t t = 0; t < trees.size(); ++t) {
      for (std::size_t d = 0; d < depth; ++d) {
        trees[t].push_back({0, static_cast<double>(d), 0.0, 2 * d + 1, 2 * d + 2});
        trees[t].push_back({0, 0.0, static_cast<double>((d + t) % (k + 1)), TreeNode::kNone, TreeNode::kNone});
      }
      trees[t].push_back({0, 0.0, static_cast<double>(k - 1), TreeNode::kNone, TreeNode::kNone});
      flat.add(trees[t], columns, &classes, FlatForest::Vote::Exact);
    }
    ASSERT_TRUE(flat.usable());
    Matrix x(5003, 1, 0.0);
    for (std::size_t i = 0; i < x.rows; ++i) x(i, 0) = static_cast<double>(i % (depth + 3)) - 1.5;
    Matrix shares, shares_eight;
    parallel::run_with_threads(1, [&] { shares = flat.vote_shares(x.view(), k); });
    parallel::run_with_threads(8, [&] { shares_eight = flat.vote_shares(x.view(), k); });
    ASSERT_EQ(shares.data, shares_eight.data);
    for (std::size_t i = 0; i < x.rows; ++i) {
      std::vector<double> counted(k, 0.0);
      for (const auto& tree : trees) {
        const double value = ensemble_internal::member_predict(tree, columns, x.view().data + i, 1);
        if (const std::size_t c = classes.exact_index(value); c < k) counted[c] += 1.0;
      }
      for (std::size_t c = 0; c < k; ++c) ASSERT_EQ(shares(i, c), counted[c] / 7.0) << i << " " << c;
    }
  }
}

}  // namespace
}  // namespace rudivir::ml

namespace rudivir::ml {
namespace {

// The shares of votes over the rows of x equal the votes of each tree's own
// nodes counted.
void expect_votes_of_trees(const Matrix& shares, const std::vector<std::vector<TreeNode>>& trees,
                           std::span<const std::size_t> columns, const ClassLabels& classes, MatrixView x) {
  ASSERT_EQ(shares.rows, x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) {
    std::vector<double> counted(classes.size(), 0.0);
    for (const auto& tree : trees) {
      const double value = ensemble_internal::member_predict(tree, columns, x.data + i * x.row_stride, x.col_stride);
      if (const std::size_t c = classes.exact_index(value); c < classes.size()) counted[c] += 1.0;
    }
    for (std::size_t c = 0; c < classes.size(); ++c) {
      ASSERT_TRUE(same_bits(shares(i, c), counted[c] / static_cast<double>(trees.size())))
          << "row " << i << " (" << x.data[i * x.row_stride] << ") class " << c;
    }
  }
}

// A search tree on `column` over sorted distinct thresholds: leaf j takes the
// values above threshold j - 1 and at most threshold j and holds j mod
// `classes`, so a place found one off changes the vote.
std::vector<TreeNode> search_tree(const std::vector<double>& cuts, std::size_t column, std::size_t classes) {
  std::vector<TreeNode> nodes;
  const auto grow = [&](const auto& self, std::size_t lo, std::size_t hi) -> std::size_t {
    const std::size_t index = nodes.size();
    nodes.push_back({column, 0.0, static_cast<double>(lo % classes), TreeNode::kNone, TreeNode::kNone});
    if (lo == hi) return index;
    const std::size_t mid = lo + (hi - lo) / 2;
    nodes[index].threshold = cuts[mid];
    const std::size_t left = self(self, lo, mid);
    const std::size_t right = self(self, mid + 1, hi);
    nodes[index].left = left;
    nodes[index].right = right;
    return index;
  };
  grow(grow, 0, cuts.size());
  return nodes;
}

// Votes on enough rows compare each value's place among a column's thresholds
// instead of the value: for every value, equal to a threshold, one step either
// side of it, either zero, either infinity and NaN, and for thresholds that are
// themselves infinite, zero of either sign, subnormal or NaN (which no value is
// at most), the many-row and the few-row votes are each tree's own: with those
// thresholds alone, and with column 1 crowded by thousands more (a dense
// run of subnormals around zero among them), so its values are placed
// through a grid of slots.
TEST(FlatForest, RanksValuesAsTheirThresholdsDo) {
  for (const bool crowded : {false, true}) {
    SCOPED_TRACE(crowded ? "crowded" : "alone");
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double big = std::numeric_limits<double>::max();
    const std::vector<double> thresholds = {-inf, -big, -1.5, -tiny, -0.0, 0.0, tiny, 1.0, 3.25, big, inf, nan};
    // One chain per threshold order, so columns 0 and 1 both hold every
    // threshold and -0.0 and 0.0 meet in one column: split d of a chain sends
    // the rows at most its threshold to leaf d.
    const auto chain = [&](std::size_t shift, std::size_t column) {
      std::vector<TreeNode> nodes;
      const std::size_t m = thresholds.size();
      for (std::size_t d = 0; d < m; ++d) {
        nodes.push_back({column, thresholds[(d + shift) % m], 0.0, 2 * d + 1, 2 * d + 2});
        nodes.push_back({0, 0.0, static_cast<double>(d), TreeNode::kNone, TreeNode::kNone});
      }
      nodes.push_back({0, 0.0, -1.0, TreeNode::kNone, TreeNode::kNone});
      return nodes;
    };
    std::vector<std::vector<TreeNode>> trees;
    for (std::size_t shift = 0; shift < thresholds.size(); ++shift) trees.push_back(chain(shift, shift % 2));
    // A split whose left child is a leaf and one whose right child is.
    trees.push_back({{1, 0.0, 0.0, 1, 2}, {0, 0.0, 5.0, TreeNode::kNone, TreeNode::kNone}, {0, -0.0, 0.0, 3, 4},
                     {0, 0.0, 6.0, TreeNode::kNone, TreeNode::kNone}, {0, 0.0, 7.0, TreeNode::kNone, TreeNode::kNone}});
    if (crowded) {
      std::vector<double> more;
      for (int k = -3000; k <= 3000; ++k) more.push_back(k / 1000.0 + 1e-4);
      for (int k = -500; k <= 500; ++k) more.push_back(tiny * (2 * k + 1));
      std::sort(more.begin(), more.end());
      trees.push_back(search_tree(more, 1, thresholds.size()));
    }
    const std::vector<std::size_t> columns = {0, 1};
    std::vector<double> labels = {-1.0};
    for (std::size_t d = 0; d < thresholds.size(); ++d) labels.push_back(static_cast<double>(d));
    const ClassLabels classes = ClassLabels::of(VectorView::of(labels));
    FlatForest flat;
    for (const auto& tree : trees) flat.add(tree, columns, &classes, FlatForest::Vote::Exact);
    ASSERT_TRUE(flat.usable());
    ASSERT_TRUE(flat.ranked());

    std::vector<double> cells = {nan, 0.0, -0.0, inf, -inf};
    for (const double t : thresholds) {
      cells.push_back(t);
      cells.push_back(std::nextafter(t, inf));
      cells.push_back(std::nextafter(t, -inf));
    }
    const std::size_t count = cells.size();
    // Every pair of cells, repeated past the row count the ranked walk starts
    // at, and once alone.
    Matrix many(4 * count * count + 5, 2, 0.0), few(count * count, 2, 0.0);
    for (std::size_t i = 0; i < many.rows; ++i) {
      many(i, 0) = cells[(i / count) % count];
      many(i, 1) = cells[i % count];
    }
    for (std::size_t i = 0; i < few.rows; ++i) {
      few(i, 0) = many(i, 0);
      few(i, 1) = many(i, 1);
    }
    Matrix shares;
    parallel::run_with_threads(8, [&] { shares = flat.vote_shares(many.view(), classes.size()); });
    expect_votes_of_trees(shares, trees, columns, classes, many.view());
    expect_votes_of_trees(flat.vote_shares(few.view(), classes.size()), trees, columns, classes, few.view());
  }
}

// Every lane of a walking group reads its own row's code, on columns at every
// offset the ranked form allows: row i is above 0 everywhere but on one column
// of its own, so a chain of splits at 0 over all the columns (in ascending,
// descending and strided order) sends it to the leaf of that column, and a
// code read for the wrong row or column sends it elsewhere.
TEST(FlatForest, EachLaneReadsItsOwnCodes) {
  const std::size_t width = FlatForest::kMaxRankedColumns;
  struct Case {
    const char* order;
    std::size_t first, stride;
  };
  const Case cases[] = {{"ascending", 0, 1}, {"descending", width - 1, width - 1}, {"strided", 5, 37}};
  const std::vector<double> labels = {0.0, 1.0, 2.0, 3.0, 4.0};
  const ClassLabels classes = ClassLabels::of(VectorView::of(labels));
  std::vector<std::vector<TreeNode>> trees;
  for (const Case& c : cases) {
    std::vector<TreeNode> nodes;
    for (std::size_t d = 0; d < width; ++d) {
      nodes.push_back({(c.first + d * c.stride) % width, 0.0, 0.0, 2 * d + 1, 2 * d + 2});
      nodes.push_back({0, 0.0, static_cast<double>(d % 5), TreeNode::kNone, TreeNode::kNone});
    }
    nodes.push_back({0, 0.0, 4.0, TreeNode::kNone, TreeNode::kNone});
    trees.push_back(std::move(nodes));
  }
  std::vector<std::size_t> columns(width);
  std::iota(columns.begin(), columns.end(), std::size_t{0});
  FlatForest flat;
  for (const auto& tree : trees) flat.add(tree, columns, &classes, FlatForest::Vote::Exact);
  ASSERT_TRUE(flat.usable());
  ASSERT_TRUE(flat.ranked());
  // Neighbouring rows, which share a walking group, stop on columns far apart;
  // some rows stop nowhere and reach the last leaf.
  Matrix x(4099, width, 1.0);
  for (std::size_t i = 0; i < x.rows; ++i) {
    if (i % 97 != 13) x(i, (i * 131) % width) = -1.0;
  }
  Matrix shares, shares_eight;
  parallel::run_with_threads(1, [&] { shares = flat.vote_shares(x.view(), classes.size()); });
  parallel::run_with_threads(8, [&] { shares_eight = flat.vote_shares(x.view(), classes.size()); });
  ASSERT_EQ(shares.data, shares_eight.data);
  expect_votes_of_trees(shares, trees, columns, classes, x.view());
}

// The ranked form holds at most kMaxRankedColumns columns and kMaxCuts distinct
// thresholds on a column; past either the forest walks its splits, with the
// same answers.
TEST(FlatForest, RankedFormLimits) {
  // Each threshold `repeats` times: the limit counts distinct thresholds.
  struct Case {
    std::size_t columns, cuts, repeats;
    bool ranked;
  };
  const Case cases[] = {{FlatForest::kMaxRankedColumns, 2, 1, true},
                        {FlatForest::kMaxRankedColumns + 1, 2, 1, false},
                        {1, FlatForest::kMaxCuts, 1, true},
                        {1, FlatForest::kMaxCuts + 1, 1, false},
                        {1, FlatForest::kMaxCuts, 2, true},
                        {2, FlatForest::kMaxCuts + 1, 2, false}};
  const std::vector<double> labels = {0.0, 1.0, 2.0, 3.0, 4.0};
  const ClassLabels classes = ClassLabels::of(VectorView::of(labels));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.columns << " columns, " << c.cuts << " thresholds " << c.repeats
                                    << " times");
    // A chain: split d, on column d mod columns at threshold (d / columns) mod
    // cuts (so each column gets the thresholds 0 .. cuts - 1 `repeats` times),
    // sends the rows at most its threshold to leaf d.
    const std::size_t splits = c.columns * c.cuts * c.repeats;
    std::vector<TreeNode> nodes;
    for (std::size_t d = 0; d < splits; ++d) {
      nodes.push_back(
          {d % c.columns, static_cast<double>((d / c.columns) % c.cuts), 0.0, 2 * d + 1, 2 * d + 2});
      nodes.push_back({0, 0.0, static_cast<double>(d), TreeNode::kNone, TreeNode::kNone});
    }
    nodes.push_back({0, 0.0, 4.0, TreeNode::kNone, TreeNode::kNone});
    // Leaf d votes for class d mod 5.
    for (TreeNode& node : nodes) node.value = std::fmod(node.value, 5.0);
    FlatForest flat;
    flat.add(nodes, {}, &classes, FlatForest::Vote::Exact);
    ASSERT_TRUE(flat.usable());
    EXPECT_EQ(flat.ranked(), c.ranked);
    // Rows whose walks end early, and a few that go to the chain's end.
    Matrix x(4099, c.columns, 0.0);
    for (std::size_t i = 0; i < x.rows; ++i) {
      const double v = i % 500 == 7 ? 1e300 : static_cast<double>(i % 13) - 0.5;
      for (std::size_t j = 0; j < c.columns; ++j) x(i, j) = v;
    }
    const Matrix shares = flat.vote_shares(x.view(), classes.size());
    for (std::size_t i = 0; i < x.rows; ++i) {
      const std::size_t leaf = leaf_of(nodes, [&](std::size_t f) { return x(i, f); });
      for (std::size_t k = 0; k < classes.size(); ++k)
        ASSERT_EQ(shares(i, k), classes[k] == nodes[leaf].value ? 1.0 : 0.0) << i;
    }
  }
}

}  // namespace
}  // namespace rudivir::ml

namespace rudivir::ml {
namespace {

// Every shape of tree up to four levels deep (so every way leaves can sit in
// and just below the levels a group of rows passes in one step), at
// thresholds and columns that vary from tree to tree, one forest of them all:
// the votes of many rows are each tree's own.
TEST(FlatForest, WalksTopsOfEveryShape) {
  using Nodes = std::vector<TreeNode>;
  const std::size_t none = TreeNode::kNone;
  // Shapes as nested pairs: -1 a leaf, else the index of its two children in
  // `pairs`.
  std::vector<std::pair<int, int>> pairs;
  std::vector<std::vector<int>> shapes = {{-1}};
  for (int level = 1; level <= 4; ++level) {
    std::vector<int> next = {-1};
    for (const int l : shapes.back())
      for (const int r : shapes.back()) {
        pairs.emplace_back(l, r);
        next.push_back(static_cast<int>(pairs.size()) - 1);
      }
    shapes.push_back(std::move(next));
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double thresholds[] = {-1.0, -0.5, 0.0, 0.5, 1.0, nan};
  std::vector<Nodes> trees;
  std::size_t draw = 0;
  for (const int shape : shapes.back()) {
    Nodes nodes;
    std::size_t leaves = 0;
    // Children are stored after their parent, the right one first.
    const auto grow = [&](const auto& self, int at) -> std::size_t {
      const std::size_t index = nodes.size();
      nodes.push_back({0, 0.0, 0.0, none, none});
      if (at < 0) {
        nodes[index].value = static_cast<double>(leaves++ % 4);
        return index;
      }
      ++draw;
      nodes[index].feature = draw % 3;
      nodes[index].threshold = thresholds[(draw * 7) % std::size(thresholds)];
      const std::size_t right = self(self, pairs[static_cast<std::size_t>(at)].second);
      const std::size_t left = self(self, pairs[static_cast<std::size_t>(at)].first);
      nodes[index].left = left;
      nodes[index].right = right;
      return index;
    };
    grow(grow, shape);
    trees.push_back(std::move(nodes));
  }
  ASSERT_EQ(trees.size(), std::size_t{677});
  const std::vector<std::size_t> columns = {2, 0, 1};
  const std::vector<double> labels = {0.0, 1.0, 2.0, 3.0};
  const ClassLabels classes = ClassLabels::of(VectorView::of(labels));
  FlatForest flat;
  for (const auto& tree : trees) flat.add(tree, columns, &classes, FlatForest::Vote::Exact);
  ASSERT_TRUE(flat.usable());
  ASSERT_TRUE(flat.ranked());
  const double cells[] = {-1.5, -1.0, -0.75, -0.5, 0.0, 0.25, 0.5, 1.0, 2.0, nan,
                          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  const std::size_t count = std::size(cells);
  Matrix x(4 * count * count * count + 3, 3, 0.0);
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t j = 0, digit = i; j < 3; ++j, digit /= count) x(i, j) = cells[digit % count];
  Matrix shares, shares_eight;
  parallel::run_with_threads(1, [&] { shares = flat.vote_shares(x.view(), classes.size()); });
  parallel::run_with_threads(8, [&] { shares_eight = flat.vote_shares(x.view(), classes.size()); });
  ASSERT_EQ(shares.data, shares_eight.data);
  expect_votes_of_trees(shares, trees, columns, classes, x.view());
}

// A search tree over many thresholds of one column (spread like data, a dense
// cluster, far outliers): leaf j takes the values above threshold j - 1 and
// at most threshold j, so a value's place found one off anywhere changes its
// class. Rows at, beside and between the thresholds.
TEST(FlatForest, PlacesValuesAmongManyThresholds) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  std::vector<double> cuts;
  for (int i = 0; i < 30000; ++i) cuts.push_back(normal(rng));
  for (int i = 0; i < 3000; ++i) cuts.push_back(0.25 + 1e-13 * normal(rng));
  cuts.insert(cuts.end(), {-1e300, 1e300, -std::numeric_limits<double>::infinity(), 5e-324, -5e-324});
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  const std::vector<TreeNode> nodes = search_tree(cuts, 0, 5);
  const std::vector<double> labels = {0.0, 1.0, 2.0, 3.0, 4.0};
  const ClassLabels classes = ClassLabels::of(VectorView::of(labels));
  const std::vector<std::vector<TreeNode>> trees = {nodes};
  const std::vector<std::size_t> columns = {0};
  FlatForest flat;
  flat.add(nodes, columns, &classes, FlatForest::Vote::Exact);
  ASSERT_TRUE(flat.usable());
  ASSERT_TRUE(flat.ranked());
  std::vector<double> values = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(), 0.0, -0.0};
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    values.push_back(cuts[i]);
    values.push_back(std::nextafter(cuts[i], std::numeric_limits<double>::infinity()));
    values.push_back(std::nextafter(cuts[i], -std::numeric_limits<double>::infinity()));
  }
  Matrix x(values.size(), 1, 0.0);
  for (std::size_t i = 0; i < x.rows; ++i) x(i, 0) = values[i];
  expect_votes_of_trees(flat.vote_shares(x.view(), classes.size()), trees, columns, classes, x.view());
}

// Many trees sharing thresholds on a few columns, so each column's thresholds
// are sorted in several ranges and equal ones (-0.0 and 0.0 among them) repeat
// across trees and meet at the ranges' edges; some are NaN, infinite or
// subnormal. Whatever the thread count, the votes of many rows are each tree's
// own, for values at, just above and just below every threshold.
TEST(FlatForest, RanksThresholdsRepeatedAcrossManyTrees) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double big = std::numeric_limits<double>::max();
  // Values on a coarse grid repeat often; the others are rare.
  std::vector<double> pool = {-inf, -big, -tiny, -0.0, 0.0, tiny, 3 * tiny, big, inf};
  for (int i = 0; i < 20000; ++i) pool.push_back(i % 2 == 0 ? std::round(normal(rng) * 64.0) / 64.0 : normal(rng));
  const std::size_t columns_used = 3;
  std::vector<std::vector<TreeNode>> trees;
  for (std::size_t t = 0; t < 36; ++t) {
    std::vector<double> cuts;
    for (std::size_t k = 0; k < 7000; ++k) cuts.push_back(pool[rng() % pool.size()]);
    // Either zero first, then by value: the trees keep both signs of zero.
    std::sort(cuts.begin(), cuts.end(), [](double a, double b) {
      return a < b || (a == b && std::signbit(a) && !std::signbit(b));
    });
    cuts.erase(std::unique(cuts.begin(), cuts.end(), [](double a, double b) {
                 return std::memcmp(&a, &b, sizeof a) == 0;
               }),
               cuts.end());
    std::vector<TreeNode> nodes = search_tree(cuts, t % columns_used, 5);
    // A few splits on other columns, and a few whose threshold is NaN.
    for (std::size_t i = t; i < nodes.size(); i += 97) {
      if (nodes[i].is_leaf()) continue;
      if (i % 3 == 0) nodes[i].threshold = std::numeric_limits<double>::quiet_NaN();
      else nodes[i].feature = (nodes[i].feature + 1) % columns_used;
    }
    trees.push_back(std::move(nodes));
  }
  const std::vector<double> labels = {0.0, 1.0, 2.0, 3.0, 4.0};
  const ClassLabels classes = ClassLabels::of(VectorView::of(labels));
  const std::vector<std::size_t> columns = {0, 1, 2};
  FlatForest flat;
  flat.add_trees(
      trees.size(),
      [&](std::size_t t) { return std::pair<std::span<const TreeNode>, std::span<const std::size_t>>(trees[t], columns); },
      &classes, FlatForest::Vote::Exact);
  ASSERT_TRUE(flat.usable());
  ASSERT_TRUE(flat.ranked());
  std::vector<double> values = {std::numeric_limits<double>::quiet_NaN()};
  for (const double v : pool) {
    values.push_back(v);
    values.push_back(std::nextafter(v, inf));
    values.push_back(std::nextafter(v, -inf));
  }
  std::sort(values.begin() + 1, values.end());
  Matrix x(values.size(), columns_used, 0.0);
  for (std::size_t i = 0; i < x.rows; ++i) {
    for (std::size_t j = 0; j < columns_used; ++j) x(i, j) = values[(i + 7919 * j) % values.size()];
  }
  const Matrix shares = flat.vote_shares(x.view(), classes.size());
  expect_votes_of_trees(shares, trees, columns, classes, x.view());
  for (const std::size_t threads : {1, 8, 15}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    FlatForest again;
    Matrix again_shares;
    parallel::run_with_threads(threads, [&] {
      again.add_trees(
          trees.size(),
          [&](std::size_t t) {
            return std::pair<std::span<const TreeNode>, std::span<const std::size_t>>(trees[t], columns);
          },
          &classes, FlatForest::Vote::Exact);
      again_shares = again.vote_shares(x.view(), classes.size());
    });
    EXPECT_TRUE(again == flat);
    ASSERT_TRUE(std::equal(again_shares.data.begin(), again_shares.data.end(), shares.data.begin(), same_bits));
  }
}

}  // namespace
}  // namespace rudivir::ml
