/*
 * Flattens fitted trees into arrays and adds their weighted leaf values to a score per row. Each
 * `of` overload wraps its own node type in a callback that yields a SourceNode, and add_tree
 * copies those nodes to slots at the end of nodes_ and values_. The two arrays grow together, so
 * one slot number finds both a node and its value. accumulate_impl then reads the finished arrays
 * without changing them, which lets its chunks share them.
 */
#include "ml/boost/internal/flat_forest.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>

#include "ml/core/parallel.h"

namespace rudivir::ml::boost_internal {

namespace {

// Shares a word with the feature number: feature 5 with NaN going left is stored as 0x80000005.
constexpr std::uint32_t kNanLeft = std::uint32_t{1} << 31;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The bound is 2^31, not 2^32, so a feature number cannot spill into the NaN bit; slots are held
// to the same bound.
std::uint32_t narrow_index(std::size_t i) {
  if (i >= kNanLeft) throw std::bad_alloc();
  return static_cast<std::uint32_t>(i);
}

// One node of a source tree, as the flat layout needs it.
struct SourceNode {
  bool split = false;
  std::size_t feature = 0;
  double threshold = 0.0;
  bool nan_left = false;
  // Positions in the source tree, not slots of the flat array.
  std::size_t left = 0;
  std::size_t right = 0;
  double value = 0.0;
};

}  // namespace

// Walks from source node 0 with an explicit stack, so a deep tree does not deepen the call stack.
// Siblings get adjacent slots: in an empty forest a root split takes slot 0 and its children slots
// 1 and 2.
template <typename Source>
void FlatForest::add_tree(std::size_t n_nodes, Source&& source) {
  Tree tree{narrow_index(nodes_.size()), 0};
  if (n_nodes == 0) {
    // No node at all predicts nothing: a leaf of value 0.
    nodes_.push_back({kInf, kNanLeft, tree.root});
    values_.push_back(0.0);
    roots_.push_back(tree);
    return;
  }
  struct Pending {
    std::size_t source;
    std::size_t slot;
    std::uint32_t depth;
  };
  nodes_.emplace_back();
  values_.push_back(0.0);
  std::vector<Pending> stack{{0, tree.root, 0}};
  while (!stack.empty()) {
    const Pending item = stack.back();
    stack.pop_back();
    const SourceNode node = source(item.source);
    Node& flat = nodes_[item.slot];
    tree.depth = std::max(tree.depth, item.depth);
    if (!node.split) {
      flat = {kInf, kNanLeft, narrow_index(item.slot)};
      values_[item.slot] = node.value;
      continue;
    }
    const std::size_t children = nodes_.size();
    // Written before the resize below, which may move the array and leave `flat` dangling.
    flat = {node.threshold, narrow_index(node.feature) | (node.nan_left ? kNanLeft : 0u), narrow_index(children)};
    nodes_.resize(children + 2);
    values_.resize(children + 2, 0.0);
    if (item.depth + 1 > std::numeric_limits<std::uint32_t>::max() - 1) throw std::bad_alloc();
    // The left child goes on last, so it is taken off first.
    stack.push_back({node.right, children + 1, item.depth + 1});
    stack.push_back({node.left, children, item.depth + 1});
  }
  roots_.push_back(tree);
}

FlatForest FlatForest::of(std::span<const HistTree> trees, std::span<const BinInfo> bin_infos) {
  FlatForest out;
  for (const HistTree& tree : trees) {
    out.add_tree(tree.nodes.size(), [&](std::size_t i) {
      SourceNode node;
      if (const auto* split = std::get_if<HistSplit>(&tree.nodes[i])) {
        const BinInfo& info = bin_infos[split->feature];
        const std::size_t tb = split->threshold_bin;
        // bin_of(v) > tb exactly when v is above threshold tb (nothing is above
        // the last bin); NaN goes where its bin (bin_of) sends it.
        const std::size_t nan_bin = info.has_missing ? info.n_bins - 1u : 0u;
        // With 5 bins and a missing bin, NaN has bin 4, so a split at bin 2 sends it right;
        // without a missing bin it counts as bin 0 and goes left.
        node = {true, split->feature, tb < info.thresholds.size() ? info.thresholds[tb] : kInf, nan_bin <= tb,
                split->left, split->right, 0.0};
      } else {
        node.value = std::get<HistLeaf>(tree.nodes[i]).value;
      }
      return node;
    });
  }
  return out;
}

FlatForest FlatForest::of(std::span<const FittedDecisionTreeRegressor> trees) {
  FlatForest out;
  for (const FittedDecisionTreeRegressor& tree : trees) {
    out.add_tree(tree.nodes.size(), [&](std::size_t i) {
      const TreeNode& t = tree.nodes[i];
      SourceNode node;
      if (t.is_leaf()) {
        node.value = t.value;
      } else {
        node = {true, t.feature, t.threshold, false, t.left, t.right, 0.0};
      }
      return node;
    });
  }
  return out;
}

void FlatForest::accumulate_impl(MatrixView x, double (*weight)(const void*, std::size_t), const void* context,
                                 double* scores, std::size_t stride) const {
  // A block of rows walks one tree in step, without a branch on the data, and
  // then the next tree, so a row's sum still adds the trees in order.
  constexpr std::size_t kBlock = 16;
  const Node* nodes = nodes_.data();
  const double* values = values_.data();
  const std::ptrdiff_t cs = x.col_stride;
  // A chunk writes the scores of its own rows alone, so chunks need no lock while `stride` is not
  // 0.
  parallel::for_each_chunk(x.rows, kBlock * 4, [&](std::size_t chunk_begin, std::size_t chunk_end) {
    std::array<const double*, kBlock> rows{};
    std::array<std::uint32_t, kBlock> at{};
    for (std::size_t begin = chunk_begin; begin < chunk_end; begin += kBlock) {
      const std::size_t count = std::min(chunk_end - begin, kBlock);
      for (std::size_t r = 0; r < count; ++r)
        rows[r] = x.data + static_cast<std::ptrdiff_t>(begin + r) * x.row_stride;
      for (std::size_t t = 0; t < roots_.size(); ++t) {
        const Tree tree = roots_[t];
        for (std::size_t r = 0; r < count; ++r) at[r] = tree.root;
        for (std::uint32_t d = 0; d < tree.depth; ++d) {
          for (std::size_t r = 0; r < count; ++r) {
            const Node& node = nodes[at[r]];
            const double v = rows[r][static_cast<std::ptrdiff_t>(node.feature & ~kNanLeft) * cs];
            // Comparisons with NaN are false, so the second term alone decides for it. With
            // threshold 1.5 and children 7, the value 1.5 leads to slot 7 and 2.0 to slot 8.
            const bool right = (v > node.threshold) | ((v != v) & ((node.feature & kNanLeft) == 0));
            at[r] = node.children + static_cast<std::uint32_t>(right);
          }
        }
        // Asked once per tree and block, which keeps the indirect call out of the row loop;
        // `weight` must allow calls from several threads at once.
        const double w = weight(context, t);
        for (std::size_t r = 0; r < count; ++r) scores[(begin + r) * stride] += w * values[at[r]];
      }
    }
  });
}

}  // namespace rudivir::ml::boost_internal
