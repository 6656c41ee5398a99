#include "ml/boost/internal/flat_forest.h"

#include <cmath>
#include <limits>
#include <new>

#include "ml/core/parallel.h"

namespace rudivir::ml::boost_internal {

namespace {

constexpr std::uint32_t kNanLeft = std::uint32_t{1} << 31;
constexpr double kInf = std::numeric_limits<double>::infinity();

std::uint32_t narrow_index(std::size_t i) {
  if (i >= std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  return static_cast<std::uint32_t>(i);
}

// Lays out a tree depth-first from node 0: `emit(node, parent)` appends the flat
// form of one node (and links it as the right child of the flat node `parent`,
// when there is one) and returns its flat index; `children(node, left, right)`
// tells whether the node is a split and gives its children.
template <typename Emit, typename Children>
void lay_out(std::size_t n_nodes, Emit&& emit, Children&& children) {
  if (n_nodes == 0) return;
  struct Pending {
    std::size_t node;
    std::size_t parent_slot;  // flat index whose right child this is, or max
  };
  std::vector<Pending> stack{{0, std::numeric_limits<std::size_t>::max()}};
  while (!stack.empty()) {
    const Pending item = stack.back();
    stack.pop_back();
    const std::size_t at = emit(item.node, item.parent_slot);
    std::size_t left = 0;
    std::size_t right = 0;
    if (children(item.node, left, right)) {
      stack.push_back({right, at});
      stack.push_back({left, std::numeric_limits<std::size_t>::max()});
    }
  }
}

}  // namespace

FlatForest FlatForest::of(std::span<const HistTree> trees, std::span<const BinInfo> bin_infos) {
  FlatForest out;
  for (const HistTree& tree : trees) {
    out.roots_.push_back(narrow_index(out.nodes_.size()));
    lay_out(
        tree.nodes.size(),
        [&](std::size_t i, std::size_t parent_slot) {
          const std::size_t at = out.nodes_.size();
          if (parent_slot != std::numeric_limits<std::size_t>::max()) out.nodes_[parent_slot].right = narrow_index(at);
          Node node;
          if (const auto* split = std::get_if<HistSplit>(&tree.nodes[i])) {
            const BinInfo& info = bin_infos[split->feature];
            const std::size_t tb = split->threshold_bin;
            // bin_of(v) > tb exactly when v is above threshold tb (there is none
            // above the last bin); NaN takes the bin bin_of gives it.
            node.threshold_or_value = tb < info.thresholds.size() ? info.thresholds[tb] : kInf;
            const std::size_t nan_bin = info.has_missing ? info.n_bins - 1u : 0u;
            node.feature = narrow_index(split->feature) | (nan_bin > tb ? 0u : kNanLeft);
            node.right = 1;  // set when the right child is laid out
          } else {
            node.threshold_or_value = std::get<HistLeaf>(tree.nodes[i]).value;
          }
          out.nodes_.push_back(node);
          return at;
        },
        [&](std::size_t i, std::size_t& left, std::size_t& right) {
          const auto* split = std::get_if<HistSplit>(&tree.nodes[i]);
          if (split == nullptr) return false;
          left = split->left;
          right = split->right;
          return true;
        });
  }
  return out;
}

FlatForest FlatForest::of(std::span<const FittedDecisionTreeRegressor> trees) {
  FlatForest out;
  for (const FittedDecisionTreeRegressor& tree : trees) {
    out.roots_.push_back(narrow_index(out.nodes_.size()));
    lay_out(
        tree.nodes.size(),
        [&](std::size_t i, std::size_t parent_slot) {
          const std::size_t at = out.nodes_.size();
          if (parent_slot != std::numeric_limits<std::size_t>::max()) out.nodes_[parent_slot].right = narrow_index(at);
          const TreeNode& t = tree.nodes[i];
          Node node;
          if (t.is_leaf()) {
            node.threshold_or_value = t.value;
          } else {
            node.threshold_or_value = t.threshold;
            node.feature = narrow_index(t.feature);
            node.right = 1;
          }
          out.nodes_.push_back(node);
          return at;
        },
        [&](std::size_t i, std::size_t& left, std::size_t& right) {
          const TreeNode& t = tree.nodes[i];
          if (t.is_leaf()) return false;
          left = t.left;
          right = t.right;
          return true;
        });
  }
  return out;
}

void FlatForest::accumulate_impl(MatrixView x, double (*weight)(const void*, std::size_t), const void* context,
                                 double* scores, std::size_t stride) const {
  // Rows go through every tree a block at a time, so a tree's nodes stay in cache
  // while the block's rows walk it.
  constexpr std::size_t kBlock = 64;
  const Node* nodes = nodes_.data();
  parallel::for_each_chunk(x.rows, kBlock * 4, [&](std::size_t chunk_begin, std::size_t chunk_end) {
    for (std::size_t begin = chunk_begin; begin < chunk_end; begin += kBlock) {
      const std::size_t end = std::min(chunk_end, begin + kBlock);
      for (std::size_t t = 0; t < roots_.size(); ++t) {
        const double w = weight(context, t);
        const Node* root = nodes + roots_[t];
        for (std::size_t i = begin; i < end; ++i) {
          const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
          const Node* node = root;
          while (node->right != 0) {
            const std::uint32_t f = node->feature;
            const double v = row[static_cast<std::ptrdiff_t>(f & ~kNanLeft) * x.col_stride];
            const bool left = v <= node->threshold_or_value || (std::isnan(v) && (f & kNanLeft) != 0);
            node = left ? node + 1 : nodes + node->right;
          }
          scores[i * stride] += w * node->threshold_or_value;
        }
      }
    }
  });
}

}  // namespace rudivir::ml::boost_internal
