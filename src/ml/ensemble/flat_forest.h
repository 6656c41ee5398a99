// A forest's trees as compact arrays for prediction: the splits of every tree
// in depth-first order (a split whose left child is a split has it as the next
// split), their column numbers already those of the full-width input, and the
// leaves apart in the order the walk meets them, so the splits a walk reads
// take half the memory of the whole tree. Walking it gives exactly the trees'
// own answers.
//
// Beside it, for votes on many rows, the same trees with every threshold
// replaced by its place among the sorted distinct thresholds the forest uses on
// that column: each row's values are turned into those places once, and the
// walks then compare small integers read from a compact block of rows, through
// nodes of 8 bytes, a group of rows passing each tree's top levels at once.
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
#include "ml/core/uninitialized_allocator.h"
#include "ml/ensemble/class_labels.h"
#include "ml/tree/cart.h"

namespace rudivir::ml {

class FlatForest {
 public:
  static constexpr std::uint32_t kNoVote = std::numeric_limits<std::uint32_t>::max();
  // A child is a split index, or a leaf index with kLeafCode set.
  static constexpr std::uint32_t kLeafCode = std::uint32_t{1} << 31;
  // Flags in Split::feature: a row whose value is at most the threshold takes
  // the second child (see Split); both children are leaves.
  static constexpr std::uint32_t kFlipped = std::uint32_t{1} << 31;
  static constexpr std::uint32_t kLeafPair = std::uint32_t{1} << 30;
  static constexpr std::uint32_t kColumnMask = kLeafPair - 1;

  // A split sends a row whose value at column `feature & kColumnMask` is at most
  // `threshold` left and any other row (NaN too) right. Of its two children
  // the second is `ref` and the first the next split, or with kLeafPair the
  // leaf after `ref`; a row takes the first child when it goes left, or with
  // kFlipped when it goes right. So a split whose children are a leaf and a
  // split has the split next, whichever side it is on.
  struct Split {
    double threshold;
    std::uint32_t feature;
    std::uint32_t ref;
    friend bool operator==(const Split& a, const Split& b) {
      return std::bit_cast<std::uint64_t>(a.threshold) == std::bit_cast<std::uint64_t>(b.threshold) &&
             a.feature == b.feature && a.ref == b.ref;
    }
  };

  // Where a tree's splits and leaves start; a tree without splits is one leaf.
  struct Tree {
    std::size_t split = 0, leaf = 0;
    bool leaf_only = false;
    // Where its nodes start in the ranked form.
    std::size_t node = 0;
    friend bool operator==(const Tree&, const Tree&) = default;
  };

  // How a leaf's value becomes a class: not at all (regression), by the
  // truncated label (ClassLabels::tree_vote) or by its exact bits
  // (ClassLabels::exact_index).
  enum class Vote : std::uint8_t { None, Truncated, Exact };

