// Histogram tree growth for the boosting fits: the same trees as grow_hist_tree,
// with buffers kept across the trees of one fit and, on request, the samples each
// leaf ended with, so that a fit moves its training scores without walking the
// new tree once per row.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "ml/boost/histogram.h"
#include "ml/boost/internal/packed_histogram.h"
#include "ml/core/uninitialized_allocator.h"

namespace rudivir::ml::boost_internal {

// The samples (in the order the tree's partitions left them) of one leaf.
struct HistLeafRows {
  const std::size_t* rows = nullptr;
  std::size_t count = 0;
  double value = 0.0;
};

// Sample orders and gathered gradients of one growth (valid until the next one),
// and histogram storage kept between growths.
struct HistGrowWorkspace {
  // Sized before each growth and written before they are read; large ones sit on
  // huge pages, which the growth's scattered reads cross without page walks.
  template <typename T>
  using Buffer = std::vector<T, UninitializedAllocator<T>>;
  Buffer<std::size_t> order;
  Buffer<std::size_t> scratch;
  Buffer<double> gradients;
  Buffer<double> hessians;
  // Histogram lists no node holds, kept for the next ones.
  std::vector<std::vector<FeatureHistogram>> spare_histograms;
  std::vector<PackedHistograms> spare_packed;
};

// grow_hist_tree with a reusable workspace; `leaves`, when given, receives one
// entry per leaf of the grown subtree, whose rows point into `workspace`.
std::size_t grow_hist_tree(const BinnedMatrix& binned, std::span<const double> gradients,
                           std::span<const double> hessians, std::span<const std::size_t> samples,
                           const HistTreeSettings& settings, std::uint64_t depth, HistTree& tree,
                           std::vector<FeatureHistogram>* parent_histograms, HistGrowWorkspace& workspace,
                           std::vector<HistLeafRows>* leaves);

}  // namespace rudivir::ml::boost_internal
