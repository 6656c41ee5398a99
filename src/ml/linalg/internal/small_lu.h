// Square systems small enough to factor in cache with no blocking: LU with
// partial pivoting in place on one row-major copy of A, the right-hand sides
// solved in the caller's buffer. No Eigen matrices, so a solve costs one
// allocation beside its result.
#pragma once

#include <cstddef>

#include "ml/core/matrix.h"

namespace rudivir::ml::internal {

// The largest order solved this way; larger systems gain from blocked products.
inline constexpr std::size_t kSmallLuOrder = 96;

// Solves A·X = B for a square A of order n = a.rows (at most kSmallLuOrder, at
// least 1): x holds B (n rows of c values, row-major) on entry and X on return.
// The pivot of each column is its first entry of largest magnitude at or below
// the diagonal. False, with x unspecified, as soon as a pivot is zero or not
// finite; a non-finite entry of A always ends so.
bool small_lu_solve(MatrixView a, double* x, std::size_t c);

}  // namespace rudivir::ml::internal
