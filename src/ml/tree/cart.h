// CART decision trees: the regressor (leaves hold the mean target) and the
// classifier (leaves hold the majority class label). Every tree-based ensemble
// grows its members with these fits and predicts with these predicts, choosing
// rows (and, for bagging, columns) itself beforehand; the random forests instead
// hand the fit a generator with which each node draws its candidate columns.
//
// A fitted tree is a flat node array in depth-first, left-before-right order with
// the root at 0; growth keeps its own stack, so no depth overflows the thread's.
// A sample goes left when its value in `feature` is <= `threshold`, otherwise
// (NaN included) right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ml/core/chacha.h"
#include "ml/core/error.h"
#include "ml/core/estimator.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

// An absent max_depth is not unlimited: trees stop at this depth.
inline constexpr std::uint64_t kDefaultTreeDepth = 100;

struct TreeNode {
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  std::size_t feature = 0;
  double threshold = 0.0;
  // The prediction of a leaf.
  double value = 0.0;
  std::size_t left = kNone;
  std::size_t right = kNone;

  bool is_leaf() const { return left == kNone; }
  friend bool operator==(const TreeNode&, const TreeNode&) = default;
};

// The leaf a sample reaches; value_of(feature) reads the sample.
template <typename ValueOf>
std::size_t leaf_of(std::span<const TreeNode> nodes, ValueOf&& value_of) {
  std::size_t i = 0;
  while (!nodes[i].is_leaf()) {
    const TreeNode& node = nodes[i];
    i = value_of(node.feature) <= node.threshold ? node.left : node.right;
  }
  return i;
}

// The most nodes a tree grown on n samples within depth_limit can have, so node
// arrays can be sized once (pages never written cost no memory).
std::size_t max_tree_nodes(std::size_t n, std::uint64_t depth_limit);

// Gives back the room a grown node array reserved and did not fill, when that is
// more than the nodes themselves.
void trim_nodes(std::vector<TreeNode>& nodes);

// A target near the largest doubles overflows a leaf's mean: a regression fit whose
// leaves are not all finite fails with "numerical error: leaf values are not finite —
// scale the target" rather than predicting infinities.
std::expected<void, MlError> check_leaf_values(std::span<const TreeNode> nodes);

struct FittedDecisionTreeRegressor {
  std::vector<TreeNode> nodes;
  std::size_t n_features = 0;

  // Refuses a column count other than n_features.
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  // One row read through `col_stride`; the caller guarantees the width.
  double predict_row(const double* row, std::ptrdiff_t col_stride = 1) const {
    return nodes[leaf_of(nodes, [&](std::size_t f) { return row[static_cast<std::ptrdiff_t>(f) * col_stride]; })]
        .value;
  }
  friend bool operator==(const FittedDecisionTreeRegressor&, const FittedDecisionTreeRegressor&) = default;
};

struct FittedDecisionTreeClassifier {
  std::vector<TreeNode> nodes;
  std::size_t n_features = 0;
  std::size_t n_classes = 0;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  double predict_row(const double* row, std::ptrdiff_t col_stride = 1) const {
    return nodes[leaf_of(nodes, [&](std::size_t f) { return row[static_cast<std::ptrdiff_t>(f) * col_stride]; })]
        .value;
  }
  friend bool operator==(const FittedDecisionTreeClassifier&, const FittedDecisionTreeClassifier&) = default;
};

// A tree's nodes packed for walking many rows: the walk reads 16 bytes a node
// (leaf values are kept apart), so a tree of a few thousand nodes stays in the
// first-level cache, the left child of a split being the node after it. Rows
// walked side by side step without branching on the comparison, whose outcome
// on unseen rows no predictor guesses. Made from a node array in depth-first,
// left-before-right order; empty for any other array (and for one of 2^32 nodes
// or more), whose walks then read the nodes themselves. A walk reaches the leaf
// the nodes' own walk reaches and answers its value.
class PackedTree {
 public:
  PackedTree() = default;
  explicit PackedTree(std::span<const TreeNode> nodes);

  bool empty() const { return nodes_.empty(); }
  // The leaf values of rows [begin, end) of x into out[begin, end); x has the
  // width the tree was grown on.
  void walk(MatrixView x, std::size_t begin, std::size_t end, double* out) const;

 private:
  // A leaf is a split on column 0 at a NaN threshold whose right child is
  // itself: every value goes right, so a walk steps without asking whether it
  // has arrived, and has arrived when a step leaves it where it was.
  struct Node {
    double threshold;
    std::uint32_t feature;
    std::uint32_t right;
  };

  template <bool kUnitStride>
  void walk_rows(MatrixView x, std::size_t begin, std::size_t end, double* out) const;

  std::vector<Node> nodes_;
  // By node; read at leaves only.
  std::vector<double> values_;
};

