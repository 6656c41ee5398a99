#include "ml/tree/internal/sweep.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "ml/core/vector_loop.h"

namespace rudivir::ml::tree_internal {
namespace {

// A sweep visits its boundaries in blocks: the running side sums (or counts) of
// a block are kept first, in sample order, and the gains of its boundaries are
// then computed four at a time. Each gain takes the same operations in the same
// order as a one-boundary-at-a-time sweep, so its bits do not change; the
// positions past the block's end hold zeros and are never read back.
constexpr std::size_t kBlock = 256;

// Equal values (infinities too) are never separated.
bool separable(std::span<const SortedEntry> sorted, std::size_t i) {
  return std::fabs(sorted[i - 1].value - sorted[i].value) >= 1e-15;
}

// Keeps the first boundary of the block with a strictly larger gain; `top` is
// the largest gain of the block (NaN left out), so a block that cannot win is
// passed over whole.
void keep_best(std::span<const SortedEntry> sorted, std::size_t first, std::size_t count, const double* gains,
               double top, double& best_gain, std::size_t& best_at) {
  if (!(top > best_gain)) return;
  for (std::size_t j = 0; j < count; ++j) {
    if (gains[j] > best_gain && separable(sorted, first + j)) {
      best_gain = gains[j];
      best_at = first + j;
    }
  }
}

// The largest of `count` gains (a multiple of the lane count; NaN never wins),
// -infinity for none.
[[gnu::always_inline]] inline double top_gain(const Lanes* top) {
  double out = -std::numeric_limits<double>::infinity();
  for (std::size_t lane = 0; lane < kLaneCount; ++lane) out = (*top)[lane] > out ? (*top)[lane] : out;
  return out;
}

ColumnBest best_of(std::span<const SortedEntry> sorted, double best_gain, std::size_t best_at) {
  ColumnBest best;
  if (best_at == 0) return best;
  best.gain = best_gain;
  best.threshold = midpoint(sorted[best_at - 1].value, sorted[best_at].value);
  best.found = true;
  return best;
}

// Lanes of the boundary counts first .. first + 3.
[[gnu::always_inline]] inline void positions(std::size_t first, Lanes* out) {
  const double f = static_cast<double>(first);
  *out = Lanes{f, f + 1.0, f + 2.0, f + 3.0};
}

// Gains of the boundaries first .. first + count - 1 from their left and right
// sums and sums of squares; p is the number of numbered samples.
RUDIVIR_VECTOR_LOOP
void regression_gains(const double* ls, const double* lq, const double* rs, const double* rq, std::size_t first,
                      std::size_t count, double p, const RegressionNode* node, double* gains, double* top) {
  const Lanes total = Lanes{} + p;
  Lanes highest = Lanes{} - std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j < count; j += kLaneCount) {
    Lanes left_sum, left_sq, right_sum, right_sq;
    std::memcpy(&left_sum, ls + j, sizeof left_sum);
    std::memcpy(&left_sq, lq + j, sizeof left_sq);
    std::memcpy(&right_sum, rs + j, sizeof right_sum);
    std::memcpy(&right_sq, rq + j, sizeof right_sq);
    Lanes n_left;
    positions(first + j, &n_left);
    const Lanes n_right = total - n_left;
    const Lanes left_mean = left_sum / n_left;
    const Lanes right_mean = right_sum / n_right;
    const Lanes sse_left = (left_sq / n_left - left_mean * left_mean) * n_left;
    const Lanes sse_right = n_right * (right_sq / n_right - right_mean * right_mean);
    const Lanes gain = node->sse_over_s - (sse_left + sse_right) / node->s;
    std::memcpy(gains + j, &gain, sizeof gain);
    highest = gain > highest ? gain : highest;
  }
  *top = top_gain(&highest);
}

// 1 - sum over the k classes of (counts[c] / total)^2, as gini_impurity adds it.
[[gnu::always_inline]] inline void lane_gini(const Lanes* counts, std::size_t k, const Lanes* total, Lanes* out) {
  Lanes sum = Lanes{};
  for (std::size_t c = 0; c < k; ++c) {
    const Lanes share = counts[c] / *total;
    sum += share * share;
  }
  *out = 1.0 - sum;
}

// Gains of the boundaries first .. first + count - 1 from the left class counts
// (class c of boundary j at left[c * kBlock + j]); `right_all` holds each
// class's numbered samples, `missing` its NaN samples. `side` has room for
// 2 * k lanes.
RUDIVIR_VECTOR_LOOP
void classification_gains(const double* left, std::size_t k, const double* right_all, const double* missing,
                          double n_missing, std::size_t first, std::size_t count, double p,
                          const ClassificationNode* node, Lanes* side, double* gains, double* top) {
  const Lanes total = Lanes{} + p;
  Lanes highest = Lanes{} - std::numeric_limits<double>::infinity();
  Lanes* l = side;
  Lanes* r = side + k;
  for (std::size_t j = 0; j < count; j += kLaneCount) {
    Lanes n_left;
    positions(first + j, &n_left);
    const Lanes n_right = total - n_left;
    for (std::size_t c = 0; c < k; ++c) {
      std::memcpy(&l[c], left + c * kBlock + j, sizeof(Lanes));
      r[c] = right_all[c] - l[c];
    }
    Lanes gini_l, gini_r, weighted;  // weighted: nL * gini(L') + nR * gini(R')
    lane_gini(l, k, &n_left, &gini_l);
    lane_gini(r, k, &n_right, &gini_r);
    if (n_missing == 0.0) {
      weighted = n_left * gini_l + n_right * gini_r;
    } else {
      // Side totals are whole counts, exact in a double. Inside the sweep both
      // sides hold samples, so both options exist; the NaN samples join the
      // side that gives the lower weighted impurity, ties going left.
      for (std::size_t c = 0; c < k; ++c) l[c] += missing[c];
      const Lanes lm_total = n_left + n_missing;
      Lanes gini_lm, gini_rm;
      lane_gini(l, k, &lm_total, &gini_lm);
      const Lanes left_option = (lm_total * gini_lm + n_right * gini_r) / (lm_total + n_right);
      for (std::size_t c = 0; c < k; ++c) r[c] += missing[c];
      const Lanes rm_total = n_right + n_missing;
      lane_gini(r, k, &rm_total, &gini_rm);
      const Lanes right_option = (n_left * gini_l + rm_total * gini_rm) / (n_left + rm_total);
      const Lanes right_weighted = n_left * gini_l + rm_total * gini_rm;
      const Lanes left_weighted = lm_total * gini_lm + n_right * gini_r;
      weighted = right_option < left_option ? right_weighted : left_weighted;
    }
    const Lanes gain = node->gini - weighted / node->s;
    std::memcpy(gains + j, &gain, sizeof gain);
    highest = gain > highest ? gain : highest;
  }
  *top = top_gain(&highest);
}

}  // namespace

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
  const std::size_t p = sorted.size();
  if (p <= 1) return {};
  double right_sum = 0.0, right_sq = 0.0;
  for (const SortedEntry& e : sorted) {
    const double t = targets[e.row];
    right_sum += t;
    right_sq += t * t;
  }
  alignas(32) double ls[kBlock], lq[kBlock], rs[kBlock], rq[kBlock], gains[kBlock];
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
      ls[j] = left_sum;
      lq[j] = left_sq;
      rs[j] = right_sum;
      rq[j] = right_sq;
    }
    const std::size_t padded = (count + kLaneCount - 1) / kLaneCount * kLaneCount;
    for (std::size_t j = count; j < padded; ++j) ls[j] = lq[j] = rs[j] = rq[j] = 0.0;
    double top;
    regression_gains(ls, lq, rs, rq, first, padded, static_cast<double>(p), &node, gains, &top);
    keep_best(sorted, first, count, gains, top, best_gain, best_at);
  }
  return best_of(sorted, best_gain, best_at);
}

