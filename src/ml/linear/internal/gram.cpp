/*
 * Forms the Gram sums either from rows already prepared or straight from the caller's x, whose
 * centring then goes into the summation as per-column mean and keep factors.
 */
#include "ml/linear/internal/gram.h"

#include "ml/linalg/internal/gram.h"

namespace rudivir::ml::linear_internal {

Gram gram_of(const PreparedRows& prep) {
  internal::GramSums sums = internal::gram_sums(prep.view(), prep.target());
  return {std::move(sums.xtx), std::move(sums.xty)};
}

Gram unweighted_gram(MatrixView x, VectorView y, bool fit_intercept, PreparedRows& prepared) {
  prepare_target(prepared, y, std::nullopt, fit_intercept);
  if (!fit_intercept) {
    // Zero means keep one entry per feature, so mean_dot yields 0 for finite coefficients.
    prepared.x_mean.assign(x.cols, 0.0);
    internal::GramSums sums = internal::gram_sums(x, prepared.target());
    return {std::move(sums.xtx), std::move(sums.xty)};
  }
  ColumnShift shift = column_shift(x);
  internal::GramSums sums = internal::gram_sums(x, prepared.target(), shift.mean, shift.keep);
  // Moved only now, since gram_sums reads shift.mean.
  prepared.x_mean = std::move(shift.mean);
  return {std::move(sums.xtx), std::move(sums.xty)};
}

}  // namespace rudivir::ml::linear_internal
