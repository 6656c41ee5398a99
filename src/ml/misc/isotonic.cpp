#include "ml/misc/isotonic.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ml/core/checks.h"
#include "ml/core/number_text.h"
#include "ml/core/parallel.h"
#include "ml/core/vector_copy.h"
#include "ml/core/vector_loop.h"
#include "ml/misc/internal/value_order.h"

namespace rudivir::ml {

namespace {

constexpr double kEps = 2.220446049250313e-16;

bool close(double a, double b) { return std::abs(a - b) < kEps; }

struct Block {
  double sum;
  double count;
  std::size_t end;  // one past the block's last sample
};

}  // namespace

std::expected<FittedIsotonicRegression, MlError> IsotonicRegression::fit(VectorView inputs, VectorView y) const {
  if (inputs.size != y.size)
    return std::unexpected(MlError::dimension_mismatch("x has " + std::to_string(inputs.size) + " samples",
                                                       "y has " + std::to_string(y.size) + " samples"));
  const std::size_t n = inputs.size;
  if (n == 0) return std::unexpected(MlError::invalid_input("x has 0 samples"));
  // x is read once: the sort's comparisons must see values that do not change
  // under it (a comparison sort walks out of its range on an inconsistent order).
  const std::vector<double> copy = owned_copy(inputs);
  const VectorView x = VectorView::of(copy);
  for (std::size_t i = 0; i < n; ++i)
    if (std::isnan(x[i])) {
      // check_finite's own text, from a one-value view.
      const double nan = x[i];
      return std::unexpected(std::move(check_finite(MatrixView::row_major(&nan, 1, 1)).error()));
    }
  if (auto ok = check_finite_target(y); !ok) return std::unexpected(std::move(ok.error()));
  const std::vector<std::size_t> order = misc_internal::stable_value_order(x);
  std::vector<double> xs(n), ys(n);
  for (std::size_t i = 0; i < n; ++i) {
    xs[i] = x[order[i]];
    ys[i] = increasing ? y[order[i]] : -y[order[i]];
  }

  // One pass with a stack of blocks. A new block merges into the block below it
  // while its mean is strictly below that block's; merging can expose the same
  // violation further down, so the pooled block keeps merging downwards. The result
  // is the fixed point of the repeated left-to-right passes.
  std::vector<Block> stack;
  stack.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Block current{ys[i], 1.0, i + 1};
    while (!stack.empty() && current.sum / current.count < stack.back().sum / stack.back().count) {
      current.sum += stack.back().sum;
      current.count += stack.back().count;
      stack.pop_back();
    }
    stack.push_back(current);
  }
  std::vector<double> fitted(n);
  std::size_t start = 0;
  for (const Block& block : stack) {
    const double mean = block.sum / block.count;
    for (std::size_t i = start; i < block.end; ++i) fitted[i] = mean;
    start = block.end;
  }

  FittedIsotonicRegression out;
  out.increasing = increasing;
  out.out_of_bounds = out_of_bounds;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && close(fitted[j], fitted[i])) ++j;
    --j;
    const double position = i == 0 ? xs[0] : (j == n - 1 ? xs[n - 1] : (xs[i] + xs[j]) * 0.5);
    out.x_thresholds.push_back(position);
    out.y_thresholds.push_back(increasing ? fitted[i] : -fitted[i]);
    i = j + 1;
  }
  if (n > 1 && out.x_thresholds.size() == 1 && std::abs(xs[n - 1] - xs[0]) > kEps) {
    out.x_thresholds = {xs[0], xs[n - 1]};
    out.y_thresholds = {out.y_thresholds[0], out.y_thresholds[0]};
  }
  return out;
}

