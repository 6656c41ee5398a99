#include "ml/ensemble/flat_forest.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include "ml/core/parallel.h"
#include "ml/ensemble/internal/rank_codes.h"
#include "ml/ensemble/internal/ranked_heads.h"

namespace rudivir::ml {
namespace {

using Split = FlatForest::Split;
using Tree = FlatForest::Tree;

// Rows walked together through one tree: their walks are independent, so one
// row's wait for memory overlaps the others' steps. A group ends when every row
// stands on a leaf. Measured and slower or no faster on deep forests: more
// lanes (their state no longer fits in registers), branch-free steps for the
// lanes already on a leaf, lanes that take the next row as soon as theirs ends,
// AVX-512 gathers of the splits and values (half the speed), and copying each
// run of rows column by column first (slower on many threads). The fetch of
// the far child and of the next group's rows is what the walk relies on:
// without them it runs several times slower.
constexpr std::size_t kLanes = 8;
static_assert(ensemble_internal::kHeadLanes == kLanes && ensemble_internal::kHeadWays == FlatForest::kHeadWays);
// The ranked form keeps a column's offset in a group of lanes below its bounds.
static_assert(FlatForest::kMaxRankedColumns * kLanes == FlatForest::RankedNode::kColumnBits + 1);

// A tree walks a long run of rows before the next tree starts, so its splits are
// read from memory once per run rather than once per row: every (tree, run) is
// a pool task writing each row's leaf into its own slot of a block buffer, and
// the rows then add their trees' answers in tree order. The block holds at most
// kBlockEntries (tree, row) slots, or kBlockBytes of them when they are
// smaller; a task walks about kTaskWalks rows in all
// (several trees of a short run, one tree of a long one).
constexpr std::size_t kBlockEntries = std::size_t{1} << 21;
constexpr std::size_t kBlockBytes = std::size_t{1} << 24;
constexpr std::size_t kTaskWalks = std::size_t{1} << 14;
constexpr std::size_t kMaxRun = std::size_t{1} << 15;
constexpr std::size_t kReduceRows = 512;
// Votes for up to this many classes, of up to kMostCounted trees, are counted
// a class at a time over many rows.
constexpr std::size_t kCountedClasses = 8;
constexpr std::size_t kMostCounted = std::numeric_limits<std::uint16_t>::max();

// The ranked form is made from the splits in chunks of kScanGrain or more, at
// most kMostChunks of them; each column's thresholds are placed in pieces of
// kSortPiece or more (at most kMostChunks) into buckets of about kSortPiece,
// bounded by kBucketSamples thresholds sampled per bucket. Each chunk or piece
// counts into its own row of counters.
constexpr std::size_t kScanGrain = std::size_t{1} << 14;
constexpr std::size_t kSortPiece = std::size_t{1} << 14;
constexpr std::size_t kMostChunks = 1024;
constexpr std::size_t kBucketSamples = 32;
struct CutEntry {
  double value;
  std::uint32_t split;
};

// Bits that order doubles other than NaN as their values, -0.0 just below 0.0.
inline std::uint64_t order_bits(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Sorts `count` entries (no NaN) by order_bits, equal ones in their order,
// through `buffer` of as many: a byte at a time from the lowest, skipping the
// bytes all of them share (most, as a bucket's thresholds are close).
void sort_entries(CutEntry* entries, CutEntry* buffer, std::size_t count) {
  constexpr std::size_t kBytes = sizeof(std::uint64_t);
  std::vector<std::size_t> counts(kBytes * 256, 0);
  for (std::size_t e = 0; e < count; ++e) {
    const std::uint64_t bits = order_bits(entries[e].value);
    for (std::size_t b = 0; b < kBytes; ++b) ++counts[b * 256 + ((bits >> (8 * b)) & 0xff)];
  }
  CutEntry* from = entries;
  CutEntry* to = buffer;
  for (std::size_t b = 0; b < kBytes; ++b) {
    std::size_t* const place = counts.data() + b * 256;
    if (std::find(place, place + 256, count) != place + 256) continue;
    for (std::size_t v = 0, at = 0; v < 256; ++v) {
      const std::size_t n = place[v];
      place[v] = at;
      at += n;
    }
    for (std::size_t e = 0; e < count; ++e) to[place[(order_bits(from[e].value) >> (8 * b)) & 0xff]++] = from[e];
    std::swap(from, to);
  }
  if (from != entries) std::copy(from, from + count, entries);
}

// One step from split `at` for a row whose value at the split's column is
// `value`: the child's code. Selects only, no branch: which way a row goes is a
// coin toss to the processor.
inline std::uint32_t step(const Split& split, std::uint32_t at, double value) {
  const bool first = (value <= split.threshold) != ((split.feature & FlatForest::kFlipped) != 0);
  const std::uint32_t before_first = (split.feature & FlatForest::kLeafPair) != 0 ? split.ref : at;
  return first ? before_first + 1 : split.ref;
}

// visit(i, leaf) for the rows [begin, end) walked through `tree`, leaf counted
// from the tree's first.
template <typename Visit>
void walk(const Split* splits, const Tree& tree, MatrixView x, std::size_t begin, std::size_t end, Visit&& visit) {
  if (tree.leaf_only) {
    for (std::size_t i = begin; i < end; ++i) visit(i, 0U);
    return;
  }
  const Split* base = splits + tree.split;
  std::size_t i = begin;
  for (; i + kLanes <= end; i += kLanes) {
    const double* rows[kLanes];
    std::uint32_t at[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
      rows[l] = x.data + static_cast<std::ptrdiff_t>(i + l) * x.row_stride;
      at[l] = 0;
    }
    // The next group's rows, read once per tree, are fetched past the outer
    // caches so they do not push the tree's splits out.
    if (i + 2 * kLanes <= end) {
      for (std::size_t l = 0; l < kLanes; ++l) {
        const char* row = reinterpret_cast<const char*>(rows[l] + kLanes * x.row_stride);
        const std::size_t bytes = x.cols * sizeof(double);
        for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(row + b, 0, 0);
        __builtin_prefetch(row + bytes - 1, 0, 0);
      }
    }
    for (bool moved = true; moved;) {
      moved = false;
      for (std::size_t l = 0; l < kLanes; ++l) {
        if ((at[l] & FlatForest::kLeafCode) != 0) continue;
        const Split& split = base[at[l]];
        // Fetching the far child now overlaps its wait with the read of the
        // row's value (a leaf's code points nowhere, which a prefetch ignores).
        __builtin_prefetch(base + split.ref);
        at[l] = step(split, at[l], rows[l][split.feature & FlatForest::kColumnMask]);
        moved = true;
      }
    }
    for (std::size_t l = 0; l < kLanes; ++l) visit(i + l, at[l] & ~FlatForest::kLeafCode);
  }
  for (; i < end; ++i) {
    const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
    std::uint32_t at = 0;
    while ((at & FlatForest::kLeafCode) == 0) at = step(base[at], at, row[base[at].feature & FlatForest::kColumnMask]);
    visit(i, at & ~FlatForest::kLeafCode);
  }
}

// The place after `at` on ranked node `node` for a row whose code at the
// node's column is `code`: the next node when the code is below the key, else
// `right`. A conditional move: compilers turn the plain choice into a branch
// here, which misses on every other row and makes the walk three times slower.
inline std::uint32_t ranked_step(const FlatForest::RankedNode& node, std::uint32_t at, std::uint32_t code) {
#if defined(__x86_64__)
  std::uint32_t next = at + 1;
  asm("cmpl %[key], %[code]\n\tcmovael %[right], %[next]"
      : [next] "+r"(next)
      : [key] "r"(node.key), [code] "r"(code), [right] "r"(node.right)
      : "cc");
  return next;
#else
  const std::uint32_t left = 0U - static_cast<std::uint32_t>(code < node.key);
  return node.right ^ ((node.right ^ (at + 1)) & left);
#endif
}

// visit(i, vote) for the rows [begin, end) of a block walked through a tree's
// ranked nodes `base`; `begin` is a multiple of kLanes. Group g of kLanes rows
// has its codes at codes + g * width * kLanes, the code of ranked column c of
// lane l at [c * kLanes + l], so a lane's code is one read at a fixed offset
// from the node's column. A lane's place is a
// node index, or its leaf's vote with kLeafCode once it has arrived; the lanes
// start on the places the tree's head picks for them, side by side.
template <typename Visit>
void walk_ranked(const FlatForest::RankedNode* base, const FlatForest::RankedHead& head,
                 ensemble_internal::HeadPlaces head_places, const std::uint32_t* codes, std::size_t width,
                 std::size_t begin, std::size_t end, Visit&& visit) {
  using Node = FlatForest::RankedNode;
  const std::size_t group_codes = width * kLanes;
  for (std::size_t i = begin; i < end; i += kLanes) {
    const std::uint32_t* group = codes + (i / kLanes) * group_codes;
    if (i + kLanes < end) {
      const char* next = reinterpret_cast<const char*>(group + group_codes);
      for (std::size_t b = 0; b < group_codes * sizeof(std::uint32_t); b += 64) __builtin_prefetch(next + b);
    }
    // Copied, so the places stay in registers while the lanes walk.
    std::uint32_t start[kLanes];
    head_places(head.key, head.place, Node::kColumnBits, group, start);
    std::uint32_t at[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) at[l] = start[l];
    for (bool moved = true; moved;) {
      moved = false;
      for (std::size_t l = 0; l < kLanes; ++l) {
        if ((at[l] & FlatForest::kLeafCode) != 0) continue;
        const Node node = base[at[l]];
        // A leaf's code points nowhere, which a prefetch ignores.
        __builtin_prefetch(base + node.right);
        at[l] = ranked_step(node, at[l], group[(node.key & Node::kColumnBits) + l]);
        moved = true;
      }
    }
    for (std::size_t l = 0; l < kLanes && i + l < end; ++l) {
      const std::uint32_t vote = at[l] & ~FlatForest::kLeafCode;
      visit(i + l, vote == FlatForest::kLeafNoVote ? FlatForest::kNoVote : vote);
    }
  }
}

// A vote predict of at least this many rows walks the ranked form: turning a
// row's values into codes reads the thresholds of every column, which pays
// only when many rows share them.
constexpr std::size_t kRankedRows = 4096;
// Groups of rows whose codes on one column one task makes: enough for the
// column's thresholds to be read from the task's own cache.
constexpr std::size_t kCodeGroups = 512;

}  // namespace

// Every tree walks every row of x, block by block: record(slot, leaf) keeps the
// answer of a leaf (its index among all leaves) in its slot (tree t, row i of
// the block at t * block + i), or record_vote(slot, vote) its vote where the
// ranked form is walked, then
// reduce(slots, block, begin, end) folds the rows [begin, end) of the block,
// whose first row is `first`. The slots and the folding order depend on the row
// and tree counts only.
template <typename Slot, typename Record, typename RecordVote, typename Reduce>
void FlatForest::walk_blocks(MatrixView x, Record&& record, RecordVote&& record_vote, Reduce&& reduce) const {
  const std::span<const Tree> forest = trees_;
  const Split* const splits = splits_.data();
  const std::size_t n = x.rows;
  const std::size_t trees = forest.size();
  if (n == 0 || trees == 0) return;
  const bool by_rank = ranked() && !votes_.empty() && n >= kRankedRows;
  const ensemble_internal::HeadPlaces head_places = ensemble_internal::head_places();
  const ensemble_internal::RankCodes rank_kernel = ensemble_internal::rank_codes();
  const std::size_t entries = std::max(kBlockEntries, kBlockBytes / sizeof(Slot));
  const std::size_t block = std::min(n, std::max<std::size_t>(kLanes * 8, entries / trees));
  // A run starts at 0 or at a multiple of kMaxRun, so on a group of lanes.
  const std::size_t run = std::min(block, kMaxRun);
  const std::size_t runs = (block + run - 1) / run;
  const std::size_t group = std::clamp<std::size_t>(kTaskWalks / run, 1, trees);
  const std::size_t groups = (trees + group - 1) / group;
  // Every slot a fold reads is written by its walk first.
  std::vector<Slot, UninitializedAllocator<Slot>> slots(trees * block);
  const std::size_t width = rank_columns_.size();
  const std::size_t block_groups = (block + kLanes - 1) / kLanes;
  std::vector<std::uint32_t, UninitializedAllocator<std::uint32_t>> codes(by_rank ? block_groups * width * kLanes
                                                                                  : 0);
  for (std::size_t first = 0; first < n; first += block) {
    const std::size_t rows = std::min(block, n - first);
    const MatrixView part{x.data + static_cast<std::ptrdiff_t>(first) * x.row_stride, rows, x.cols, x.row_stride,
                          x.col_stride};
    if (by_rank) {
      // One column of a run of groups per task, so the column's thresholds
      // stay in cache for all its rows; the lanes past the last row repeat it.
      const std::size_t row_groups = (rows + kLanes - 1) / kLanes;
      const std::size_t chunks = (row_groups + kCodeGroups - 1) / kCodeGroups;
      parallel::for_each(width * chunks, [&](std::size_t task) {
        const std::size_t c = task / chunks;
        const std::size_t begin = (task % chunks) * kCodeGroups;
        const std::size_t end = std::min(row_groups, begin + kCodeGroups);
        const double* column = part.data + static_cast<std::ptrdiff_t>(rank_columns_[c]) * part.col_stride;
        ensemble_internal::RankColumn grid;
        grid.cuts = cuts_.data() + cut_start_[c];
        grid.first = slot_first_.data() + first_start_[c];
        grid.base = grids_[c].base;
        grid.scale = grids_[c].scale;
        grid.top = grids_[c].top;
        rank_kernel(grid, column, part.row_stride, rows, begin, end, kRankShift, kRankLow, codes.data() + c * kLanes,
                    width * kLanes);
      });
    }
    parallel::for_each(groups * runs, [&](std::size_t task) {
      const std::size_t begin = (task % runs) * run;
      const std::size_t end = std::min(rows, begin + run);
      const std::size_t last_tree = std::min(trees, (task / runs + 1) * group);
      for (std::size_t t = (task / runs) * group; t < last_tree; ++t) {
        Slot* out = slots.data() + t * block;
        if (by_rank && forest[t].leaf_only) {
          for (std::size_t i = begin; i < end; ++i) record(out[i], forest[t].leaf);
        } else if (by_rank) {
          walk_ranked(ranked_nodes_.data() + forest[t].node, heads_[t], head_places, codes.data(), width, begin, end,
                      [&](std::size_t i, std::uint32_t vote) { record_vote(out[i], vote); });
        } else {
          const std::size_t leaves = forest[t].leaf;
          walk(splits, forest[t], part, begin, end,
               [&](std::size_t i, std::uint32_t leaf) { record(out[i], leaves + leaf); });
        }
      }
    });
    parallel::for_each_chunk(rows, kReduceRows, [&](std::size_t begin, std::size_t end) {
      reduce(std::span<const Slot>(slots), block, first, begin, end);
    });
  }
}


bool FlatForest::convert(std::span<const TreeNode> nodes, std::span<const std::size_t> features,
                         const ClassLabels* classes, Vote vote_by, const Tree& at, std::size_t splits,
                         std::size_t leaves, Split* split_out, double* leaf_out, std::uint32_t* vote_out) {
  // Depth first, left before right, splits and leaves numbered apart in the
  // order they are met: a split whose left child is a split has it next, one
  // whose left child is a leaf has its right child (if a split) next, and two
  // leaf children are consecutive leaves. A split learns its flags and `ref`
  // as its children are reached, the left one first.
  struct Pending {
    std::size_t source;
    std::size_t parent;  // split this node is a child of, or kNone
    bool right;
  };
  Split* const split_at = split_out + at.split;
  double* const leaf_at = leaf_out + at.leaf;
  std::size_t split_count = 0, leaf_count = 0;
  std::vector<Pending> stack;
  stack.push_back({0, TreeNode::kNone, false});
  while (!stack.empty()) {
    const Pending work = stack.back();
    stack.pop_back();
    if (work.source >= nodes.size()) return false;
    const TreeNode& source = nodes[work.source];
    const bool leaf = source.is_leaf();
    if (leaf ? leaf_count >= leaves : split_count >= splits) return false;
    const auto code = static_cast<std::uint32_t>(leaf ? leaf_count | kLeafCode : split_count);
    if (work.parent != TreeNode::kNone) {
      Split& parent = split_at[work.parent];
      if (!work.right) {
        // A leaf on the left: the right child, if a split, comes next.
        if (leaf) {
          parent.feature |= kFlipped;
          parent.ref = code;
        }
      } else if ((parent.feature & kFlipped) != 0) {
        // Leaves k and k + 1: the right one is the first child.
        if (leaf) parent.feature |= kLeafPair;
      } else {
        parent.ref = code;
      }
    }
    if (leaf) {
      leaf_at[leaf_count] = source.value;
      if (vote_out != nullptr) {
        std::size_t vote = ClassLabels::kNoClass;
        if (classes != nullptr) {
          vote = vote_by == Vote::Truncated ? classes->tree_vote(source.value) : classes->exact_index(source.value);
        }
        vote_out[at.leaf + leaf_count] = vote < kNoVote ? static_cast<std::uint32_t>(vote) : kNoVote;
      }
      ++leaf_count;
      continue;
    }
    const std::size_t column = features.empty() ? source.feature : features[source.feature];
    if (column > kColumnMask) return false;
    split_at[split_count] = {source.threshold, static_cast<std::uint32_t>(column), 0};
    ++split_count;
    stack.push_back({source.right, code, true});
    stack.push_back({source.left, code, false});
  }
  return split_count == splits && leaf_count == leaves;
}

void FlatForest::add(std::span<const TreeNode> nodes, std::span<const std::size_t> features,
                     const ClassLabels* classes, Vote vote_by) {
  add_trees(
      1, [&](std::size_t) { return std::pair(nodes, features); }, classes, vote_by);
}

void FlatForest::add_trees(std::size_t count, const TreeOf& tree_of, const ClassLabels* classes, Vote vote_by) {
  if (!usable_) return;
  // A tree of s nodes, each a leaf or a split with two children, has (s - 1) / 2
  // splits and (s + 1) / 2 leaves; its conversion checks that it does.
  std::vector<Tree> starts(count);
  std::size_t split_total = splits_.size(), leaf_total = values_.size();
  for (std::size_t t = 0; t < count; ++t) {
    const std::size_t size = tree_of(t).first.size();
    if (size == 0 || size >= kLeafCode) {
      give_up();
      return;
    }
    starts[t] = {split_total, leaf_total, size == 1};
    split_total += (size - 1) / 2;
    leaf_total += (size + 1) / 2;
  }
  // The leaves of trees added without a vote rule vote for no class.
  const bool voting = !votes_.empty() || vote_by != Vote::None;
  const std::size_t first_leaf = values_.size();
  if (voting) votes_.resize(first_leaf, kNoVote);
  splits_.resize(split_total);
  values_.resize(leaf_total);
  if (voting) votes_.resize(leaf_total);
  std::vector<unsigned char> converted(count, 0);
  parallel::for_each(count, [&](std::size_t t) {
    const auto [nodes, features] = tree_of(t);
    const std::size_t end_split = t + 1 < count ? starts[t + 1].split : split_total;
    const std::size_t end_leaf = t + 1 < count ? starts[t + 1].leaf : leaf_total;
    converted[t] = convert(nodes, features, classes, vote_by, starts[t], end_split - starts[t].split,
                           end_leaf - starts[t].leaf, splits_.data(), values_.data(),
                           voting ? votes_.data() : nullptr)
                       ? 1
                       : 0;
  });
  if (std::find(converted.begin(), converted.end(), 0) != converted.end()) {
    give_up();
    return;
  }
  trees_.insert(trees_.end(), starts.begin(), starts.end());
  rank_trees();
}

void FlatForest::give_up() {
  usable_ = false;
  splits_.clear();
  values_.clear();
  votes_.clear();
  trees_.clear();
  rank_trees();
}

void FlatForest::rank_trees() {
  ranked_nodes_.clear();
  heads_.clear();
  rank_columns_.clear();
  cuts_.clear();
  cut_start_.clear();
  grids_.clear();
  slot_first_.clear();
  first_start_.clear();
  // Measured: forests of means walk as fast or faster through their splits.
  if (!usable_ || trees_.empty() || votes_.empty()) return;
  if (splits_.size() >= kLeafCode) return;
  const std::size_t n = splits_.size();
  const std::size_t grain = std::max(kScanGrain, (n + kMostChunks - 1) / kMostChunks);
  const std::size_t chunks = (n + grain - 1) / grain;
  // The columns the splits use, in ascending order.
  std::vector<std::uint32_t> chunk_columns(chunks, 0);
  parallel::for_each_chunk(n, grain, [&](std::size_t begin, std::size_t end) {
    std::uint32_t most = 0;
    for (std::size_t s = begin; s < end; ++s) most = std::max(most, (splits_[s].feature & kColumnMask) + 1);
    chunk_columns[begin / grain] = most;
  });
  const std::size_t columns = chunk_columns.empty() ? 0 : *std::max_element(chunk_columns.begin(), chunk_columns.end());
  std::vector<std::uint32_t> slot_of(columns, 0);
  parallel::for_each_chunk(n, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t s = begin; s < end; ++s) {
      std::atomic_ref<std::uint32_t> used(slot_of[splits_[s].feature & kColumnMask]);
      // Most splits find their column marked: reading first keeps the line shared.
      if (used.load(std::memory_order_relaxed) == 0) used.store(1, std::memory_order_relaxed);
    }
  });
  std::vector<std::uint32_t> rank_columns;
  for (std::size_t c = 0; c < columns; ++c) {
    if (slot_of[c] == 0) continue;
    slot_of[c] = static_cast<std::uint32_t>(rank_columns.size());
    rank_columns.push_back(static_cast<std::uint32_t>(c));
  }
  if (rank_columns.size() > kMaxRankedColumns) return;
  const std::size_t ranked_count = rank_columns.size();

