// Probability calibration of a two-class classifier's decision values: sigmoid
// (Platt scaling by Newton's method) or isotonic calibrators, one per contiguous
// fold (or one on all samples), averaged at prediction.
#pragma once

#include <cstdint>
#include <expected>
#include <variant>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"
#include "ml/misc/isotonic.h"

namespace rudivir::ml {

enum class CalibrationMethod : std::uint8_t { Sigmoid = 0, Isotonic = 1 };

// probability = 1 / (1 + exp(-(a·value + b))).
struct SigmoidCalibrator {
  double a = 0.0;
  double b = 0.0;
};
using Calibrator = std::variant<SigmoidCalibrator, FittedIsotonicRegression>;

// Sigmoid on no values: InvalidInput "empty decision values"; isotonic: the
// isotonic fit (increasing, clip) and its errors.
std::expected<Calibrator, MlError> fit_calibrator(CalibrationMethod method, VectorView values, VectorView targets);

struct FittedCalibratedClassifier {
  std::vector<Calibrator> calibrators;  // in fold order
  CalibrationMethod method = CalibrationMethod::Sigmoid;

  // Rows [1 − p, p], p the calibrators' mean (an isotonic one that cannot answer
  // counts 0.5; isotonic values clipped into [0, 1]).
  Matrix predict_proba(VectorView decision_values) const;
  // 1.0 where predict_proba's p >= 0.5, else 0.0.
  std::vector<double> predict(VectorView decision_values) const;
};

struct CalibratedClassifierCV {
  CalibrationMethod method = CalibrationMethod::Sigmoid;
  std::uint64_t cv = 5;

  // Unequal lengths: DimensionMismatch "decision_values has {} samples" / "y has {}
  // samples"; none: InvalidInput "decision_values has 0 samples"; then
  // check_finite of the values. cv < 2 or n < cv: one calibrator on all samples;
  // else cv folds of n / cv samples, the last taking the rest.
  std::expected<FittedCalibratedClassifier, MlError> fit(VectorView decision_values, VectorView y) const;
};

}  // namespace rudivir::ml
