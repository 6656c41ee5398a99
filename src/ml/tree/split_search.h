// The search for the best axis-aligned split of one CART node: which column to
// test and at which threshold (samples with a value <= threshold go left, all
// others, NaN included, go right). Regression maximises the decrease in variance,
// classification the decrease in Gini impurity. Only midpoints between
// neighbouring distinct values are tried; NaN samples stay out of the ordering but
// count in the node statistics. Ties keep the first column and, within it, the
// leftmost position.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "ml/core/matrix.h"

namespace rudivir::ml {

struct SplitCandidate {
  std::size_t feature = 0;
  double threshold = 0.0;
  // Always > 0 in a returned candidate.
  double gain = 0.0;

  friend bool operator==(const SplitCandidate&, const SplitCandidate&) = default;
};

// `targets` is indexed by row number; `samples` lists the node's rows in node order.
std::optional<SplitCandidate> find_regression_split(MatrixView x, std::span<const double> targets,
                                                    std::span<const std::size_t> samples);

// `labels` holds one class index below n_classes per row.
std::optional<SplitCandidate> find_classification_split(MatrixView x, std::span<const std::size_t> labels,
                                                        std::size_t n_classes, std::span<const std::size_t> samples);

}  // namespace rudivir::ml
