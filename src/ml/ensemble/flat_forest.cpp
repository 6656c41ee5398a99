#include "ml/ensemble/flat_forest.h"

#include <algorithm>
#include <limits>

#include "ml/core/parallel.h"

namespace rudivir::ml {
namespace {

// Rows walked together through one tree: their walks are independent, so one
// row's wait for memory overlaps the others' steps, and the step picks the next
// node without a branch. A group ends when no row moved.
constexpr std::size_t kLanes = 8;

// Rows per pool task; every tree walks a chunk before the next tree starts.
// Larger inputs take larger chunks, so the upper levels of each tree are read
// from memory once for more rows; the chunks depend on the row count only.
std::size_t chunk_rows(std::size_t n) { return std::clamp<std::size_t>(n / 64, 256, 4096); }

// visit(i, leaf index) for the rows of one chunk.
template <typename Visit>
void walk_chunk(const FlatForest::Node* base, MatrixView x, std::size_t begin, std::size_t end, Visit&& visit) {
  const auto step = [base](const double* row, std::uint32_t at) -> std::uint32_t {
    const FlatForest::Node& node = base[at];
    // Selected by a mask, not a jump: the direction is as good as random.
    const std::uint32_t left = 0u - static_cast<std::uint32_t>(row[node.feature] <= node.threshold);
    return node.right ^ ((node.right ^ (at + 1)) & left);
  };
  std::size_t i = begin;
  for (; i + kLanes <= end; i += kLanes) {
    const double* rows[kLanes];
    std::uint32_t at[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
      rows[l] = x.data + static_cast<std::ptrdiff_t>(i + l) * x.row_stride;
      at[l] = 0;
    }
    bool moved = true;
    while (moved) {
      std::uint32_t changed = 0;
      for (std::size_t l = 0; l < kLanes; ++l) {
        const std::uint32_t next = step(rows[l], at[l]);
        changed |= next ^ at[l];
        at[l] = next;
      }
      moved = changed != 0;
    }
    for (std::size_t l = 0; l < kLanes; ++l) visit(i + l, at[l]);
  }
  for (; i < end; ++i) {
    const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
    std::uint32_t at = 0;
    for (std::uint32_t next = step(row, at); next != at; next = step(row, at)) at = next;
    visit(i, at);
  }
}

}  // namespace

void FlatForest::add(std::span<const TreeNode> nodes, std::span<const std::size_t> features,
                     const ClassLabels* classes, Vote vote_by) {
  if (!usable_) return;
  const std::size_t base = nodes_.size();
  if (nodes.empty() || nodes.size() >= kNoVote) {
    usable_ = false;
    return;
  }
  roots_.push_back(base);
  // Depth first, left before right: a split's left child lands right after it
  // and its right child's place is filled in when that child is reached.
  struct Pending {
    std::size_t source;
    std::size_t parent;  // flat index whose `right` this node is, or kNone
  };
  std::vector<Pending> stack;
  stack.push_back({0, TreeNode::kNone});
  while (!stack.empty()) {
    const Pending work = stack.back();
    stack.pop_back();
    const std::size_t index = nodes_.size();
    const auto local = static_cast<std::uint32_t>(index - base);
    if (work.parent != TreeNode::kNone) nodes_[work.parent].right = local;
    const TreeNode& source = nodes[work.source];
    Node& node = nodes_.emplace_back();
    values_.push_back(source.value);
    votes_.push_back(kNoVote);
    if (source.is_leaf()) {
      node.threshold = std::numeric_limits<double>::quiet_NaN();
      node.right = local;
      if (classes != nullptr && vote_by != Vote::None) {
        const std::size_t vote =
            vote_by == Vote::Truncated ? classes->tree_vote(source.value) : classes->exact_index(source.value);
        if (vote < kNoVote) votes_.back() = static_cast<std::uint32_t>(vote);
      }
      continue;
    }
    const std::size_t column = features.empty() ? source.feature : features[source.feature];
    if (column >= kNoVote) {
      usable_ = false;
      return;
    }
    node.threshold = source.threshold;
    node.feature = static_cast<std::uint32_t>(column);
    stack.push_back({source.right, index});
    stack.push_back({source.left, TreeNode::kNone});
  }
}

std::vector<double> FlatForest::value_means(MatrixView x) const {
  std::vector<double> out(x.rows, 0.0);
  const double count = static_cast<double>(roots_.size());
  parallel::for_each_chunk(x.rows, chunk_rows(x.rows), [&](std::size_t begin, std::size_t end) {
    for (const std::size_t root : roots_) {
      const double* values = values_.data() + root;
      walk_chunk(nodes_.data() + root, x, begin, end, [&](std::size_t i, std::uint32_t leaf) { out[i] += values[leaf]; });
    }
    for (std::size_t i = begin; i < end; ++i) out[i] /= count;
  });
  return out;
}

Matrix FlatForest::vote_shares(MatrixView x, std::size_t n_classes) const {
  Matrix shares(x.rows, n_classes, 0.0);
  const double count = static_cast<double>(roots_.size());
  parallel::for_each_chunk(x.rows, chunk_rows(x.rows), [&](std::size_t begin, std::size_t end) {
    for (const std::size_t root : roots_) {
      const std::uint32_t* votes = votes_.data() + root;
      walk_chunk(nodes_.data() + root, x, begin, end, [&](std::size_t i, std::uint32_t leaf) {
        if (votes[leaf] < n_classes) shares(i, votes[leaf]) += 1.0;
      });
    }
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t c = 0; c < n_classes; ++c) shares(i, c) /= count;
  });
  return shares;
}

}  // namespace rudivir::ml
