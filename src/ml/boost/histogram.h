// Histogram trees: every feature column reduced once to at most 255 small integer
// bins, trees grown on per-bin sums of gradients and hessians with the Newton gain
// and L2 regularisation, and the bin lookup that maps new values onto the training
// bins. A tree keeps bin thresholds, not raw values.
//
// Bin k of a feature holds the values above threshold k-1 and at most threshold k;
// the last bin holds the values above the last threshold. When the training
// column had NaN, the last threshold is +inf and the last bin holds NaN alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "ml/core/matrix.h"

namespace rudivir::ml {

struct BinInfo {
  // Non-decreasing; the quantile rule may repeat a value.
  std::vector<double> thresholds;
  bool has_missing = false;
  std::uint8_t n_bins = 1;

  // The bin of one value on the prediction side: NaN goes to the last bin when
  // the training column had NaN, else to bin 0.
  std::uint8_t bin_of(double value) const;

  friend bool operator==(const BinInfo&, const BinInfo&) = default;
};

struct BinnedMatrix {
  // Column-major: one bin per row for each feature.
  std::vector<std::vector<std::uint8_t>> columns;
  std::vector<BinInfo> bin_infos;
  std::size_t n_rows = 0;
  std::size_t n_features = 0;
};

// A column whose distinct finite values fit the budget (`max_bins`, less one
// bin for NaN) gets a bin per value, thresholds halfway between neighbours;
// other columns get thresholds at quantiles of their distinct finite values, or
// equally spaced when `uniform_bins`. Never fails.
BinnedMatrix bin_features(MatrixView x, std::uint8_t max_bins, bool uniform_bins);

struct HistBin {
  double grad_sum = 0.0;
  double hess_sum = 0.0;
  std::uint32_t count = 0;
  friend bool operator==(const HistBin&, const HistBin&) = default;
};

using FeatureHistogram = std::vector<HistBin>;

// Compensated (Kahan) sums per cell over the listed samples, in list order.
FeatureHistogram build_histogram(std::span<const std::uint8_t> bins, std::span<const double> gradients,
                                 std::span<const double> hessians, std::span<const std::size_t> samples,
                                 std::uint8_t n_bins);

struct HistLeaf {
  double value = 0.0;
  friend bool operator==(const HistLeaf&, const HistLeaf&) = default;
};

// A sample goes left when its bin of `feature` is at most `threshold_bin`.
struct HistSplit {
  std::size_t feature = 0;
  std::uint8_t threshold_bin = 0;
  std::size_t left = 0;
  std::size_t right = 0;
  friend bool operator==(const HistSplit&, const HistSplit&) = default;
};

using HistNode = std::variant<HistLeaf, HistSplit>;

// Monotone constraint codes; any other code means none.
inline constexpr std::uint8_t kMonotoneIncreasing = 1;
inline constexpr std::uint8_t kMonotoneDecreasing = 2;

// Flat nodes in pre-order (a split before its subtrees, the left subtree before
// the right); the root is entry 0.
struct HistTree {
  std::vector<HistNode> nodes;

  // `bin_of(feature)` gives the sample's bin of that feature. The unshrunk leaf value.
  template <typename BinOf>
  double leaf_value(BinOf&& bin_of) const {
    std::size_t i = 0;
    while (const auto* split = std::get_if<HistSplit>(&nodes[i])) {
      i = bin_of(split->feature) > split->threshold_bin ? split->right : split->left;
    }
    return std::get<HistLeaf>(nodes[i]).value;
  }
  double leaf_value(std::span<const std::uint8_t> row_bins) const {
    return leaf_value([&](std::size_t f) { return row_bins[f]; });
  }

  friend bool operator==(const HistTree&, const HistTree&) = default;
};

struct HistTreeSettings {
  std::uint64_t max_depth = 6;
  std::uint64_t min_samples_leaf = 20;
  double l2_regularization = 0.0;
  // One code per feature; features beyond its end are unconstrained.
  std::span<const std::uint8_t> monotone_constraints;
};

// Grows the subtree of `samples` (used in their order) at `depth`, appends its
// nodes to `tree` and returns the index of its root. `parent_histograms`, when
// given, holds one histogram per feature for exactly these samples. Growth is
// iterative; histograms of a node's features are built in parallel, each cell
// summed in sample order, so the tree does not depend on the thread count.
std::size_t grow_hist_tree(const BinnedMatrix& binned, std::span<const double> gradients,
                           std::span<const double> hessians, std::span<const std::size_t> samples,
                           const HistTreeSettings& settings, std::uint64_t depth, HistTree& tree,
                           std::vector<FeatureHistogram>* parent_histograms = nullptr);

}  // namespace rudivir::ml