// A fitted tree kept with its packed nodes, made once when it is fitted: the
// model the boxed tree estimators hold. It predicts what the tree predicts;
// equality is the tree's.
template <typename Fitted>
struct PackedTreeModel {
  explicit PackedTreeModel(Fitted fitted) : tree(std::move(fitted)), packed(tree.nodes) {}

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  friend bool operator==(const PackedTreeModel& a, const PackedTreeModel& b) { return a.tree == b.tree; }

  Fitted tree;
  PackedTree packed;
};

extern template struct PackedTreeModel<FittedDecisionTreeRegressor>;
extern template struct PackedTreeModel<FittedDecisionTreeClassifier>;

// The rows of every column of a training matrix in the order tree growth sorts
// them: ascending value, ties by row, NaN rows last in row order. A column is
// sorted when first asked for (once, whichever thread asks), so it serves every
// tree grown on a sample of the matrix's rows and columns no tree draws cost
// nothing. The matrix must outlive the orders.
class ColumnOrders {
 public:
  explicit ColumnOrders(MatrixView x);
  ColumnOrders(const ColumnOrders&) = delete;
  ColumnOrders& operator=(const ColumnOrders&) = delete;
  ~ColumnOrders();

  std::size_t rows() const { return x_.rows; }
  // Column f's rows in order, and their values in the same order.
  std::span<const std::size_t> column(std::size_t f) const;
  std::span<const double> values(std::size_t f) const;

 private:
  struct Column;
  const Column& sorted(std::size_t f) const;

  MatrixView x_;
  std::unique_ptr<Column[]> columns_;
};

// The training matrix whose row j is row rows[j] of x (rows may repeat, all
// below x.rows) and whose column k is column features[k] of x, read through x's column orders
// without being copied.
struct TrainingSample {
  MatrixView x;
  const ColumnOrders* orders = nullptr;
  std::span<const std::size_t> rows;
  std::span<const std::size_t> features;
};

// Column draws at every node, for the random forests: each node that searches
// for a split draws m of the columns without replacement with `rng` and takes
// the best split among them (the lowest drawn column winning ties), and each
// drawn column's entry of `drawn` (one per column, when not null) counts the
// draw. With m at least the column count every such node searches, and counts,
// every column without a draw; with m of 0 every node is a leaf. Growth is then
// serial within the tree, so the draws follow the nodes depth-first, left
// before right, and the tree does not depend on the thread count.
struct ColumnDraws {
  ChaChaRng* rng = nullptr;
  std::size_t m = 0;
  std::vector<std::uint64_t>* drawn = nullptr;
};

// The columns node after node searches under `draws` (null: every column each
// time): m drawn without replacement (each set of m equally likely), handed
// over ascending and counted in draws->drawn. The span stays valid until the
// next call.
class NodeColumnDraws {
 public:
  NodeColumnDraws(std::size_t p, const ColumnDraws* draws);
  std::span<const std::size_t> next();

 private:
  // The next m columns into chosen_, ascending.
  void draw();

  std::vector<std::size_t> all_, chosen_;
  std::vector<std::uint32_t> places_;
  // The drawn set as bits, 64 columns a word.
  std::vector<std::uint64_t> marks_;
  const ColumnDraws* draws_;
};

struct DecisionTreeRegressor {
  static constexpr EstimatorKind kKind = EstimatorKind::Regressor;

  std::optional<std::uint64_t> max_depth;
  // A node with fewer samples becomes a leaf.
  std::uint64_t min_samples_split = 2;
  // A node with this many samples or fewer becomes a leaf.
  std::uint64_t split_floor = 1;

  // X and y are read in place through their strides. Errors: those of
  // check_consistent_length.
  std::expected<FittedDecisionTreeRegressor, MlError> fit(MatrixView x, VectorView y) const;
  // The tree fit gives on the sample's matrix; y holds the sample's targets.
  std::expected<FittedDecisionTreeRegressor, MlError> fit(const TrainingSample& sample, VectorView y) const;
  // The same with each node searching only the columns it draws.
  std::expected<FittedDecisionTreeRegressor, MlError> fit(const TrainingSample& sample, VectorView y,
                                                          const ColumnDraws& draws) const;

  friend bool operator==(const DecisionTreeRegressor&, const DecisionTreeRegressor&) = default;
};

// Labels become classes by truncation toward zero to a signed 64-bit integer
// (saturating; NaN is 0), so 0.5 and 0.7 are one class and every prediction is a
// whole number.
struct DecisionTreeClassifier {
  static constexpr EstimatorKind kKind = EstimatorKind::Classifier;

  std::optional<std::uint64_t> max_depth;
  std::uint64_t min_samples_split = 2;

  std::expected<FittedDecisionTreeClassifier, MlError> fit(MatrixView x, VectorView y) const;
  std::expected<FittedDecisionTreeClassifier, MlError> fit(const TrainingSample& sample, VectorView y) const;
  std::expected<FittedDecisionTreeClassifier, MlError> fit(const TrainingSample& sample, VectorView y,
                                                           const ColumnDraws& draws) const;

  friend bool operator==(const DecisionTreeClassifier&, const DecisionTreeClassifier&) = default;
};

}  // namespace rudivir::ml
