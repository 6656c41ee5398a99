// The thin SVD behind svd, lstsq and pinv. A tall matrix is first reduced by
// Householder QR, so the bidiagonal SVD runs on the small triangular factor.
#pragma once

#include <Eigen/Core>

namespace rudivir::ml::internal {

struct ThinSvd {
  Eigen::MatrixXd u;  // m×k
  Eigen::VectorXd s;  // k, non-increasing
  Eigen::MatrixXd v;  // n×k
};

// The input must be finite.
ThinSvd thin_svd(const Eigen::MatrixXd& a);

}  // namespace rudivir::ml::internal
