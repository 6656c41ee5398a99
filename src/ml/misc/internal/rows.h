// Row helpers the estimators of this library share: the width (and finite)
// refusal of predict, the row-wise softmax and the last arg-max (ties to the higher index).
#pragma once

#include <cmath>
#include <cstddef>
#include <expected>
#include <limits>
#include <string>

#include "ml/core/checks.h"
#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml::misc_internal {

// DimensionMismatch "{expected} features" / "{got} features".
inline MlError width_mismatch(std::size_t expected, std::size_t got) {
  return MlError::dimension_mismatch(std::to_string(expected) + " features", std::to_string(got) + " features");
}

// What predict checks of x where the fit refuses a non-finite X: the width,
// then a non-finite value (check_predict_input, naming the row).
inline std::expected<void, MlError> check_input(std::size_t n_features, MatrixView x) {
  if (x.cols != n_features) return std::unexpected(width_mismatch(n_features, x.cols));
  return check_predict_input(x);
}

// exp(v − max) / Σ exp(v − max) in place, the maximum over the non-NaN entries.
inline void softmax_row(double* row, std::size_t k) {
  double mx = -std::numeric_limits<double>::infinity();
  for (std::size_t c = 0; c < k; ++c)
    if (row[c] > mx) mx = row[c];
  double s = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    row[c] = std::exp(row[c] - mx);
    s += row[c];
  }
  for (std::size_t c = 0; c < k; ++c) row[c] /= s;
}

// The index of the largest entry of row i, moving on to a later entry whenever it
// is greater than or equal to the best so far (ties go to the higher index; a row
// of NaN gives 0).
inline std::size_t last_arg_max(const Matrix& values, std::size_t i) {
  std::size_t best = 0;
  double top = -std::numeric_limits<double>::infinity();
  // Selects rather than a branch: which entry wins depends on the data.
  for (std::size_t c = 0; c < values.cols; ++c) {
    const double v = values(i, c);
    const bool take = v >= top;
    best = take ? c : best;
    top = take ? v : top;
  }
  return best;
}

}  // namespace rudivir::ml::misc_internal
