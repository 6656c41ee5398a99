// Histogram tree growth for the boosting fits: the same trees as grow_hist_tree,
// with buffers kept across the trees of one fit and, on request, the samples each
// leaf ended with, so that a fit moves its training scores without walking the
// new tree once per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "ml/boost/histogram.h"
#include "ml/boost/internal/packed_histogram.h"
#include "ml/core/uninitialized_allocator.h"

namespace rudivir::ml::boost_internal {

// The samples (in the order the tree's partitions left them) of one leaf, or of
// two sibling leaves whose parent was not partitioned (see paired_leaves). Sample
// numbers are 32 bits wide while every sample's fits, which halves what the
// partitions, gathers and fills read of them, and 64 bits wide beyond.
struct HistLeafRows {
  const std::uint32_t* narrow = nullptr;  // the rows when 32 bits wide, else null
  const std::size_t* wide = nullptr;      // the rows when 64 bits wide, else null
  std::size_t count = 0;
  double value = 0.0;
  // Set for two siblings: sides[q] is 1 where the row at position q is in the
  // right leaf (`right_value`), 0 where it is in the left one (`value`).
  const std::uint8_t* sides = nullptr;
  double right_value = 0.0;

  std::size_t row(std::size_t q) const { return narrow != nullptr ? narrow[q] : wide[q]; }
  // The value of the leaf that the row at position q ended in.
  double value_at(std::size_t q) const { return sides != nullptr && sides[q] != 0 ? right_value : value; }
};

// Sample orders and gathered gradients of one growth (valid until the next one),
// and histogram storage kept between growths.
struct HistGrowWorkspace {
  // Sized before each growth and written before they are read; large ones sit on
  // huge pages, which the growth's scattered reads cross without page walks.
  template <typename T>
  using Buffer = std::vector<T, UninitializedAllocator<T>>;
  // A level's sample order and the next level's, of the width in use.
  Buffer<std::uint32_t> order;
  Buffer<std::uint32_t> scratch;
  Buffer<std::size_t> wide_order;
  Buffer<std::size_t> wide_scratch;
  // The gradients and hessians of a level's samples at their positions, and the
  // next level's; with signed probabilities (below) those alone, in `gradients`.
  Buffer<double> gradients;
  Buffer<double> hessians;
  Buffer<double> next_gradients;
  Buffer<double> next_hessians;
  // The growths it serves are many over one matrix (a fit's trees): only then does
  // a row-major copy of the bins pay for its making.
  bool many_growths = true;
  // Set by a fit whose every growth takes the samples 0, 1, ..., n - 1 (n the
  // matrix's rows), and whose hessians are all 1 as well: the growth then need
  // not read the sample list (or the hessians) to find that out.
  bool all_rows = false;
  bool unit_hessians = false;
  // Set by a two-class fit: each row's signed probability (signed_probability.h),
  // which gives its gradient and hessian bit for bit. The growth then reads these
  // alone, and gathers and moves one value a row instead of two; the gradients and
  // hessians it is given are not read (they may be empty).
  const double* signed_probabilities = nullptr;
  // Set by a caller that reads the leaves through HistLeafRows::value_at: two
  // leaves below a split at the depth limit then come as one entry over their
  // parent's rows, which the growth sums by side without moving them.
  bool paired_leaves = false;
  // The side of each position of the parents summed so (HistLeafRows::sides),
  // written as the sums are made: readers of the leaves take a byte a row in
  // position order instead of each row's bin of the split's feature.
  Buffer<std::uint8_t> sides;
  // What follows is kept across the growths of a fit over the matrix (and shape)
  // named here, which a growth over another matrix drops; the matrix's bins must
  // not change while the workspace serves it.
  const BinnedMatrix* matrix = nullptr;
  std::size_t matrix_rows = 0;
  std::size_t matrix_features = 0;
  // The bins once more, row-major (sample s's bins of every feature side by side,
  // rows a power of two of bytes apart while they fit a cache line), made for the
  // first node that gathers its bins.
  Buffer<std::uint8_t> row_bins;
  bool has_row_bins = false;
  // The cell counts of a root over samples 0, 1, ..., root_counts_samples - 1,
  // 256 per feature, made by the first such root's fill.
  std::vector<std::uint32_t> root_counts;
  std::size_t root_counts_samples = 0;
  // A level's gathered bins: each gathering node's bins of feature f in its sample
  // order, the nodes side by side, feature after feature.
  Buffer<std::uint8_t> gathered_bins;
  // Histogram lists no node holds, kept for the next ones.
  std::vector<std::vector<FeatureHistogram>> spare_histograms;
  std::vector<PackedHistograms> spare_packed;

  template <typename Index>
  Buffer<Index>& orders(bool first) {
    if constexpr (std::is_same_v<Index, std::uint32_t>) {
      return first ? order : scratch;
    } else {
      return first ? wide_order : wide_scratch;
    }
  }
};

// Work still to be done on the rows before a growth may read their gradients and
// hessians: block b writes those of rows [b * rows_per_block, min(n, (b + 1) *
// rows_per_block)) and nothing another block reads, so the blocks may run in any
// order and at once. A fit's pass that adds the previous tree (which reads that
// tree's leaf rows in the workspace, so the growth leaves the sample orders alone
// until every block is done).
struct PendingRows {
  std::size_t rows_per_block = 0;
  std::size_t blocks = 0;
  // Whether every hessian is 1 once the blocks are done (the growth cannot look
  // before).
  bool unit_hessians = false;
  const void* context = nullptr;
  void (*run)(const void* context, std::size_t block) = nullptr;
};

// grow_hist_tree with a reusable workspace; `leaves`, when given, receives one
// entry per leaf of the grown subtree, whose rows point into `workspace`.
// `pending`, when given, is done by the growth before it reads a gradient or
// hessian (a root over samples 0, 1, ..., n - 1 is built beside it, block by
// block as the blocks are done; the tree is the same either way).
std::size_t grow_hist_tree(const BinnedMatrix& binned, std::span<const double> gradients,
                           std::span<const double> hessians, std::span<const std::size_t> samples,
                           const HistTreeSettings& settings, std::uint64_t depth, HistTree& tree,
                           std::vector<FeatureHistogram>* parent_histograms, HistGrowWorkspace& workspace,
                           std::vector<HistLeafRows>* leaves, const PendingRows* pending = nullptr);

}  // namespace rudivir::ml::boost_internal