namespace {

// The position of the last knot at or below v, at most the second-to-last knot,
// for G values at once (k >= 2; a v below x[0] or NaN gets 0). The searches are
// branch-free and run in lock step, so their loads overlap instead of queueing.
template <std::size_t G>
[[gnu::always_inline]] inline void knots_below(const std::vector<double>& x, const double* v, std::size_t* lo) {
  const std::size_t k = x.size();
  const double* base[G];
  for (std::size_t g = 0; g < G; ++g) base[g] = x.data();
  for (std::size_t len = k; len > 1;) {
    const std::size_t half = len / 2;
    for (std::size_t g = 0; g < G; ++g) base[g] = base[g][half] <= v[g] ? base[g] + half : base[g];
    len -= half;
  }
  for (std::size_t g = 0; g < G; ++g) lo[g] = std::min(static_cast<std::size_t>(base[g] - x.data()), k - 2);
}

// Linear interpolation between knots lo and lo + 1 (their mean when they coincide).
double between(const std::vector<double>& x, const std::vector<double>& y, std::size_t lo, double v) {
  const std::size_t hi = lo + 1;
  if (close(x[hi], x[lo])) return (y[lo] + y[hi]) * 0.5;
  return y[lo] + (v - x[lo]) / (x[hi] - x[lo]) * (y[hi] - y[lo]);
}

bool outside(const std::vector<double>& x, double v) { return v < x.front() || v > x.back() || std::isnan(v); }

constexpr std::size_t kPredictChunk = 2048;  // values per task

// between() of four in-range values at once, lane by lane with the same scalar
// operations, so each lane is the bits between() gives: v holds the values, lo
// their lower knots, out receives the four results.
[[gnu::always_inline]] inline void between_4(const std::vector<double>& x, const std::vector<double>& y,
                                             const std::size_t* lo, const double* v, double* out) {
  Lanes xl, xh, yl, yh, vv;
  for (std::size_t g = 0; g < kLaneCount; ++g) {
    xl[g] = x[lo[g]];
    xh[g] = x[lo[g] + 1];
    yl[g] = y[lo[g]];
    yh[g] = y[lo[g] + 1];
  }
  std::memcpy(&vv, v, sizeof vv);
  const Lanes dx = xh - xl;
  const Lanes eps = {kEps, kEps, kEps, kEps};
  // |x[hi] − x[lo]| < eps, written on the difference's sign.
  const LaneMask same = (dx < eps) & (dx > -eps);
  const Lanes slope = yl + (vv - xl) / dx * (yh - yl);
  const Lanes mean = (yl + yh) * 0.5;
  const Lanes result = same ? mean : slope;
  std::memcpy(out, &result, sizeof result);
}

// Values [begin, end) of `values` into out (k >= 2 knots): eight at a time
// through the lock-step search and the lane interpolation; a group with a value
// out of range, and the tail, value by value.
RUDIVIR_VECTOR_LOOP void predict_range(const FittedIsotonicRegression& model, VectorView values, double* out,
                                       std::size_t begin, std::size_t end) {
  const std::vector<double>& x = model.x_thresholds;
  const std::vector<double>& y = model.y_thresholds;
  constexpr std::size_t kGroup = 2 * kLaneCount;
  const double first = x.front(), last = x.back();
  double v[kGroup];
  std::size_t lo[kGroup];
  std::size_t i = begin;
  for (; i + kGroup <= end; i += kGroup) {
    bool inside = true;
    for (std::size_t g = 0; g < kGroup; ++g) {
      v[g] = values[i + g];
      // false for NaN as well
      inside &= v[g] >= first && v[g] <= last;
    }
    if (!inside) {
      for (std::size_t g = 0; g < kGroup; ++g) out[i + g] = *model.predict_one(v[g]);
      continue;
    }
    knots_below<kGroup>(x, v, lo);
    between_4(x, y, lo, v, out + i);
    between_4(x, y, lo + kLaneCount, v + kLaneCount, out + i + kLaneCount);
  }
  for (; i < end; ++i) out[i] = *model.predict_one(values[i]);
}

}  // namespace

std::expected<double, MlError> FittedIsotonicRegression::predict_one(double v) const {
  const std::size_t k = x_thresholds.size();
  if (k == 0) return std::unexpected(MlError::not_fitted("IsotonicRegression"));
  if (outside(x_thresholds, v)) {
    switch (out_of_bounds) {
      case OutOfBounds::Clip:
        return v < x_thresholds[0] ? y_thresholds[0] : y_thresholds[k - 1];
      case OutOfBounds::Nan:
        return std::numeric_limits<double>::quiet_NaN();
      case OutOfBounds::Error:
        return std::unexpected(MlError::invalid_input("input " + number_text(v) + " is outside training range [" +
                                                      number_text(x_thresholds[0]) + ", " +
                                                      number_text(x_thresholds[k - 1]) + "]"));
    }
  }
  if (k == 1) return y_thresholds[0];
  std::size_t lo;
  knots_below<1>(x_thresholds, &v, &lo);
  return between(x_thresholds, y_thresholds, lo, v);
}

std::expected<std::vector<double>, MlError> FittedIsotonicRegression::predict(VectorView values) const {
  if (x_thresholds.empty()) return std::unexpected(MlError::not_fitted("IsotonicRegression"));
  // The first value out of range is the error, before any work.
  if (out_of_bounds == OutOfBounds::Error)
    for (std::size_t i = 0; i < values.size; ++i)
      if (outside(x_thresholds, values[i])) return std::unexpected(predict_one(values[i]).error());
  std::vector<double> out(values.size);
  // Each value is its own: chunks on the pool give the same result at any thread count.
  const std::size_t k = x_thresholds.size();
  parallel::for_each_chunk(values.size, kPredictChunk, [&](std::size_t begin, std::size_t end) {
    if (k >= 2)
      predict_range(*this, values, out.data(), begin, end);
    else
      for (std::size_t i = begin; i < end; ++i) out[i] = *predict_one(values[i]);
  });
  return out;
}

}  // namespace rudivir::ml