  // Each column's distinct thresholds in order, and each split's bound: one
  // more than its threshold's place among them (0 for a NaN threshold, which
  // no value is at most). Equal thresholds (-0.0 and 0.0 too) send every value
  // the same way, so one of them stands for all. The thresholds other than NaN
  // are gathered column after column, each column's in forest order, counted
  // and placed chunk by chunk of splits.
  std::vector<std::size_t> places(chunks * ranked_count, 0);
  parallel::for_each_chunk(n, grain, [&](std::size_t begin, std::size_t end) {
    std::size_t* count = places.data() + (begin / grain) * ranked_count;
    for (std::size_t s = begin; s < end; ++s) {
      if (!std::isnan(splits_[s].threshold)) ++count[slot_of[splits_[s].feature & kColumnMask]];
    }
  });
  std::vector<std::size_t> column_start(ranked_count + 1, 0);
  for (std::size_t c = 0, at = 0; c < ranked_count; ++c) {
    column_start[c] = at;
    for (std::size_t k = 0; k < chunks; ++k) {
      const std::size_t count = places[k * ranked_count + c];
      places[k * ranked_count + c] = at;
      at += count;
    }
    column_start[c + 1] = at;
  }
  Array<CutEntry> entries(column_start.back()), spare(column_start.back());
  Array<std::uint32_t> bounds(n);
  parallel::for_each_chunk(n, grain, [&](std::size_t begin, std::size_t end) {
    std::size_t* at = places.data() + (begin / grain) * ranked_count;
    for (std::size_t s = begin; s < end; ++s) {
      const Split& split = splits_[s];
      if (std::isnan(split.threshold)) {
        bounds[s] = 0;
      } else {
        entries[at[slot_of[split.feature & kColumnMask]]++] = {split.threshold, static_cast<std::uint32_t>(s)};
      }
    }
  });
  // Each column sorted by threshold in buckets of value ranges, bounded by
  // thresholds sampled from the column: its pieces count and place their
  // thresholds by bucket side by side, and the buckets are sorted side by side.
  // Equal thresholds fall in one bucket.
  std::vector<double> splitters;
  std::vector<std::size_t> splitter_start(ranked_count + 1, 0);
  for (std::size_t c = 0; c < ranked_count; ++c) {
    const std::size_t size = column_start[c + 1] - column_start[c];
    const std::size_t buckets = (size + kSortPiece - 1) / kSortPiece;
    if (buckets > 1) {
      const std::size_t samples = std::min(size, buckets * kBucketSamples);
      std::vector<double> sample(samples);
      for (std::size_t k = 0; k < samples; ++k) sample[k] = entries[column_start[c] + k * size / samples].value;
      std::sort(sample.begin(), sample.end());
      for (std::size_t j = 1; j < buckets; ++j) {
        const double splitter = sample[j * samples / buckets];
        if (splitters.size() == splitter_start[c] || splitters.back() < splitter) splitters.push_back(splitter);
      }
    }
    splitter_start[c + 1] = splitters.size();
  }
  // The bucket of a threshold on column c: the count of its splitters at most
  // it, found by selects (where a threshold falls is a coin toss).
  const auto bucket_of = [&](std::size_t c, double value) {
    const double* const first = splitters.data() + splitter_start[c];
    const double* at = first;
    for (std::size_t left = splitter_start[c + 1] - splitter_start[c]; left > 0;) {
      const std::size_t half = left / 2;
      const bool above = !(value < at[half]);
      at = above ? at + half + 1 : at;
      left = above ? left - half - 1 : half;
    }
    return static_cast<std::size_t>(at - first);
  };
  struct Piece {
    std::size_t column, begin, end, count_start;
  };
  std::vector<Piece> pieces;
  std::vector<std::size_t> first_piece(ranked_count + 1, 0);
  std::size_t piece_counts = 0;
  for (std::size_t c = 0; c < ranked_count; ++c) {
    first_piece[c] = pieces.size();
    const std::size_t buckets = splitter_start[c + 1] - splitter_start[c] + 1;
    const std::size_t size = column_start[c + 1] - column_start[c];
    const std::size_t piece = std::max(kSortPiece, (size + kMostChunks - 1) / kMostChunks);
    for (std::size_t b = column_start[c]; b < column_start[c + 1]; b += piece) {
      pieces.push_back({c, b, std::min(b + piece, column_start[c + 1]), piece_counts});
      piece_counts += buckets;
    }
  }
  first_piece[ranked_count] = pieces.size();
  std::vector<std::size_t> bucket_places(piece_counts, 0);
  parallel::for_each(pieces.size(), [&](std::size_t k) {
    const Piece& piece = pieces[k];
    std::size_t* const count = bucket_places.data() + piece.count_start;
    for (std::size_t e = piece.begin; e < piece.end; ++e) ++count[bucket_of(piece.column, entries[e].value)];
  });
  // The buckets of every column in order, where each starts in `spare`.
  struct Bucket {
    std::size_t column, begin, end;
  };
  std::vector<Bucket> buckets;
  std::vector<std::size_t> first_bucket(ranked_count + 1, 0);
  for (std::size_t c = 0; c < ranked_count; ++c) {
    first_bucket[c] = buckets.size();
    std::size_t at = column_start[c];
    for (std::size_t j = 0; j <= splitter_start[c + 1] - splitter_start[c]; ++j) {
      const std::size_t begin = at;
      for (std::size_t k = first_piece[c]; k < first_piece[c + 1]; ++k) {
        std::size_t& place = bucket_places[pieces[k].count_start + j];
        const std::size_t count = place;
        place = at;
        at += count;
      }
      buckets.push_back({c, begin, at});
    }
  }
  first_bucket[ranked_count] = buckets.size();
  parallel::for_each(pieces.size(), [&](std::size_t k) {
    const Piece& piece = pieces[k];
    std::size_t* const place = bucket_places.data() + piece.count_start;
    for (std::size_t e = piece.begin; e < piece.end; ++e) spare[place[bucket_of(piece.column, entries[e].value)]++] = entries[e];
  });
  const auto by_threshold = [](const CutEntry& a, const CutEntry& b) { return a.value < b.value; };
  // Each bucket's count of distinct thresholds, and whether -0.0 and 0.0 both
  // occur in it.
  std::vector<std::size_t> distinct(buckets.size(), 0);
  std::vector<unsigned char> zero_signs_differ(buckets.size(), 0);
  parallel::for_each(buckets.size(), [&](std::size_t b) {
    CutEntry* const sorted = spare.data();
    sort_entries(sorted + buckets[b].begin, entries.data() + buckets[b].begin, buckets[b].end - buckets[b].begin);
    std::size_t count = 0;
    for (std::size_t e = buckets[b].begin; e < buckets[b].end; ++e) {
      if (e == buckets[b].begin || sorted[e - 1].value < sorted[e].value) {
        ++count;
      } else if (std::signbit(sorted[e].value) != std::signbit(sorted[e - 1].value)) {
        zero_signs_differ[b] = 1;
      }
    }
    distinct[b] = count;
  });
  // Each column's thresholds followed by a window of +inf, and the place of
  // each bucket's first among them.
  std::vector<std::size_t> cut_start(ranked_count + 1, 0), first_start(ranked_count + 1, 0);
  std::vector<std::size_t> bucket_rank(buckets.size(), 0);
  for (std::size_t c = 0; c < ranked_count; ++c) {
    std::size_t count = 0;
    for (std::size_t b = first_bucket[c]; b < first_bucket[c + 1]; ++b) {
      bucket_rank[b] = count;
      count += distinct[b];
    }
    if (count > kMaxCuts) return;
    cut_start[c + 1] = cut_start[c] + count + ensemble_internal::kRankWindow;
  }
  std::vector<double> padded(cut_start.back());
  parallel::for_each(buckets.size(), [&](std::size_t b) {
    const CutEntry* const sorted = spare.data();
    double* const cuts = padded.data() + cut_start[buckets[b].column];
    std::size_t rank = bucket_rank[b];
    for (std::size_t e = buckets[b].begin; e < buckets[b].end; ++e) {
      if (e == buckets[b].begin || sorted[e - 1].value < sorted[e].value) cuts[rank++] = sorted[e].value;
      bounds[sorted[e].split] = static_cast<std::uint32_t>(rank);
    }
  });
  std::vector<RankGrid> grids(ranked_count);
  std::vector<std::vector<std::uint32_t>> firsts(ranked_count);
  parallel::for_each(ranked_count, [&](std::size_t c) {
    double* const cuts = padded.data() + cut_start[c];
    const std::size_t count = cut_start[c + 1] - cut_start[c] - ensemble_internal::kRankWindow;
    for (std::size_t b = first_bucket[c]; b < first_bucket[c + 1]; ++b) {
      if (zero_signs_differ[b] == 0) continue;
      // Which zero stands for both is the one a sort of the column's
      // thresholds in forest order puts first.
      std::vector<CutEntry> forest_order;
      for (std::size_t s = 0; s < n; ++s) {
        const Split& split = splits_[s];
        if ((split.feature & kColumnMask) == rank_columns[c] && !std::isnan(split.threshold))
          forest_order.push_back({split.threshold, static_cast<std::uint32_t>(s)});
      }
      std::sort(forest_order.begin(), forest_order.end(), by_threshold);
      *std::lower_bound(cuts, cuts + count, 0.0) =
          std::lower_bound(forest_order.begin(), forest_order.end(), CutEntry{0.0, 0}, by_threshold)->value;
    }
    std::fill(cuts + count, cuts + count + ensemble_internal::kRankWindow, std::numeric_limits<double>::infinity());
    ensemble_internal::RankColumn grid;
    ensemble_internal::make_rank_grid(cuts, count, grid, firsts[c]);
    grids[c] = {grid.base, grid.scale, grid.top};
  });
  entries = {};
  spare = {};
  for (std::size_t c = 0; c < ranked_count; ++c) first_start[c + 1] = first_start[c] + firsts[c].size();
  std::vector<std::uint32_t> slot_first(first_start.back());
  parallel::for_each(ranked_count, [&](std::size_t c) {
    std::copy(firsts[c].begin(), firsts[c].end(), slot_first.begin() + static_cast<std::ptrdiff_t>(first_start[c]));
  });

