#include "ml/misc/isotonic.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/number_text.h"
#include "ml/core/parallel.h"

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

std::expected<FittedIsotonicRegression, MlError> IsotonicRegression::fit(VectorView x, VectorView y) const {
  if (x.size != y.size)
    return std::unexpected(MlError::dimension_mismatch("x has " + std::to_string(x.size) + " samples",
                                                       "y has " + std::to_string(y.size) + " samples"));
  const std::size_t n = x.size;
  if (n == 0) return std::unexpected(MlError::invalid_input("x has 0 samples"));
  for (std::size_t i = 0; i < n; ++i)
    if (std::isnan(x[i])) {
      // check_finite's own text, from a one-value view.
      const double nan = x[i];
      return std::unexpected(std::move(check_finite(MatrixView::row_major(&nan, 1, 1)).error()));
    }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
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
void knots_below(const std::vector<double>& x, const double* v, std::size_t* lo) {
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
    constexpr std::size_t kGroup = 8;
    double v[kGroup];
    std::size_t lo[kGroup];
    std::size_t i = begin;
    for (; k >= 2 && i + kGroup <= end; i += kGroup) {
      for (std::size_t g = 0; g < kGroup; ++g) v[g] = values[i + g];
      knots_below<kGroup>(x_thresholds, v, lo);
      for (std::size_t g = 0; g < kGroup; ++g)
        out[i + g] = outside(x_thresholds, v[g]) ? *predict_one(v[g]) : between(x_thresholds, y_thresholds, lo[g], v[g]);
    }
    for (; i < end; ++i) out[i] = *predict_one(values[i]);
  });
  return out;
}

}  // namespace rudivir::ml
