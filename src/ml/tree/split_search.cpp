/*
 * Searches one node for its best split by taking the columns in turn: each column's numbered
 * samples are copied out, sorted and swept, and the best result is carried on to the next column.
 * Node statistics cover all samples and do not depend on the column, so they are computed once
 * before the loop. Classification also counts each column's NaN samples per class, since the
 * sorted list lacks them.
 */
#include "ml/tree/split_search.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ml/tree/internal/sweep.h"

namespace rudivir::ml {
namespace {

using tree_internal::SortedEntry;

// The numbered samples of column f in node order, stably sorted by value.
void sorted_column(MatrixView x, std::size_t f, std::span<const std::size_t> samples, std::vector<SortedEntry>& out) {
  out.clear();
  for (const std::size_t row : samples) {
    const double v = x(row, f);
    // NaN compares false with everything, which would break the strict weak ordering the sort
    // needs.
    if (!std::isnan(v)) out.push_back({v, row});
  }
  std::stable_sort(out.begin(), out.end(), [](const SortedEntry& a, const SortedEntry& b) { return a.value < b.value; });
}

void keep(std::optional<SplitCandidate>& best, std::size_t f, const tree_internal::ColumnBest& column) {
  // The strict comparison lets an earlier column win ties: gains 0.2, 0.5, 0.5 keep column 1.
  if (column.found && column.gain > (best ? best->gain : 0.0)) best = SplitCandidate{f, column.threshold, column.gain};
}

}  // namespace

std::optional<SplitCandidate> find_regression_split(MatrixView x, std::span<const double> targets,
                                                    std::span<const std::size_t> samples) {
  // A lone sample has no boundary, and an empty node would divide by zero below.
  if (samples.size() <= 1) return std::nullopt;
  const double s = static_cast<double>(samples.size());
  // Starting at -0.0 keeps the sign when every target is -0.0; 0.0 + -0.0 would give 0.0.
  double sum = -0.0;
  for (const std::size_t row : samples) sum += targets[row];
  const double mean = sum / s;
  double sse = 0.0;
  for (const std::size_t row : samples) {
    const double d = targets[row] - mean;
    sse += d * d;
  }
  // Targets 0, 0, 4, 4 have mean 2 and sse 16, so the first field is 4.
  const tree_internal::RegressionNode node{sse / s, s};
  const tree_internal::Reciprocals table(samples.size());
  std::optional<SplitCandidate> best;
  std::vector<SortedEntry> column;
  for (std::size_t f = 0; f < x.cols; ++f) {
    sorted_column(x, f, samples, column);
    keep(best, f, tree_internal::regression_sweep(column, targets.data(), node, table));
  }
  return best;
}

std::optional<SplitCandidate> find_classification_split(MatrixView x, std::span<const std::size_t> labels,
                                                        std::size_t n_classes, std::span<const std::size_t> samples) {
  if (samples.size() <= 1) return std::nullopt;
  const double s = static_cast<double>(samples.size());
  std::vector<double> counts(n_classes, 0.0);
  for (const std::size_t row : samples) counts[labels[row]] += 1.0;
  const tree_internal::ClassificationNode node{counts, tree_internal::gini_impurity(counts, s), s};
  tree_internal::ClassificationSweep sweep(n_classes);
  const tree_internal::Reciprocals table(samples.size());
  std::optional<SplitCandidate> best;
  std::vector<SortedEntry> column;
  std::vector<double> missing(n_classes);
  for (std::size_t f = 0; f < x.cols; ++f) {
    // The buffer is shared by all columns, so the previous column's counts must be cleared.
    std::fill(missing.begin(), missing.end(), 0.0);
    double n_missing = 0.0;
    for (const std::size_t row : samples) {
      if (std::isnan(x(row, f))) {
        missing[labels[row]] += 1.0;
        n_missing += 1.0;
      }
    }
    sorted_column(x, f, samples, column);
    keep(best, f, sweep.run(column, labels.data(), node, missing, n_missing, table));
  }
  return best;
}

}  // namespace rudivir::ml
