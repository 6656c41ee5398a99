// The two dense steps of a Gaussian-mixture iteration on one block of rows whose
// deviations from a component's mean are stored feature by feature (feature k of
// row r at k * rows + r). Rows run four at a time (an AVX2 version is picked at
// load), and each row's sums run in one fixed order whatever lanes it shares.
#pragma once

#include <cstddef>

#include "ml/core/matrix.h"

namespace rudivir::ml::misc_internal {

// out[r] = Σ_j (Σ_k δ_rk·P_kj)·δ_rj, k and j ascending; P is d × d, row-major.
void quadratic_forms(const double* deltas, std::size_t rows, std::size_t d, const double* precision, double* out);

// lower[a·d + b] = Σ_r w_ra·w_rb for every b <= a: four running sums per entry
// (rows by their index modulo 4 within the block), added pairwise, then the rows
// past the last multiple of four in order. Entries above the diagonal are left
// alone.
void lower_scatter(const double* weighted, std::size_t rows, std::size_t d, double* lower);

// out[j·rows + (i − begin)] = x(i, j) − mean[j] for the rows i in [begin, end)
// (rows of them), times scale[i − begin] when a scale is given: the deviations
// as the two steps above read them. Written within bands of rows, four rows by
// four features at a time where x's rows are contiguous (stores a whole block
// apart, row by row, would all land in one cache set); each entry is the same
// subtraction and product whichever way it is reached.
void deviations_by_feature(MatrixView x, std::size_t begin, std::size_t end, const double* mean, const double* scale,
                           double* out);

}  // namespace rudivir::ml::misc_internal
