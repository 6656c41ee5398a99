// Dot products of many rows with one coefficient vector, each row's sum formed
// in feature order exactly as a plain loop forms it (so a value never depends on
// how many rows are taken together), rows side by side on four-wide lanes.
#pragma once

#include <cstddef>

#include "ml/core/matrix.h"

namespace rudivir::ml::linear_internal {

// out[i − begin] = Σ_j x(i, j)·coef[j] in order of j, for rows [begin, end).
void row_dots(MatrixView x, const double* coef, std::size_t begin, std::size_t end, double* out);

}  // namespace rudivir::ml::linear_internal
