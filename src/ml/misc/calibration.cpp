/*
 * Turns decision values into probabilities by fitting monotone maps and averaging them.
 * CalibratedClassifierCV::fit checks its input, cuts the samples into contiguous folds and has
 * fit_calibrator fit one map per fold, by Newton steps or by isotonic regression. The fitted maps
 * are then the whole state: both prediction methods pass chunks of values through
 * mean_probabilities on the thread pool, so a label and a probability for the same value come from
 * the same p.
 */
#include "ml/misc/calibration.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"

namespace rudivir::ml {

namespace {

// Newton's method on the log loss in a and b: each step sums the gradient and the 2 × 2 Hessian
// over the values, then solves for the change by Cramer's rule.
SigmoidCalibrator fit_sigmoid(VectorView f, VectorView y) {
  const std::size_t n = f.size;
  double positives = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (y[i] > 0.5) positives += 1;
  const double negatives = static_cast<double>(n) - positives;
  // Smoothed targets instead of 1 and 0 keep the best a finite when the classes separate
  // perfectly. With 3 positives and 1 negative they are 4/5 and 1/3.
  const double t_pos = (positives + 1) / (positives + 2), t_neg = 1 / (negatives + 2);
  SigmoidCalibrator c{0.0, std::log((negatives + 1) / (positives + 1))};
  for (int step = 0; step < 100; ++step) {
    // Equal f values make the plain Hessian singular; the 1e-12 on its diagonal lifts the
    // determinant above zero.
    double h_aa = 1e-12, h_ab = 0, h_bb = 1e-12, g_a = 0, g_b = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // The clamp keeps p off 0 and 1, so the weight p(1 − p) stays above zero for extreme values.
      const double p = std::clamp(1.0 / (1.0 + std::exp(-(c.b + c.a * f[i]))), 1e-15, 0.999999999999999);
      const double w = p * (1 - p);
      const double t = y[i] > 0.5 ? t_pos : t_neg;
      h_aa += f[i] * f[i] * w;
      h_ab += f[i] * w;
      h_bb += w;
      g_a += f[i] * (p - t);
      g_b += p - t;
    }
    const double det = h_bb * h_aa - h_ab * h_ab;
    if (std::abs(det) < 1e-30) break;
    const double da = -(h_bb * g_a - g_b * h_ab) / det;
    const double db = -(g_b * h_aa - g_a * h_ab) / det;
    // A step this small ends the loop without being applied.
    if (std::abs(da) < 1e-10 && std::abs(db) < 1e-10) break;
    c.a += da;
    c.b += db;
  }
  return c;
}

// Shares v's memory. The stride multiplies the offset, so begin 2 at stride −1 moves data back two
// elements.
VectorView slice(VectorView v, std::size_t begin, std::size_t end) {
  return {v.data + static_cast<std::ptrdiff_t>(begin) * v.stride, end - begin, v.stride};
}

}  // namespace

std::expected<Calibrator, MlError> fit_calibrator(CalibrationMethod method, VectorView values, VectorView targets) {
  if (method == CalibrationMethod::Isotonic) {
    auto fitted = IsotonicRegression{true, OutOfBounds::Clip}.fit(values, targets);
    if (!fitted) return std::unexpected(std::move(fitted.error()));
    return Calibrator(std::move(*fitted));
  }
  if (values.size == 0) return std::unexpected(MlError::invalid_input("empty decision values"));
  return Calibrator(fit_sigmoid(values, targets));
}