  // A tree of s splits has s + 1 leaves.
  std::size_t total = 0;
  for (std::size_t t = 0; t < trees_.size(); ++t) {
    trees_[t].node = total;
    const std::size_t end_split = t + 1 < trees_.size() ? trees_[t + 1].split : splits_.size();
    total += 2 * (end_split - trees_[t].split) + 1;
  }
  if (total >= kLeafCode) return;
  // A leaf's vote is kept in the places that lead to it, with kLeafCode.
  std::vector<unsigned char> votes_fit((votes_.size() + kScanGrain - 1) / kScanGrain, 1);
  parallel::for_each_chunk(votes_.size(), kScanGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t v = begin; v < end; ++v) {
      if (votes_[v] != kNoVote && votes_[v] >= kLeafNoVote) votes_fit[begin / kScanGrain] = 0;
    }
  });
  if (std::find(votes_fit.begin(), votes_fit.end(), 0) != votes_fit.end()) return;
  const auto leaf_place = [](std::uint32_t vote) { return (vote == kNoVote ? kLeafNoVote : vote) | kLeafCode; };
  ranked_nodes_.resize(total);
  heads_.assign(trees_.size(), RankedHead{});
  parallel::for_each(trees_.size(), [&](std::size_t t) {
    const Tree& tree = trees_[t];
    RankedNode* const out = ranked_nodes_.data() + tree.node;
    // A tree of one leaf is not walked.
    if (tree.leaf_only) {
      out[0] = {0, leaf_place(votes_[tree.leaf])};
      return;
    }
    const Split* const base = splits_.data() + tree.split;
    // Depth first, left before right: a split's left child is the node after
    // it, its right child learns its place when it is reached.
    struct Pending {
      std::uint32_t code;
      std::uint32_t parent;
      bool right;
    };
    std::vector<Pending> stack{{0, 0, false}};
    std::uint32_t next = 0;
    while (!stack.empty()) {
      const Pending work = stack.back();
      stack.pop_back();
      const std::uint32_t at = next++;
      const bool leaf = (work.code & kLeafCode) != 0;
      // No row leaves a leaf by the left, and its right is its vote, marked:
      // a walk that reaches a leaf as a right child knows its vote at once,
      // one that reaches it as a left child after one more step.
      const std::uint32_t vote = leaf ? leaf_place(votes_[tree.leaf + (work.code & ~kLeafCode)]) : 0;
      if (leaf) {
        out[at] = {0, vote};
      } else {
        const Split& split = base[work.code];
        const std::uint32_t first = (split.feature & kLeafPair) != 0 ? split.ref + 1 : work.code + 1;
        const bool flipped = (split.feature & kFlipped) != 0;
        const std::uint32_t slot = slot_of[split.feature & kColumnMask];
        const std::uint32_t bound = bounds[tree.split + work.code];
        out[at] = {(bound << kRankShift) | slot * static_cast<std::uint32_t>(kLanes), 0};
        stack.push_back({flipped ? first : split.ref, at, true});
        stack.push_back({flipped ? split.ref : first, at, false});
      }
      if (work.right) out[work.parent].right = leaf ? vote : at;
    }
    head_of(out, heads_[t]);
  });
  rank_columns_ = std::move(rank_columns);
  cuts_ = std::move(padded);
  cut_start_ = std::move(cut_start);
  grids_ = std::move(grids);
  slot_first_ = std::move(slot_first);
  first_start_ = std::move(first_start);
}

