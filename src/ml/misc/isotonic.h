// Isotonic regression: a monotone step function of one variable, fitted by pooling
// adjacent violators in one stack pass, one knot per run of equal fitted values
// (at the run's midpoint), predicted by linear interpolation between knots.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

enum class OutOfBounds : std::uint8_t { Clip = 0, Nan = 1, Error = 2 };

struct FittedIsotonicRegression {
  std::vector<double> x_thresholds;  // ascending, equal neighbours possible
  std::vector<double> y_thresholds;
  bool increasing = true;
  OutOfBounds out_of_bounds = OutOfBounds::Clip;

  // No knots: NotFitted "IsotonicRegression". Outside the knots (NaN counts as
  // above): clip, NaN, or InvalidInput "input {} is outside training range [{}, {}]".
  std::expected<double, MlError> predict_one(double value) const;
  // predict_one of each value; the first failure ends it.
  std::expected<std::vector<double>, MlError> predict(VectorView values) const;
};

struct IsotonicRegression {
  bool increasing = true;
  OutOfBounds out_of_bounds = OutOfBounds::Clip;

  // Unequal lengths: DimensionMismatch "x has {} samples" / "y has {} samples";
  // none: InvalidInput "x has 0 samples"; a NaN x is refused with check_finite's
  // NaN text. Equal x keep their input order.
  std::expected<FittedIsotonicRegression, MlError> fit(VectorView x, VectorView y) const;
};

}  // namespace rudivir::ml