  // A ranked node: a row goes to the next node when the code of its value (see
  // kRankShift) is below `key`, otherwise to `right`, which is the vote of a
  // leaf with kLeafCode (kLeafNoVote for kNoVote) when that child is a leaf.
  // `key` holds the bound above kRankShift and the column's offset in a group
  // of rows in kColumnBits. A leaf has key 0, which no code is below, and its
  // vote with kLeafCode as `right`: a row that reaches it as a left child
  // learns its vote one step later.
  struct RankedNode {
    static constexpr std::uint32_t kColumnBits = (std::uint32_t{1} << 14) - 1;
    std::uint32_t key;
    std::uint32_t right;
  };
  // A value's code on a column is the count of the column's thresholds below
  // it shifted by kRankShift, kRankLow set (NaN: every bit set), so the value
  // is at most the threshold j of the sorted distinct ones exactly when its
  // code is below the bound (j + 1) << kRankShift, whatever the bits below.
  static constexpr unsigned kRankShift = 14;
  static constexpr std::uint32_t kRankLow = (std::uint32_t{1} << kRankShift) - 1;
  // Most distinct thresholds on one column, and most columns, of the ranked form.
  static constexpr std::size_t kMaxCuts = (std::size_t{1} << (32 - kRankShift)) - 1;
  static constexpr std::size_t kMaxRankedColumns = (RankedNode::kColumnBits + 1) / 8;
  static constexpr std::uint32_t kLeafNoVote = kLeafCode - 1;
  // The top kHeadLevels levels of a ranked tree, which a group of rows passes
  // in one step: the keys of its nodes in breadth-first order (a leaf among
  // them has key 0, and both its children are itself), and the place below
  // them each way down leads to, in the order of the way's turns read as bits,
  // right as 1, the first turn highest. A place is a node index, or a leaf's
  // vote with kLeafCode as a node's `right` holds it.
  static constexpr unsigned kHeadLevels = 3;
  static constexpr std::size_t kHeadWays = std::size_t{1} << kHeadLevels;
  struct RankedHead {
    std::uint32_t key[kHeadWays - 1];
    std::uint32_t place[kHeadWays];
  };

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
  // Whether vote shares of many rows walk the ranked form (a forest without
  // votes, or with too many columns or too many distinct thresholds on one
  // column, or a vote from kLeafNoVote up, has none).
  bool ranked() const { return !cut_start_.empty(); }
  std::size_t tree_count() const { return trees_.size(); }

  // Per row the mean of the trees' leaf values, summed in tree order (NaN
  // without trees); rows contiguous.
  std::vector<double> value_means(MatrixView x) const;
  // Per row the share of trees voting for each of n_classes classes.
  Matrix vote_shares(MatrixView x, std::size_t n_classes) const;

  // Leaf values by bits, so two NaN leaves compare equal.
  friend bool operator==(const FlatForest& a, const FlatForest& b);

 private:
  // Converts one tree of `splits` splits and `leaves` leaves into the forest's
  // arrays `split`, `leaf` and `vote` (null without a vote rule) at the places
  // `at` gives; false where the tree does not have that shape or does not fit
  // the compact form.
  static bool convert(std::span<const TreeNode> nodes, std::span<const std::size_t> features,
                      const ClassLabels* classes, Vote vote_by, const Tree& at, std::size_t splits,
                      std::size_t leaves, Split* split, double* leaf, std::uint32_t* vote);

  // Marks the forest unusable and lets its arrays go.
  void give_up();
  // Makes the ranked form of every tree from the splits, or leaves it empty.
  void rank_trees();
  // The head of the ranked tree `nodes` (not a single leaf).
  static void head_of(const RankedNode* nodes, RankedHead& head);

  template <typename Slot, typename Record, typename RecordVote, typename Reduce>
  void walk_blocks(MatrixView x, Record&& record, RecordVote&& record_vote, Reduce&& reduce) const;

  // Filled in full by the trees' conversions, side by side.
  template <typename T>
  using Array = std::vector<T, UninitializedAllocator<T>>;
  Array<Split> splits_;
  Array<double> values_;
  // Every leaf's class (or kNoVote) once a tree with a vote rule is added;
  // empty while none is (regression).
  Array<std::uint32_t> votes_;
  std::vector<Tree> trees_;
  bool usable_ = true;
  // The ranked form: every tree's nodes in walking order (left child next),
  // each tree's head, the input column of each ranked column, and the ranked
  // columns' sorted distinct thresholds one after the other, each column's
  // followed by a window of +inf (which no value is above), column c's from
  // cut_start_[c] on. Column c's
  // grid of slots (see internal/rank_codes.h) has its slots' first thresholds
  // from first_start_[c] on in slot_first_.
  struct RankGrid {
    double base, scale, top;
  };
  Array<RankedNode> ranked_nodes_;
  std::vector<RankedHead> heads_;
  std::vector<std::uint32_t> rank_columns_;
  std::vector<double> cuts_;
  std::vector<std::size_t> cut_start_;
  std::vector<RankGrid> grids_;
  std::vector<std::uint32_t> slot_first_;
  std::vector<std::size_t> first_start_;
};

}  // namespace rudivir::ml