ColumnBest ClassificationSweep::run(std::span<const SortedEntry> sorted, const std::size_t* labels,
                                    const ClassificationNode& node, std::span<const double> missing,
                                    double n_missing) {
  const std::size_t p = sorted.size();
  if (p <= 1) return {};
  const std::size_t k = running_.size();
  for (std::size_t c = 0; c < k; ++c) {
    running_[c] = 0.0;
    right_all_[c] = node.counts[c] - missing[c];
  }
  double* left = left_.data();
  double best_gain = 0.0;
  std::size_t best_at = 0;
  for (std::size_t first = 1; first < p; first += kBlock) {
    const std::size_t count = std::min(kBlock, p - first);
    const std::size_t padded = (count + kLaneCount - 1) / kLaneCount * kLaneCount;
    for (std::size_t j = 0; j < count; ++j) {
      running_[labels[sorted[first + j - 1].row]] += 1.0;
      for (std::size_t c = 0; c < k; ++c) left[c * kBlock + j] = running_[c];
    }
    for (std::size_t c = 0; c < k; ++c) std::fill(left + c * kBlock + count, left + c * kBlock + padded, 0.0);
    double top;
    classification_gains(left, k, right_all_.data(), missing.data(), n_missing, first, padded, static_cast<double>(p),
                         &node, side_lanes(), gains_.data(), &top);
    keep_best(sorted, first, count, gains_.data(), top, best_gain, best_at);
  }
  return best_of(sorted, best_gain, best_at);
}

ClassificationSweep::ClassificationSweep(std::size_t n_classes)
    : running_(n_classes), right_all_(n_classes), left_(n_classes * kBlock),
      side_((2 * n_classes + 1) * kLaneCount), gains_(kBlock) {}

Lanes* ClassificationSweep::side_lanes() {
  void* at = side_.data();
  std::size_t room = side_.size() * sizeof(double);
  // The AVX2 loads want 32 bytes, more than alignof(Lanes) outside AVX2 code.
  return static_cast<Lanes*>(std::align(32, sizeof(Lanes), at, room));
}

}  // namespace rudivir::ml::tree_internal