void FlatForest::head_of(const RankedNode* nodes, RankedHead& head) {
  // A node that sends every row to a leaf on its right (a leaf reached from
  // the left, or a split whose bound no code is below) stands for that leaf,
  // so a walk from it ends at once.
  const auto place = [&](std::uint32_t at) {
    const bool leaf = (at & kLeafCode) == 0 && nodes[at].key == 0 && (nodes[at].right & kLeafCode) != 0;
    return leaf ? nodes[at].right : at;
  };
  std::uint32_t places[2 * kHeadWays - 1];
  places[0] = place(0);
  for (std::size_t h = 0; h + 1 < kHeadWays; ++h) {
    const std::uint32_t at = places[h];
    if ((at & kLeafCode) != 0) {
      head.key[h] = 0;
      places[2 * h + 1] = places[2 * h + 2] = at;
    } else {
      head.key[h] = nodes[at].key;
      places[2 * h + 1] = place(at + 1);
      places[2 * h + 2] = nodes[at].right;
    }
  }
  std::copy(places + kHeadWays - 1, places + 2 * kHeadWays - 1, head.place);
}

bool operator==(const FlatForest& a, const FlatForest& b) {
  const auto same_bits = [](double u, double v) {
    return std::bit_cast<std::uint64_t>(u) == std::bit_cast<std::uint64_t>(v);
  };
  return a.usable_ == b.usable_ && a.trees_ == b.trees_ && std::ranges::equal(a.splits_, b.splits_) &&
         std::ranges::equal(a.votes_, b.votes_) &&
         std::equal(a.values_.begin(), a.values_.end(), b.values_.begin(), b.values_.end(), same_bits);
}

