// Regression metrics of a true and a predicted vector. Every metric first runs
// check_targets and returns its error unchanged; sums run in index order.
// NaN and infinities are not refused: they propagate through the arithmetic.
#pragma once

#include <cstddef>
#include <expected>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

// Different lengths: DimensionMismatch "y_true has {} elements" / "y_pred has
// {} elements"; both empty: InvalidInput "y_true is empty".
std::expected<void, MlError> check_targets(std::size_t n_true, std::size_t n_pred);

std::expected<double, MlError> mean_squared_error(VectorView y_true, VectorView y_pred);
std::expected<double, MlError> mean_absolute_error(VectorView y_true, VectorView y_pred);
std::expected<double, MlError> root_mean_squared_error(VectorView y_true, VectorView y_pred);
// Mean of |y_true - y_pred| / |y_true|, a term being 0 where |y_true| < 1e-15
// (it still counts in the mean); a fraction, not a percentage.
std::expected<double, MlError> mean_absolute_percentage_error(VectorView y_true, VectorView y_pred);
// The largest |y_true - y_pred|, from 0.0; NaN when any difference is NaN.
std::expected<double, MlError> max_error(VectorView y_true, VectorView y_pred);
// NaN when any difference is NaN, as the means are.
std::expected<double, MlError> median_absolute_error(VectorView y_true, VectorView y_pred);
// Refuses a value below zero (-0.0 and NaN pass), the first index deciding.
std::expected<double, MlError> mean_squared_log_error(VectorView y_true, VectorView y_pred);
// 0.0 when y_true has no variance.
std::expected<double, MlError> explained_variance_score(VectorView y_true, VectorView y_pred);
// 0.0 when y_true has no spread about its mean.
std::expected<double, MlError> r2_score(VectorView y_true, VectorView y_pred);

}  // namespace rudivir::ml
