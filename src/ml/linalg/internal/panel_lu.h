// LU factorisation with partial pivoting whose work spreads over the pool by
// columns: each panel of columns is factored on the caller, then its row swaps,
// triangular solve and product update reach the trailing columns in fixed column
// blocks, one task each. Used where the build splits its BLAS work
// (split_blas.h); the blocks depend on the size only.
#pragma once

#include <Eigen/Core>

#include <optional>
#include <vector>

namespace rudivir::ml::internal {

class PanelLu {
 public:
  // Null unless the build splits its BLAS work and the square matrix is large
  // enough for the pool to pay; a is taken over only when it is not.
  static std::optional<PanelLu> factor(Eigen::MatrixXd&& a);

  // The packed factors: U on and above the diagonal, L's multipliers below.
  const Eigen::MatrixXd& packed() const { return lu_; }
  // X with A·X = B.
  Eigen::MatrixXd solve(const Eigen::MatrixXd& b) const;

 private:
  PanelLu() = default;

  Eigen::MatrixXd lu_;
  std::vector<int> swaps_;  // row i was exchanged with row swaps_[i], in order
};

}  // namespace rudivir::ml::internal
