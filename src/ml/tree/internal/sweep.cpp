#include "ml/tree/internal/sweep.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ml/core/vector_loop.h"

namespace rudivir::ml::tree_internal {
namespace {

// A sweep visits its boundaries in blocks of kBlock. The running side sums (or
// counts) of a block are kept first, in sample order; then every boundary's gain
// is estimated four at a time, multiplying by reciprocals where the exact gain
// divides. An estimate is within `margin` of the exact gain, so only the
// boundaries whose estimate comes within twice the margin of the block's best
// estimate can hold the block's largest exact gain: those alone get the exact
// gain, computed one at a time with the operations and order of the
// one-boundary-at-a-time sweep. Blocks are then folded in order, a later block
// winning only with a strictly larger gain, which keeps the first boundary of the
// largest gain as that sweep does. Where the inputs are not finite every boundary
// gets its exact gain.
constexpr std::size_t kBlock = 256;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Equal values (infinities too) are never separated.
bool separable(double a, double b) { return std::fabs(a - b) >= 1e-15; }

// Lanes of the boundary counts first .. first + 3.
[[gnu::always_inline]] inline void positions(std::size_t first, Lanes* out) {
  const double f = static_cast<double>(first);
  *out = Lanes{f, f + 1.0, f + 2.0, f + 3.0};
}

// Reciprocals of i .. i + 3 and of p - i .. p - i - 3.
[[gnu::always_inline]] inline void reciprocal_lanes(const Reciprocals& table, std::size_t i, std::ptrdiff_t p,
                                                    Lanes* up, Lanes* down) {
  std::memcpy(up, table.of(static_cast<std::ptrdiff_t>(i)), sizeof(Lanes));
  Lanes reversed;
  std::memcpy(&reversed, table.of(p - static_cast<std::ptrdiff_t>(i) - 3), sizeof(Lanes));
  *down = __builtin_shufflevector(reversed, reversed, 3, 2, 1, 0);
}

// Boundaries whose neighbours cannot be separated, and the lanes past the
// block's end (whose values are NaN), estimate -infinity.
[[gnu::always_inline]] inline void mask_inseparable(const double* values, const Lanes* estimate, Lanes* out) {
  Lanes a, b;
  std::memcpy(&a, values, sizeof a);
  std::memcpy(&b, values + 1, sizeof b);
  const Lanes gap = a - b;
  const LaneMask apart = (gap >= 1e-15) | (-gap >= 1e-15);
  *out = apart ? *estimate : Lanes{} - kInfinity;
}

// The largest estimate so far (NaN never wins).
[[gnu::always_inline]] inline void keep_top(const Lanes* estimate, Lanes* top) {
  *top = *estimate > *top ? *estimate : *top;
}

[[gnu::always_inline]] inline double top_of(const Lanes* top) {
  double out = -kInfinity;
  for (std::size_t lane = 0; lane < kLaneCount; ++lane) out = (*top)[lane] > out ? (*top)[lane] : out;
  return out;
}

// Block state: the values of the block's samples (values[j] and values[j + 1]
// around boundary first + j, NaN past the end) and the estimates.
struct Block {
  alignas(32) double values[kBlock + kLaneCount];
  alignas(32) double estimates[kBlock];
};

// The first boundary of the block with the largest exact gain, folded into
// (best_gain, best_at) if its gain is strictly larger. exact(j) gives the exact
// gain of the block's boundary j.
template <typename Exact>
void fold_block(const Block& block, std::size_t first, std::size_t count, double top, double margin,
                double& best_gain, std::size_t& best_at, Exact&& exact) {
  const bool bounded = std::isfinite(top) && std::isfinite(margin);
  if (bounded && top + margin <= best_gain) return;
  const double floor = bounded ? top - 2.0 * margin : -kInfinity;
  double block_gain = -kInfinity;
  std::size_t block_at = 0;
  for (std::size_t j = 0; j < count; ++j) {
    if (block.estimates[j] < floor) continue;
    if (!separable(block.values[j], block.values[j + 1])) continue;
    const double gain = exact(j);
    if (gain > block_gain) {
      block_gain = gain;
      block_at = first + j;
    }
  }
  if (block_gain > best_gain) {
    best_gain = block_gain;
    best_at = block_at;
  }
}

ColumnBest best_of(std::span<const SortedEntry> sorted, double best_gain, std::size_t best_at) {
  ColumnBest best;
  if (best_at == 0) return best;
  best.gain = best_gain;
  best.threshold = midpoint(sorted[best_at - 1].value, sorted[best_at].value);
  best.found = true;
  return best;
}

std::size_t padded(std::size_t count) { return (count + kLaneCount - 1) / kLaneCount * kLaneCount; }

// The values around the boundaries first .. first + count - 1, NaN past them up
// to the last one the lanes read.
void block_values(std::span<const SortedEntry> sorted, std::size_t first, std::size_t count, Block& block) {
  for (std::size_t j = 0; j <= count; ++j) block.values[j] = sorted[first + j - 1].value;
  for (std::size_t j = count + 1; j <= padded(count); ++j) block.values[j] = std::nan("");
}

struct RegressionSums {
  alignas(32) double ls[kBlock], lq[kBlock], rs[kBlock], rq[kBlock];
};

// The exact gain of boundary i (the block's boundary j) from its side sums.
double regression_gain(const RegressionSums& sums, std::size_t j, std::size_t i, std::size_t p,
                       const RegressionNode& node) {
  const double n_left = static_cast<double>(i);
  const double n_right = static_cast<double>(p - i);
  const double left_mean = sums.ls[j] / n_left;
  const double right_mean = sums.rs[j] / n_right;
  const double sse_left = (sums.lq[j] / n_left - left_mean * left_mean) * n_left;
  const double sse_right = n_right * (sums.rq[j] / n_right - right_mean * right_mean);
  return node.sse_over_s - (sse_left + sse_right) / node.s;
}

// Estimated gains of the block's boundaries (count a multiple of the lanes) and
// the largest of them.
RUDIVIR_VECTOR_LOOP
void regression_estimates(const RegressionSums* sums, Block* block, std::size_t first, std::size_t count,
                          std::size_t p, const RegressionNode* node, const Reciprocals* table, double* top_out) {
  const double over_s = 1.0 / node->s;
  const Lanes total = Lanes{} + static_cast<double>(p);
  Lanes top = Lanes{} - kInfinity;
  for (std::size_t j = 0; j < count; j += kLaneCount) {
    Lanes left_sum, left_sq, right_sum, right_sq, n_left, up, down, estimate;
    std::memcpy(&left_sum, sums->ls + j, sizeof left_sum);
    std::memcpy(&left_sq, sums->lq + j, sizeof left_sq);
    std::memcpy(&right_sum, sums->rs + j, sizeof right_sum);
    std::memcpy(&right_sq, sums->rq + j, sizeof right_sq);
    positions(first + j, &n_left);
    reciprocal_lanes(*table, first + j, static_cast<std::ptrdiff_t>(p), &up, &down);
    const Lanes n_right = total - n_left;
    const Lanes left_mean = left_sum * up;
    const Lanes right_mean = right_sum * down;
    const Lanes sse_left = (left_sq * up - left_mean * left_mean) * n_left;
    const Lanes sse_right = n_right * (right_sq * down - right_mean * right_mean);
    const Lanes gain = node->sse_over_s - (sse_left + sse_right) * over_s;
    mask_inseparable(block->values + j, &gain, &estimate);
    std::memcpy(block->estimates + j, &estimate, sizeof estimate);
    keep_top(&estimate, &top);
  }
  *top_out = top_of(&top);
}

// Estimated gains from the left class counts (class c of boundary j at
// left[c * kBlock + j]); `right_all` holds each class's numbered samples,
// `missing` its NaN samples.
RUDIVIR_VECTOR_LOOP
void classification_estimates(const double* left, std::size_t k, const double* right_all, const double* missing,
                              double n_missing, Block* block, std::size_t first, std::size_t count, std::size_t p,
                              const ClassificationNode* node, const Reciprocals* table, double* top_out) {
  const Lanes total = Lanes{} + static_cast<double>(p);
  const double over_s = 1.0 / node->s;
  const auto shift = static_cast<std::size_t>(n_missing);
  Lanes top = Lanes{} - kInfinity;
  for (std::size_t j = 0; j < count; j += kLaneCount) {
    Lanes n_left, up, down, weighted, estimate;
    positions(first + j, &n_left);
    reciprocal_lanes(*table, first + j, static_cast<std::ptrdiff_t>(p), &up, &down);
    const Lanes n_right = total - n_left;
    // Sums of the squared shares of each side, 1 - sum being its impurity.
    Lanes sum_l = Lanes{}, sum_r = Lanes{};
    if (n_missing == 0.0) {
      for (std::size_t c = 0; c < k; ++c) {
        Lanes l;
        std::memcpy(&l, left + c * kBlock + j, sizeof l);
        const Lanes share_l = l * up, share_r = (right_all[c] - l) * down;
        sum_l += share_l * share_l;
        sum_r += share_r * share_r;
      }
      weighted = n_left * (1.0 - sum_l) + n_right * (1.0 - sum_r);
    } else {
      // With the NaN samples on the left (lm) or on the right (rm). Both options
      // share the divisor p + n_missing: the smaller weighted impurity is the
      // smaller option.
      Lanes up_missing, down_missing, sum_lm = Lanes{}, sum_rm = Lanes{};
      reciprocal_lanes(*table, first + j + shift, static_cast<std::ptrdiff_t>(p + 2 * shift), &up_missing,
                       &down_missing);
      for (std::size_t c = 0; c < k; ++c) {
        Lanes l;
        std::memcpy(&l, left + c * kBlock + j, sizeof l);
        const Lanes r = right_all[c] - l;
        const Lanes share_l = l * up, share_r = r * down;
        const Lanes share_lm = (l + missing[c]) * up_missing, share_rm = (r + missing[c]) * down_missing;
        sum_l += share_l * share_l;
        sum_r += share_r * share_r;
        sum_lm += share_lm * share_lm;
        sum_rm += share_rm * share_rm;
      }
      const Lanes lm_total = n_left + n_missing;
      const Lanes rm_total = n_right + n_missing;
      const Lanes left_weighted = lm_total * (1.0 - sum_lm) + n_right * (1.0 - sum_r);
      const Lanes right_weighted = n_left * (1.0 - sum_l) + rm_total * (1.0 - sum_rm);
      weighted = right_weighted < left_weighted ? right_weighted : left_weighted;
    }
    const Lanes gain = node->gini - weighted * over_s;
    mask_inseparable(block->values + j, &gain, &estimate);
    std::memcpy(block->estimates + j, &estimate, sizeof estimate);
    keep_top(&estimate, &top);
  }
  *top_out = top_of(&top);
}

}  // namespace

Reciprocals::Reciprocals(std::size_t n) : values_(n + 1 + 2 * kSlack, 0.0) {
  for (std::size_t i = 1; i <= n; ++i) values_[kSlack + i] = 1.0 / static_cast<double>(i);
}

double gini_impurity(std::span<const double> counts, double total) {
  if (total == 0.0) return 0.0;
  double sum = 0.0;
  for (const double c : counts) {
    const double share = c / total;
    sum += share * share;
  }
  return 1.0 - sum;
}

ColumnBest regression_sweep(std::span<const SortedEntry> sorted, const double* targets, const RegressionNode& node,
                            const Reciprocals& table) {
  const std::size_t p = sorted.size();
  if (p <= 1) return {};
  double right_sum = 0.0, right_sq = 0.0;
  for (const SortedEntry& e : sorted) {
    const double t = targets[e.row];
    right_sum += t;
    right_sq += t * t;
  }
  // Both sides' sums of squares stay near right_sq: an estimate is off by a few
  // roundings of the terms of the gain, all below right_sq / s.
  const double margin = 1024.0 * kEpsilon * (right_sq / node.s + std::fabs(node.sse_over_s));
  RegressionSums sums;
  Block block;
  double left_sum = 0.0, left_sq = 0.0;
  double best_gain = 0.0;
  std::size_t best_at = 0;
  // Boundary i lies between samples i - 1 and i.
  for (std::size_t first = 1; first < p; first += kBlock) {
    const std::size_t count = std::min(kBlock, p - first);
    for (std::size_t j = 0; j < count; ++j) {
      const double t = targets[sorted[first + j - 1].row];
      left_sum += t;
      left_sq += t * t;
      right_sum -= t;
      right_sq -= t * t;
      sums.ls[j] = left_sum;
      sums.lq[j] = left_sq;
      sums.rs[j] = right_sum;
      sums.rq[j] = right_sq;
    }
    for (std::size_t j = count; j < padded(count); ++j) sums.ls[j] = sums.lq[j] = sums.rs[j] = sums.rq[j] = 0.0;
    block_values(sorted, first, count, block);
    double top;
    regression_estimates(&sums, &block, first, padded(count), p, &node, &table, &top);
    fold_block(block, first, count, top, margin, best_gain, best_at,
               [&](std::size_t j) { return regression_gain(sums, j, first + j, p, node); });
  }
  return best_of(sorted, best_gain, best_at);
}

double ClassificationSweep::exact_gain(std::size_t j, std::size_t i, std::size_t p, const ClassificationNode& node,
                                       std::span<const double> missing, double n_missing) {
  const std::size_t k = running_.size();
  for (std::size_t c = 0; c < k; ++c) {
    left_counts_[c] = left_[c * kBlock + j];
    right_counts_[c] = right_all_[c] - left_counts_[c];
  }
  const std::span<const double> left(left_counts_), right(right_counts_);
  const double n_left = static_cast<double>(i);
  const double n_right = static_cast<double>(p - i);
  double weighted;  // nL * gini(L') + nR * gini(R')
  if (n_missing == 0.0) {
    weighted = n_left * gini_impurity(left, n_left) + n_right * gini_impurity(right, n_right);
  } else {
    // Side totals are whole counts, exact in a double. Inside the sweep both
    // sides hold samples, so both options exist; the NaN samples join the side
    // that gives the lower weighted impurity, ties going left.
    for (std::size_t c = 0; c < k; ++c) buffer_[c] = left_counts_[c] + missing[c];
    const double lm_total = n_left + n_missing;
    const double gini_lm = gini_impurity(buffer_, lm_total);
    const double gini_r = gini_impurity(right, n_right);
    const double left_option = (lm_total * gini_lm + n_right * gini_r) / (lm_total + n_right);
    for (std::size_t c = 0; c < k; ++c) buffer_[c] = right_counts_[c] + missing[c];
    const double rm_total = n_right + n_missing;
    const double gini_rm = gini_impurity(buffer_, rm_total);
    const double gini_l = gini_impurity(left, n_left);
    const double right_option = (n_left * gini_l + rm_total * gini_rm) / (n_left + rm_total);
    weighted =
        right_option < left_option ? n_left * gini_l + rm_total * gini_rm : lm_total * gini_lm + n_right * gini_r;
  }
  return node.gini - weighted / node.s;
}

ColumnBest ClassificationSweep::run(std::span<const SortedEntry> sorted, const std::size_t* labels,
                                    const ClassificationNode& node, std::span<const double> missing,
                                    double n_missing, const Reciprocals& table) {
  const std::size_t p = sorted.size();
  if (p <= 1) return {};
  const std::size_t k = running_.size();
  for (std::size_t c = 0; c < k; ++c) {
    running_[c] = 0;
    right_all_[c] = node.counts[c] - missing[c];
  }
  // Shares lie in [0, 1] and weighted impurities below s: an estimate is off by
  // a few roundings per class.
  const double margin = 256.0 * static_cast<double>(k + 8) * kEpsilon;
  double* left = left_.data();
  Block block;
  double best_gain = 0.0;
  std::size_t best_at = 0;
  for (std::size_t first = 1; first < p; first += kBlock) {
    const std::size_t count = std::min(kBlock, p - first);
    for (std::size_t j = 0; j < count; ++j) moved_[j] = labels[sorted[first + j - 1].row];
    // Whole counts: a class's running count is the same however it is added up.
    for (std::size_t c = 0; c < k; ++c) {
      double* out = left + c * kBlock;
      std::size_t n = running_[c];
      for (std::size_t j = 0; j < count; ++j) {
        n += moved_[j] == c ? 1 : 0;
        out[j] = static_cast<double>(n);
      }
      running_[c] = n;
      std::fill(out + count, out + padded(count), 0.0);
    }
    block_values(sorted, first, count, block);
    double top;
    classification_estimates(left, k, right_all_.data(), missing.data(), n_missing, &block, first, padded(count), p,
                             &node, &table, &top);
    fold_block(block, first, count, top, margin, best_gain, best_at,
               [&](std::size_t j) { return exact_gain(j, first + j, p, node, missing, n_missing); });
  }
  return best_of(sorted, best_gain, best_at);
}

ClassificationSweep::ClassificationSweep(std::size_t n_classes)
    : running_(n_classes), moved_(kBlock), right_all_(n_classes), left_counts_(n_classes), right_counts_(n_classes),
      buffer_(n_classes), left_(n_classes * kBlock) {}

}  // namespace rudivir::ml::tree_internal
