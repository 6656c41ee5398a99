// Cholesky factorisation in place on a row-major square matrix, by panels of
// columns: each diagonal block is factored on the caller, then the panel below it
// is solved in fixed row blocks and the trailing lower triangle is updated in
// fixed square tiles, one pool task each. The blocks depend on the size only, so
// the factor is the same whatever the thread count; small matrices (one panel)
// are factored whole on the caller.
#pragma once

#include <cstddef>

namespace rudivir::ml::internal {

// Overwrites the lower triangle of the n × n row-major matrix at `a` (rows
// `stride` apart) with L, L·Lᵀ = A, reading only that triangle; what lies above
// the diagonal is left undefined. False when a pivot is not > 0 or not finite
// (NaN included); `a` is then partly overwritten.
bool cholesky_lower_in_place(double* a, std::size_t n, std::size_t stride);

}  // namespace rudivir::ml::internal
