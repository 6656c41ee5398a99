// The sparse coders of sparse PCA and dictionary learning, for a fixed dictionary
// D (k×f, one atom per row): the lasso by cyclic coordinate descent and orthogonal
// matching pursuit. Each row of X is coded on its own, so rows run in parallel and
// the codes never depend on the thread count.
#pragma once

#include <cstddef>
#include <span>

#include "ml/core/matrix.h"

namespace rudivir::ml {

// Minimises ½‖x − cᵀD‖² + α‖c‖₁ per row of X − mean (no mean: X itself): at
// most 100 sweeps, stopping when the largest change of a sweep is below 1e-6.
// Returns the n×k codes.
Matrix sparse_encode_lasso(MatrixView x, MatrixView dictionary, double alpha, std::span<const double> mean = {});
// Greedy selection of at most min(k, max_atoms) atoms per row, with the least
// squares refit over the selected atoms after each pick.
Matrix sparse_encode_omp(MatrixView x, MatrixView dictionary, std::size_t max_atoms);

}  // namespace rudivir::ml
