#include "ml/ensemble/flat_forest.h"

#include <algorithm>
#include <limits>

#include "ml/core/parallel.h"

namespace rudivir::ml {
namespace {

using Node = FlatForest::Node;

// Rows walked together through one tree: their walks are independent, so one
// row's wait for memory overlaps the others' steps. A group ends when every row
// stands on a leaf.
constexpr std::size_t kLanes = 8;

// A tree walks a long run of rows before the next tree starts, so its nodes are
// read from memory once per run rather than once per row: every (tree, run) is
// a pool task writing each row's leaf into its own slot of a block buffer, and
// the rows then add their trees' answers in tree order. The block holds at most
// kBlockEntries (tree, row) slots; a task walks about kTaskWalks rows in all
// (several trees of a short run, one tree of a long one).
constexpr std::size_t kBlockEntries = std::size_t{1} << 21;
constexpr std::size_t kTaskWalks = std::size_t{1} << 14;
constexpr std::size_t kMaxRun = std::size_t{1} << 15;
constexpr std::size_t kReduceRows = 512;

// visit(i, leaf) for the rows [begin, end) walked through the tree at `base`.
template <typename Visit>
void walk(const Node* base, MatrixView x, std::size_t begin, std::size_t end, Visit&& visit) {
  std::size_t i = begin;
  for (; i + kLanes <= end; i += kLanes) {
    const double* rows[kLanes];
    std::uint32_t at[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
      rows[l] = x.data + static_cast<std::ptrdiff_t>(i + l) * x.row_stride;
      at[l] = 0;
    }
    for (bool moved = true; moved;) {
      moved = false;
      for (std::size_t l = 0; l < kLanes; ++l) {
        const Node& node = base[at[l]];
        if (node.is_leaf()) continue;
        // The left child is the next node; fetching the right one now overlaps
        // its wait with the read of the row's value.
        __builtin_prefetch(base + node.right);
        at[l] = rows[l][node.feature] <= node.threshold ? at[l] + 1 : node.right;
        moved = true;
      }
    }
    for (std::size_t l = 0; l < kLanes; ++l) visit(i + l, base[at[l]]);
  }
  for (; i < end; ++i) {
    const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
    std::uint32_t at = 0;
    while (!base[at].is_leaf()) at = row[base[at].feature] <= base[at].threshold ? at + 1 : base[at].right;
    visit(i, base[at]);
  }
}

// Every tree walks every row of x, block by block: record(slot, leaf) keeps a
// leaf's answer in its slot (tree t, row i of the block at t * block + i), then
// reduce(slots, block, begin, end) folds the rows [begin, end) of the block,
// whose first row is `first`. The slots and the folding order depend on the row
// and tree counts only.
template <typename Slot, typename Record, typename Reduce>
void walk_blocks(const Node* nodes, std::span<const std::size_t> roots, MatrixView x, Record&& record,
                 Reduce&& reduce) {
  const std::size_t n = x.rows;
  const std::size_t trees = roots.size();
  if (n == 0 || trees == 0) return;
  const std::size_t block = std::min(n, std::max<std::size_t>(kLanes * 8, kBlockEntries / trees));
  const std::size_t run = std::min(block, kMaxRun);
  const std::size_t runs = (block + run - 1) / run;
  const std::size_t group = std::clamp<std::size_t>(kTaskWalks / run, 1, trees);
  const std::size_t groups = (trees + group - 1) / group;
  std::vector<Slot> slots(trees * block);
  for (std::size_t first = 0; first < n; first += block) {
    const std::size_t rows = std::min(block, n - first);
    const MatrixView part{x.data + static_cast<std::ptrdiff_t>(first) * x.row_stride, rows, x.cols, x.row_stride,
                          x.col_stride};
    parallel::for_each(groups * runs, [&](std::size_t task) {
      const std::size_t begin = (task % runs) * run;
      const std::size_t end = std::min(rows, begin + run);
      const std::size_t last_tree = std::min(trees, (task / runs + 1) * group);
      for (std::size_t t = (task / runs) * group; t < last_tree; ++t) {
        Slot* out = slots.data() + t * block;
        walk(nodes + roots[t], part, begin, end, [&](std::size_t i, const Node& leaf) { record(out[i], leaf); });
      }
    });
    parallel::for_each_chunk(rows, kReduceRows, [&](std::size_t begin, std::size_t end) {
      reduce(std::span<const Slot>(slots), block, first, begin, end);
    });
  }
}

}  // namespace

bool FlatForest::convert(std::span<const TreeNode> nodes, std::span<const std::size_t> features,
                         const ClassLabels* classes, Vote vote_by, std::vector<Node>& out) {
  out.clear();
  if (nodes.empty() || nodes.size() >= kLeaf) return false;
  out.reserve(nodes.size());
  // Depth first, left before right: a split's left child lands right after it
  // and its right child's place is filled in when that child is reached.
  struct Pending {
    std::size_t source;
    std::size_t parent;  // index whose `right` this node is, or kNone
  };
  std::vector<Pending> stack;
  stack.push_back({0, TreeNode::kNone});
  while (!stack.empty()) {
    const Pending work = stack.back();
    stack.pop_back();
    const std::size_t index = out.size();
    const auto local = static_cast<std::uint32_t>(index);
    if (work.parent != TreeNode::kNone) out[work.parent].right = local;
    const TreeNode& source = nodes[work.source];
    Node& node = out.emplace_back();
    if (source.is_leaf()) {
      node.threshold = source.value;
      node.right = local | kLeaf;
      node.feature = kNoVote;
      if (classes != nullptr && vote_by != Vote::None) {
        const std::size_t vote =
            vote_by == Vote::Truncated ? classes->tree_vote(source.value) : classes->exact_index(source.value);
        if (vote < kNoVote) node.feature = static_cast<std::uint32_t>(vote);
      }
      continue;
    }
    const std::size_t column = features.empty() ? source.feature : features[source.feature];
    if (column >= kNoVote) return false;
    node.threshold = source.threshold;
    node.feature = static_cast<std::uint32_t>(column);
    stack.push_back({source.right, index});
    stack.push_back({source.left, TreeNode::kNone});
  }
  return true;
}

void FlatForest::add(std::span<const TreeNode> nodes, std::span<const std::size_t> features,
                     const ClassLabels* classes, Vote vote_by) {
  if (!usable_) return;
  std::vector<Node> part;
  if (!convert(nodes, features, classes, vote_by, part)) {
    usable_ = false;
    return;
  }
  roots_.push_back(nodes_.size());
  nodes_.insert(nodes_.end(), part.begin(), part.end());
}

void FlatForest::add_trees(std::size_t count, const TreeOf& tree_of, const ClassLabels* classes, Vote vote_by) {
  if (!usable_) return;
  std::vector<std::vector<Node>> parts(count);
  std::vector<unsigned char> converted(count, 0);
  parallel::for_each(count, [&](std::size_t t) {
    const auto [nodes, features] = tree_of(t);
    converted[t] = convert(nodes, features, classes, vote_by, parts[t]) ? 1 : 0;
  });
  std::vector<std::size_t> places;
  std::size_t total = nodes_.size();
  for (std::size_t t = 0; t < count; ++t) {
    if (!converted[t]) {
      usable_ = false;
      break;
    }
    places.push_back(total);
    total += parts[t].size();
  }
  roots_.insert(roots_.end(), places.begin(), places.end());
  nodes_.resize(total);
  parallel::for_each(places.size(), [&](std::size_t t) {
    std::copy(parts[t].begin(), parts[t].end(), nodes_.begin() + static_cast<std::ptrdiff_t>(places[t]));
  });
}

std::vector<double> FlatForest::value_means(MatrixView x) const {
  std::vector<double> out(x.rows, 0.0);
  const double count = static_cast<double>(roots_.size());
  walk_blocks<double>(
      nodes_.data(), roots_, x, [](double& slot, const Node& leaf) { slot = leaf.threshold; },
      [&](std::span<const double> slots, std::size_t block, std::size_t first, std::size_t begin, std::size_t end) {
        double* rows = out.data() + first;
        for (std::size_t t = 0; t < roots_.size(); ++t) {
          const double* values = slots.data() + t * block;
          for (std::size_t i = begin; i < end; ++i) rows[i] += values[i];
        }
      });
  for (double& value : out) value /= count;
  return out;
}

Matrix FlatForest::vote_shares(MatrixView x, std::size_t n_classes) const {
  Matrix shares(x.rows, n_classes, 0.0);
  const double count = static_cast<double>(roots_.size());
  walk_blocks<std::uint32_t>(
      nodes_.data(), roots_, x, [](std::uint32_t& slot, const Node& leaf) { slot = leaf.feature; },
      [&](std::span<const std::uint32_t> slots, std::size_t block, std::size_t first, std::size_t begin,
          std::size_t end) {
        for (std::size_t t = 0; t < roots_.size(); ++t) {
          const std::uint32_t* votes = slots.data() + t * block;
          for (std::size_t i = begin; i < end; ++i) {
            if (votes[i] < n_classes) shares(first + i, votes[i]) += 1.0;
          }
        }
      });
  for (double& share : shares.data) share /= count;
  return shares;
}

}  // namespace rudivir::ml
