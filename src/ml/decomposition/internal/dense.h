// Dense helpers shared by the decomposition fits and transforms: column means,
// centred copies, the projections (X − mean)·Wᵀ and the feature-count refusal.
// Products run through Eigen (in the .cpp only), so this header stays light.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml::decomposition_internal {

// Column sums divided by the row count; zeros for a matrix without rows.
std::vector<double> column_means(MatrixView x);
// X − mean, row by row, as a new row-major matrix (mean empty: a plain copy).
Matrix centred(MatrixView x, std::span<const double> mean);
// (X − mean)·Wᵀ, n×k, for W k×d; an empty mean means no centring. Each entry
// depends on its own row only (not on the other rows nor on the thread count).
Matrix project(MatrixView x, std::span<const double> mean, const Matrix& w);
// X·Wᵀ written row-major into `out` (x.rows × w.rows), on the calling thread:
// for callers that already split the rows. W is read in place when its rows are
// contiguous (a view that is not is copied on every call).
void project_rows_into(MatrixView x, MatrixView w, double* out);
void project_rows_into(MatrixView x, const Matrix& w, double* out);
// A·B for A n×k and B k×d.
Matrix times(MatrixView a, MatrixView b);
// A·Bᵀ for A n×d and B m×d.
Matrix times_transposed(MatrixView a, MatrixView b);
// DimensionMismatch "{expected} features" / "{got} features".
MlError feature_mismatch(std::size_t expected, std::size_t got);
// check_finite's answer (the first non-finite element in row order decides, and
// its message), from a branch-free scan of row blocks, on the pool for large
// inputs: only a block that holds a non-finite element is searched element by
// element.
std::expected<void, MlError> check_finite_rows(MatrixView x);
// rows × cols elements, or std::bad_alloc when the count does not fit (the caller's
// allocation would fail the same way): n²-sized buffers are checked before use.
std::size_t checked_elements(std::size_t rows, std::size_t cols);

}  // namespace rudivir::ml::decomposition_internal
