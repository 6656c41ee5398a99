// Linear solvers: square systems by LU, least squares and the pseudo-inverse by
// the thin SVD, and elastic-net coordinate descent.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

// X with A·X = B, by LU with partial pivoting. A zero or non-finite pivot fails
// with LinearAlgebra "LU factorisation failed: zero or non-finite pivot".
std::expected<Matrix, MlError> lu_solve(MatrixView a, MatrixView b);
std::expected<std::vector<double>, MlError> lu_solve(MatrixView a, VectorView b);

// Singular values s_i <= max(1e-15, eps·max(m, n)·s_max) count as zero, so a
// rank-deficient system gets its minimum-norm solution. Non-finite input gives an
// all-NaN result.
Matrix lstsq(MatrixView a, MatrixView b);
std::vector<double> lstsq(MatrixView a, VectorView b);
// n×m, with the same cut-off.
Matrix pinv(MatrixView a);
// pinv of a symmetric matrix from its eigen-decomposition: the singular values are
// the eigenvalues' magnitudes, cut off as above, so the result equals pinv's up to
// rounding at a fraction of the cost. Only the lower triangle is read; a non-square
// or non-finite input gives pinv's result.
Matrix pinv_symmetric(MatrixView a);

// The cut-off above for an m×n matrix whose largest singular value is s_max.
double singular_value_cutoff(double s_max, std::size_t m, std::size_t n);

// A's thin SVD seen through one right-hand side: the singular values, c = Uᵀ·b and
// Vᵀ, without forming U when A is tall (QR first, as lstsq does). Least squares,
// ridge and similar filters are then V·diag(f(s))·c. Non-finite A or b gives an
// all-NaN result of the same shapes.
struct SvdProjection {
  std::vector<double> s;  // k = min(m, n), non-increasing
  std::vector<double> c;  // k values of Uᵀ·b
  Matrix vt;              // k×n
};
SvdProjection svd_project(MatrixView a, VectorView b);

struct CoordinateDescentResult {
  std::vector<double> objective_history;  // after each sweep
  std::vector<double> coef;
  std::size_t n_iter = 0;
  bool converged = false;  // the last sweep's largest change fell below tol
};

// Minimises ½‖y − X·w‖² + α·ρ‖w‖₁ + ½·α·(1 − ρ)‖w‖² (no division by the sample
// count), sweeping the features in order, at most min(max_iter, 10^6) sweeps. A
// feature whose column is all zero keeps w_j = 0 when the l2 term is zero.
std::expected<CoordinateDescentResult, MlError> coordinate_descent(MatrixView x, VectorView y, std::size_t max_iter,
                                                                   std::optional<VectorView> initial, double alpha,
                                                                   double l1_ratio, double tol);

}  // namespace rudivir::ml