std::expected<FittedCalibratedClassifier, MlError> CalibratedClassifierCV::fit(VectorView values, VectorView y) const {
  if (values.size != y.size)
    return std::unexpected(MlError::dimension_mismatch("decision_values has " + std::to_string(values.size) + " samples",
                                                       "y has " + std::to_string(y.size) + " samples"));
  const std::size_t n = values.size;
  if (n == 0) return std::unexpected(MlError::invalid_input("decision_values has 0 samples"));
  // A NaN decision value would give a NaN calibrator that reports itself fitted.
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(values[i])) {
      // check_finite supplies the error through a 1 × 1 matrix that holds just the bad value.
      const double bad = values[i];
      return std::unexpected(std::move(check_finite(MatrixView::row_major(&bad, 1, 1)).error()));
    }
  FittedCalibratedClassifier out;
  out.method = method;
  // Past this test cv is at least 2 and every fold gets at least one sample.
  if (cv < 2 || n < cv) {
    auto c = fit_calibrator(method, values, y);
    if (!c) return std::unexpected(std::move(c.error()));
    out.calibrators.push_back(std::move(*c));
    return out;
  }
  const std::size_t folds = static_cast<std::size_t>(cv);
  // With n = 11 and cv = 3 the folds are [0, 3), [3, 6) and [6, 11).
  const std::size_t size = n / folds;
  for (std::size_t i = 0; i < folds; ++i) {
    const std::size_t begin = i * size, end = i + 1 == folds ? n : (i + 1) * size;
    auto c = fit_calibrator(method, slice(values, begin, end), slice(y, begin, end));
    if (!c) return std::unexpected(std::move(c.error()));
    out.calibrators.push_back(std::move(*c));
  }
  return out;
}

namespace {

constexpr std::size_t kChunk = 2048;  // values per task

// p of the values [begin, end) into p[0, end − begin): each calibrator in fold order
// adds its probability to every value's sum, so a value's p is the same whatever
// chunk it is in.
void mean_probabilities(const std::vector<Calibrator>& calibrators, VectorView values, std::size_t begin,
                        std::size_t end, double* p) {
  const std::size_t count = end - begin;
  std::fill(p, p + count, 0.0);
  for (const Calibrator& c : calibrators) {
    if (const auto* s = std::get_if<SigmoidCalibrator>(&c)) {
      for (std::size_t i = 0; i < count; ++i) p[i] += 1.0 / (1.0 + std::exp(-(values[begin + i] * s->a + s->b)));
      continue;
    }
    const FittedIsotonicRegression& isotonic = std::get<FittedIsotonicRegression>(c);
    if (const auto fitted = isotonic.predict(slice(values, begin, end))) {
      for (std::size_t i = 0; i < count; ++i) p[i] += std::clamp((*fitted)[i], 0.0, 1.0);
      continue;
    }
    // The batch call failed, so ask value by value: just the values without an answer count 0.5.
    for (std::size_t i = 0; i < count; ++i) {
      const auto v = isotonic.predict_one(values[begin + i]);
      p[i] += v ? std::clamp(*v, 0.0, 1.0) : 0.5;
    }
  }
  const auto folds = static_cast<double>(calibrators.size());
  for (std::size_t i = 0; i < count; ++i) p[i] /= folds;
}

}  // namespace

Matrix FittedCalibratedClassifier::predict_proba(VectorView values) const {
  Matrix out(values.size, 2);
  // Each value is its own: chunks on the pool give the same result at any thread count.
  parallel::for_each_chunk(values.size, kChunk, [&](std::size_t begin, std::size_t end) {
    // mean_probabilities writes end − begin values here, so a chunk must not exceed kChunk.
    double p[kChunk];
    mean_probabilities(calibrators, values, begin, end, p);
    for (std::size_t i = begin; i < end; ++i) {
      out(i, 0) = 1.0 - p[i - begin];
      out(i, 1) = p[i - begin];
    }
  });
  return out;
}

std::vector<double> FittedCalibratedClassifier::predict(VectorView values) const {
  std::vector<double> labels(values.size);
  parallel::for_each_chunk(values.size, kChunk, [&](std::size_t begin, std::size_t end) {
    double p[kChunk];
    mean_probabilities(calibrators, values, begin, end, p);
    for (std::size_t i = begin; i < end; ++i) labels[i] = p[i - begin] >= 0.5 ? 1.0 : 0.0;
  });
  return labels;
}

}  // namespace rudivir::ml
