// Grows CART trees over presorted columns: every column keeps the node's samples
// sorted by (value, row) with its NaN samples behind them, and each split
// partitions all columns stably, so a node's sorted column equals the stable sort
// of its sample list that the split search defines (sample lists always ascend).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ml/core/matrix.h"
#include "ml/tree/cart.h"
#include "ml/tree/internal/sweep.h"

namespace rudivir::ml::tree_internal {

struct GrowLimits {
  std::uint64_t depth_limit;
  std::uint64_t min_samples_split;
  // Regression only: a node of at most this many samples is a leaf.
  std::uint64_t split_floor;
};

std::vector<TreeNode> grow_regression_tree(MatrixView x, std::span<const double> targets, const GrowLimits& limits);
// The tree the matrix overload grows on the sample's matrix.
// With `draws`, every node searches only the columns it draws (see ColumnDraws).
std::vector<TreeNode> grow_regression_tree(const TrainingSample& sample, std::span<const double> targets,
                                           const GrowLimits& limits, const ColumnDraws* draws = nullptr);

// `labels` are class indices; leaves hold class_values[majority].
std::vector<TreeNode> grow_classification_tree(MatrixView x, std::span<const std::size_t> labels,
                                               std::span<const double> class_values, const GrowLimits& limits);
std::vector<TreeNode> grow_classification_tree(const TrainingSample& sample, std::span<const std::size_t> labels,
                                               std::span<const double> class_values, const GrowLimits& limits,
                                               const ColumnDraws* draws = nullptr);

// Column f of x as growth orders it: the numbered entries by (value, row), the
// NaN entries behind them in row order; `out` has room for x.rows entries.
void sorted_entries(MatrixView x, std::size_t f, SortedEntry* out);

}  // namespace rudivir::ml::tree_internal
