// The singular values and right singular vectors of a small dense matrix (up to a
// few hundred columns), for callers that discard U, such as the triangular factor
// of a tall QR: Householder bidiagonalisation, then implicit-shift QR on the
// bidiagonal (bulge chasing with the Wilkinson shift of the trailing 2×2 block of
// BᵀB), only the right rotations applied to V. It runs on the calling thread, so
// the result never depends on the thread count.
#pragma once

#include <Eigen/Core>

#include <optional>

namespace rudivir::ml::internal {

struct RightSvd {
  Eigen::VectorXd s;  // n values, non-increasing, >= 0
  Eigen::MatrixXd v;  // n×n; column i is the right singular vector of s(i)
};

// A is m×n with m >= n and finite. Null when the iteration does not settle
// (the caller then takes a general SVD).
std::optional<RightSvd> right_svd(const Eigen::MatrixXd& a);

}  // namespace rudivir::ml::internal