std::vector<double> FlatForest::value_means(MatrixView x) const {
  std::vector<double> out(x.rows, 0.0);
  const double count = static_cast<double>(trees_.size());
  // Means have no ranked form, so no votes to record.
  walk_blocks<double>(
      x, [&](double& slot, std::size_t leaf) { slot = values_[leaf]; }, [](double&, std::uint32_t) {},
      [&](std::span<const double> slots, std::size_t block, std::size_t first, std::size_t begin, std::size_t end) {
        double* rows = out.data() + first;
        for (std::size_t t = 0; t < trees_.size(); ++t) {
          const double* values = slots.data() + t * block;
          for (std::size_t i = begin; i < end; ++i) rows[i] += values[i];
        }
      });
  for (double& value : out) value /= count;
  return out;
}

Matrix FlatForest::vote_shares(MatrixView x, std::size_t n_classes) const {
  Matrix shares(x.rows, n_classes, 0.0);
  const double count = static_cast<double>(trees_.size());
  if (votes_.empty()) {
    for (double& share : shares.data) share = 0.0 / count;
    return shares;
  }
  // A vote takes a byte while the classes leave one value over for no class,
  // so the walks write and the fold reads a quarter of the memory.
  const auto count_votes = [&]<typename Slot>(Slot no_class) {
    walk_blocks<Slot>(
        x,
        [&](Slot& slot, std::size_t leaf) {
          const std::uint32_t vote = votes_[leaf];
          slot = vote < n_classes ? static_cast<Slot>(vote) : no_class;
        },
        [&](Slot& slot, std::uint32_t vote) { slot = vote < n_classes ? static_cast<Slot>(vote) : no_class; },
        [&](std::span<const Slot> slots, std::size_t block, std::size_t first, std::size_t begin, std::size_t end) {
          if (sizeof(Slot) == 1 && n_classes <= kCountedClasses && trees_.size() <= kMostCounted &&
              end - begin <= kReduceRows) {
            // A few classes: each class's votes are counted for many rows at
            // once, tree after tree, in whole numbers as the sums of ones below.
            std::uint16_t counted[kCountedClasses][kReduceRows];
            const std::size_t rows = end - begin;
            for (std::size_t c = 0; c < n_classes; ++c) std::fill_n(counted[c], rows, std::uint16_t{0});
            for (std::size_t t = 0; t < trees_.size(); ++t) {
              const Slot* votes = slots.data() + t * block + begin;
              for (std::size_t c = 0; c < n_classes; ++c) {
                std::uint16_t* to = counted[c];
                const auto mark = static_cast<Slot>(c);
                for (std::size_t i = 0; i < rows; ++i)
                  to[i] = static_cast<std::uint16_t>(to[i] + (votes[i] == mark ? 1 : 0));
              }
            }
            for (std::size_t i = 0; i < rows; ++i)
              for (std::size_t c = 0; c < n_classes; ++c) shares(first + begin + i, c) = counted[c][i];
            return;
          }
          for (std::size_t t = 0; t < trees_.size(); ++t) {
            const Slot* votes = slots.data() + t * block;
            for (std::size_t i = begin; i < end; ++i) {
              if (votes[i] != no_class) shares(first + i, votes[i]) += 1.0;
            }
          }
        });
  };
  if (n_classes < std::numeric_limits<std::uint8_t>::max()) {
    count_votes(std::numeric_limits<std::uint8_t>::max());
  } else {
    count_votes(kNoVote);
  }
  for (double& share : shares.data) share /= count;
  return shares;
}

}  // namespace rudivir::ml
