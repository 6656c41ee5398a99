// The singular values and right singular vectors of a centred matrix, for the
// fits that discard U (PCA's exact branch, the factor-analysis start). A tall
// matrix is reduced by Householder QR in fixed row blocks on the pool and only
// the small triangular factor is decomposed, by bidiagonal QR that forms V alone.
// The blocks depend on the shape only, so the result never depends on the thread
// count.
#pragma once

#include <Eigen/Core>

#include <span>
#include <vector>

#include "ml/core/matrix.h"

namespace rudivir::ml::decomposition_internal {

struct RightSingular {
  std::vector<double> s;  // min(n, d) values, non-increasing
  Matrix vt;              // min(n, d)×d; row i is the i-th right singular vector
};

// Of X − mean (n×d; mean of length d).
RightSingular centred_right_singular(MatrixView x, std::span<const double> mean);
// Of a column-major matrix that is already centred; a non-finite entry gives NaN
// values and vectors.
RightSingular right_singular(const Eigen::MatrixXd& c);
// X − mean as a new column-major matrix.
Eigen::MatrixXd centred_columns(MatrixView x, std::span<const double> mean);

}  // namespace rudivir::ml::decomposition_internal
