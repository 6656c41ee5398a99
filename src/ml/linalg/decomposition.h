// Matrix decompositions: singular values (full, thin and randomized), the SVD sign
// convention, thin QR and determinants. Inputs are any strided view; results are
// new row-major matrices. There is no eigen routine: the eigenvectors of a
// symmetric positive semi-definite matrix are its singular vectors.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "ml/core/chacha.h"
#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct Svd {
  Matrix u;              // m×m (full) or m×k (thin)
  std::vector<double> s;  // k = min(m, n) values, non-increasing, non-negative
  Matrix vt;             // n×n (full) or k×n (thin); row i is the i-th right singular vector
};

// Both singular-vector matrices in full. A NaN or infinite entry gives U, s and Vt
// entirely NaN.
Svd svd_full(MatrixView a);
// U m×k, Vt k×n with k = min(m, n); non-finite input as svd_full.
Svd svd(MatrixView a);

// m×k with orthonormal columns spanning (approximately) A's leading range; Ω is
// n×k of standard normals drawn in row-major order.
Matrix randomized_range_finder(MatrixView a, std::size_t k, std::size_t n_iter, ChaChaRng& rng);
// The leading n_components (at most min(m, n)) singular triplets, no sign
// convention; n_components 0 fails before anything is drawn.
std::expected<Svd, MlError> randomized_svd(MatrixView a, std::size_t n_components, std::size_t n_oversamples,
                                           std::size_t n_iter, ChaChaRng& rng);
// Makes the largest-magnitude entry of every column of U non-negative (the last
// such row on ties), negating row j of Vt with column j of U.
void svd_flip(Matrix& u, Matrix& vt);

struct Qr {
  Matrix q;  // m×k, orthonormal columns
  Matrix r;  // k×n, upper triangular; diagonal signs not normalised
};
Qr qr_thin(MatrixView a);

// Gaussian elimination with partial pivoting; a pivot below 1e-300 gives 0.
// InvalidInput "determinant requires a square matrix".
std::expected<double, MlError> det(MatrixView a);

struct SignLogDet {
  double sign;    // 1, -1, or 0 for a singular or non-square matrix
  double logdet;  // log |det|, -inf when sign is 0
};
// Sums log|pivot| rather than taking the log of the product, so large and tiny
// determinants keep their value. NaN input gives NaN for both.
SignLogDet slogdet(MatrixView a);

// Lower-triangular L with L·Lᵀ = A, reading only A's lower triangle. Not square:
// InvalidInput "Cholesky requires a square matrix"; a pivot that is not > 0 (NaN
// included) or not finite: LinearAlgebra "Cholesky decomposition failed — matrix
// is not positive definite".
std::expected<Matrix, MlError> cholesky(MatrixView a);

}  // namespace rudivir::ml
