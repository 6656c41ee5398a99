#include "ml/tree/internal/sweep.h"

#include <cmath>
#include <limits>

namespace rudivir::ml::tree_internal {

double gini_impurity(std::span<const double> counts, double total) {
  if (total == 0.0) return 0.0;
  double sum = 0.0;
  for (const double c : counts) {
    const double share = c / total;
    sum += share * share;
  }
  return 1.0 - sum;
}

ColumnBest regression_sweep(std::span<const SortedEntry> sorted, const double* targets, const RegressionNode& node) {
  ColumnBest best;
  const std::size_t p = sorted.size();
  if (p <= 1) return best;
  double right_sum = 0.0, right_sq = 0.0;
  for (const SortedEntry& e : sorted) {
    const double t = targets[e.row];
    right_sum += t;
    right_sq += t * t;
  }
  double left_sum = 0.0, left_sq = 0.0;
  for (std::size_t i = 1; i < p; ++i) {
    const double t = targets[sorted[i - 1].row];
    left_sum += t;
    left_sq += t * t;
    right_sum -= t;
    right_sq -= t * t;
    const double a = sorted[i - 1].value;
    const double b = sorted[i].value;
    if (!(std::fabs(a - b) >= 1e-15)) continue;  // equal values (infinities too) stay together
    const double n_left = static_cast<double>(i);
    const double n_right = static_cast<double>(p - i);
    const double left_mean = left_sum / n_left;
    const double right_mean = right_sum / n_right;
    const double sse_left = (left_sq / n_left - left_mean * left_mean) * n_left;
    const double sse_right = n_right * (right_sq / n_right - right_mean * right_mean);
    const double gain = node.sse_over_s - (sse_left + sse_right) / node.s;
    if (gain > best.gain) {
      best.gain = gain;
      best.threshold = midpoint(a, b);
      best.found = true;
    }
  }
  return best;
}

ColumnBest ClassificationSweep::run(std::span<const SortedEntry> sorted, const std::size_t* labels,
                                    const ClassificationNode& node, std::span<const double> missing,
                                    double n_missing) {
  ColumnBest best;
  const std::size_t p = sorted.size();
  if (p <= 1) return best;
  const std::size_t k = left_.size();
  for (std::size_t c = 0; c < k; ++c) {
    left_[c] = 0.0;
    right_[c] = node.counts[c] - missing[c];
  }
  const std::span<const double> left(left_), right(right_);
  constexpr double kNoOption = std::numeric_limits<double>::max();
  for (std::size_t i = 1; i < p; ++i) {
    const std::size_t moved = labels[sorted[i - 1].row];
    left_[moved] += 1.0;
    right_[moved] -= 1.0;
    const double a = sorted[i - 1].value;
    const double b = sorted[i].value;
    if (!(std::fabs(a - b) >= 1e-15)) continue;  // equal values (infinities too) stay together
    const double n_left = static_cast<double>(i);
    const double n_right = static_cast<double>(p - i);
    double weighted;  // nL * gini(L') + nR * gini(R')
    if (n_missing == 0.0) {
      weighted = n_left * gini_impurity(left, n_left) + n_right * gini_impurity(right, n_right);
    } else {
      // Side totals are whole counts, exact in a double. The NaN samples join
      // whichever side gives the lower weighted impurity; ties, and the case
      // where neither option has two non-empty sides, go left.
      for (std::size_t c = 0; c < k; ++c) buffer_[c] = left_[c] + missing[c];
      const double lm_total = n_left + n_missing;
      const double r_total = n_right;
      const double gini_lm = gini_impurity(buffer_, lm_total);
      const double gini_r = gini_impurity(right, r_total);
      const double left_option = lm_total != 0.0 && r_total != 0.0
                                     ? (lm_total * gini_lm + r_total * gini_r) / (lm_total + r_total)
                                     : kNoOption;
      for (std::size_t c = 0; c < k; ++c) buffer_[c] = right_[c] + missing[c];
      const double rm_total = n_right + n_missing;
      const double l_total = n_left;
      const double gini_rm = gini_impurity(buffer_, rm_total);
      const double gini_l = gini_impurity(left, l_total);
      const bool right_valid = l_total != 0.0 && rm_total != 0.0;
      const double right_option = right_valid ? (l_total * gini_l + rm_total * gini_rm) / (l_total + rm_total)
                                              : kNoOption;
      if (right_valid && right_option < left_option) {
        weighted = l_total * gini_l + rm_total * gini_rm;
      } else {
        weighted = lm_total * gini_lm + r_total * gini_r;
      }
    }
    const double gain = node.gini - weighted / node.s;
    if (gain > best.gain) {
      best.gain = gain;
      best.threshold = midpoint(a, b);
      best.found = true;
    }
  }
  return best;
}

}  // namespace rudivir::ml::tree_internal
