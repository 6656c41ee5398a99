// Pairwise quantities of kernel methods and embeddings, all built on one product
// X·Yᵀ and the squared row norms (never on explicit row differences). X is n×d,
// Y m×d; results are n×m row-major. X and Y of different widths fail with
// DimensionMismatch "{} features".
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

std::vector<double> row_norms_squared(MatrixView x);
// sqrt(max(|x|² + |y|² − 2·x·y, 0)); the clamp also turns a NaN into 0.
std::expected<Matrix, MlError> euclidean_distances(MatrixView x, MatrixView y);
// exp(−gamma·d²) with d the clamped distance (the exponential of vector_exp.h).
std::expected<Matrix, MlError> rbf_kernel(MatrixView x, MatrixView y, double gamma);
// (coef0 + gamma·x·y)^degree by repeated squaring; a negative degree gives the
// reciprocal, degree 0 gives 1.
std::expected<Matrix, MlError> polynomial_kernel(MatrixView x, MatrixView y, std::int32_t degree, double gamma,
                                                 double coef0);

}  // namespace rudivir::ml
