// A forest's trees as one array of compact nodes for prediction: every tree in
// depth-first order (a split's left child is the next node), its column numbers
// already those of the full-width input, and each leaf holding its value and the
// class its value votes for in the node itself, so a walk ends on the cache line
// it last read. Walking it gives exactly the trees' own answers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "ml/core/matrix.h"
#include "ml/ensemble/class_labels.h"
#include "ml/tree/cart.h"

namespace rudivir::ml {

class FlatForest {
 public:
  static constexpr std::uint32_t kNoVote = std::numeric_limits<std::uint32_t>::max();
  // Marks a leaf in Node::right; a tree holds fewer nodes than this.
  static constexpr std::uint32_t kLeaf = std::uint32_t{1} << 31;

  // A split sends a row whose value at `feature` is at most `threshold` to the
  // next node and any other row (NaN too) to `right`. A leaf has kLeaf in
  // `right`, its value in `threshold` and the class it votes for (or kNoVote)
  // in `feature`.
  struct Node {
    double threshold = 0.0;
    std::uint32_t feature = 0;
    std::uint32_t right = 0;
    bool is_leaf() const { return (right & kLeaf) != 0; }
    // By bits, so two NaN leaf values compare equal.
    friend bool operator==(const Node& a, const Node& b) {
      return std::bit_cast<std::uint64_t>(a.threshold) == std::bit_cast<std::uint64_t>(b.threshold) &&
             a.feature == b.feature && a.right == b.right;
    }
  };

  // How a leaf's value becomes a class: not at all (regression), by the
  // truncated label (ClassLabels::tree_vote) or by its exact bits
  // (ClassLabels::exact_index).
  enum class Vote : std::uint8_t { None, Truncated, Exact };

  // Appends one tree whose column k is features[k], each leaf recording the
  // class its value votes for by `vote`. A tree too large for the compact form
  // leaves the whole forest unusable (its callers walk the trees instead).
  void add(std::span<const TreeNode> nodes, std::span<const std::size_t> features, const ClassLabels* classes,
           Vote vote);
  // As add for trees 0 .. count - 1 in order, tree_of(t) giving a tree's nodes
  // and columns; the trees are converted side by side on the pool.
  using TreeOf = std::function<std::pair<std::span<const TreeNode>, std::span<const std::size_t>>(std::size_t)>;
  void add_trees(std::size_t count, const TreeOf& tree_of, const ClassLabels* classes, Vote vote);

  bool usable() const { return usable_; }
  std::size_t tree_count() const { return roots_.size(); }

  // Per row the mean of the trees' leaf values, summed in tree order (NaN
  // without trees); rows contiguous.
  std::vector<double> value_means(MatrixView x) const;
  // Per row the share of trees voting for each of n_classes classes.
  Matrix vote_shares(MatrixView x, std::size_t n_classes) const;

  friend bool operator==(const FlatForest&, const FlatForest&) = default;

 private:
  // One tree in compact form (its own indices), or false where it does not fit it.
  static bool convert(std::span<const TreeNode> nodes, std::span<const std::size_t> features,
                      const ClassLabels* classes, Vote vote, std::vector<Node>& out);

  std::vector<Node> nodes_;
  std::vector<std::size_t> roots_;
  bool usable_ = true;
};

}  // namespace rudivir::ml
