// The SVD of a small matrix by one-sided Jacobi rotations, giving to the bit
// what Eigen's BDCSVD gives for it (BDCSVD hands matrices of fewer than 16
// columns to Eigen's JacobiSVD): the same column-pivoting QR first, the same
// rotations in the same order, each applied by plain loops instead of Eigen's
// generic rotation routine, whose set-up costs more than the work on such sizes.
#pragma once

#include <Eigen/Core>

#include <optional>

#include "ml/linalg/internal/thin_svd.h"

namespace rudivir::ml::internal {

// Columns below which BDCSVD runs JacobiSVD.
inline constexpr Eigen::Index kJacobiColumns = 16;

// U (m×n), s and V (n×n) of a with m >= n and n < kJacobiColumns; null for
// others and for a non-finite a, which the caller gives to BDCSVD.
std::optional<ThinSvd> small_jacobi_svd(const Eigen::MatrixXd& a);

}  // namespace rudivir::ml::internal
