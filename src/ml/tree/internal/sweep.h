// The one boundary sweep behind both split searches: the public per-node search
// (which sorts each column itself) and the tree grower (which keeps every column
// presorted) hand it the same sorted numbered samples, so both find the same split.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace rudivir::ml::tree_internal {

// One numbered sample of a column: its value and its row.
struct SortedEntry {
  double value;
  std::size_t row;
};

// The best position of one column so far; gain starts at 0 so only positive gains win.
struct ColumnBest {
  double gain = 0.0;
  double threshold = 0.0;
  bool found = false;
};

// Halfway between two neighbouring values a < b, without overflowing to
// infinity. Where the midpoint cannot separate them (b infinite, or a and b
// neighbouring floats that round up to b) the threshold is a itself, so the
// samples still part as the gain was computed.
inline double midpoint(double a, double b) {
  double mid = (a + b) * 0.5;
  if (std::isinf(mid) && std::isfinite(a) && std::isfinite(b)) mid = a * 0.5 + b * 0.5;
  if (!(mid < b)) return a;
  return mid;
}

// Node statistics of a regression node over all its samples (list order).
struct RegressionNode {
  double sse_over_s;  // sum of squared deviations from the mean, divided by s
  double s;           // node size, NaN samples included
};

// 1 / i for the counts i = 1 .. n, readable a few places past either end.
class Reciprocals {
 public:
  static constexpr std::ptrdiff_t kSlack = 8;
  explicit Reciprocals(std::size_t n);
  const double* of(std::ptrdiff_t i) const { return values_.data() + kSlack + i; }

 private:
  std::vector<double> values_;
};

// `sorted` holds the column's numbered samples in ascending value order;
// `table` reaches at least the node size.
ColumnBest regression_sweep(std::span<const SortedEntry> sorted, const double* targets, const RegressionNode& node,
                            const Reciprocals& table);

// Class counts of the node (all samples) and of its NaN samples in this column.
struct ClassificationNode {
  std::span<const double> counts;
  double gini;
  double s;
};

// Reusable buffers of one sweep at a time.
class ClassificationSweep {
 public:
  explicit ClassificationSweep(std::size_t n_classes);
  ColumnBest run(std::span<const SortedEntry> sorted, const std::size_t* labels, const ClassificationNode& node,
                 std::span<const double> missing, double n_missing, const Reciprocals& table);

 private:
  // The exact gain of boundary i, the block's boundary j.
  double exact_gain(std::size_t j, std::size_t i, std::size_t p, const ClassificationNode& node,
                    std::span<const double> missing, double n_missing);

  // running_: left counts so far; moved_: the classes of a block's samples;
  // right_all_: each class's numbered samples; left_: the left counts of a
  // block's boundaries, class by class; the others hold one boundary's counts.
  std::vector<std::size_t> running_, moved_;
  std::vector<double> right_all_, left_counts_, right_counts_, buffer_, left_;
};

// 1 - sum (c_k / total)^2; 0 for an empty side.
double gini_impurity(std::span<const double> counts, double total);

}  // namespace rudivir::ml::tree_internal
