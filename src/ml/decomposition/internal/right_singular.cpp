#include "ml/decomposition/internal/right_singular.h"

#include <Eigen/Core>
#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>
#include <limits>
#include <optional>

#include "ml/linalg/internal/bidiagonal_svd.h"
#include "ml/linalg/internal/eigen_bridge.h"
#include "ml/linalg/internal/tall_qr.h"

namespace rudivir::ml::decomposition_internal {

namespace {

using internal::EigenMatrix;

// Row blocks of the reduction: up to 16 blocks of at least four rows per column,
// so a matrix of a few thousand rows already spreads over the pool.
constexpr Eigen::Index kMaxBlocks = 16;
constexpr Eigen::Index kRowsPerColumn = 4;

// The d×d triangular factor of a tall C (n ≥ 2d).
EigenMatrix triangular_factor(const EigenMatrix& c) {
  if (auto tall = internal::TallQr::factor_in_blocks(c, kMaxBlocks, kRowsPerColumn)) return tall->r();
  Eigen::HouseholderQR<EigenMatrix> qr(c);
  return qr.matrixQR().topRows(c.cols()).triangularView<Eigen::Upper>();
}

RightSingular of_factors(const Eigen::VectorXd& s, const EigenMatrix& v, Eigen::Index d) {
  RightSingular out{{s.data(), s.data() + s.size()}, Matrix(static_cast<std::size_t>(s.size()), static_cast<std::size_t>(d))};
  // Vᵀ row-major is V column-major: column i of V is row i of the result.
  for (Eigen::Index i = 0; i < s.size(); ++i)
    std::copy_n(v.col(i).data(), d, out.vt.data.data() + static_cast<std::size_t>(i * d));
  return out;
}

// A matrix with at least as many rows as columns: the bidiagonal QR, which forms
// V only; the general SVD in the rare case that does not settle.
RightSingular of_tall(const EigenMatrix& c) {
  if (auto small = internal::right_svd(c)) return of_factors(small->s, small->v, c.cols());
  const Eigen::BDCSVD<EigenMatrix> svd(c, Eigen::ComputeThinV);
  return of_factors(svd.singularValues(), svd.matrixV(), c.cols());
}

}  // namespace

Eigen::MatrixXd centred_columns(MatrixView x, std::span<const double> mean) {
  EigenMatrix c = internal::to_eigen(x);
  for (Eigen::Index j = 0; j < c.cols(); ++j) c.col(j).array() -= mean[static_cast<std::size_t>(j)];
  return c;
}

RightSingular right_singular(const Eigen::MatrixXd& c) {
  const Eigen::Index n = c.rows(), d = c.cols();
  if (n == 0 || d == 0) return {{}, Matrix(0, static_cast<std::size_t>(d))};
  if (!c.allFinite()) {
    // Finite data whose centring overflowed: NaN throughout, as the general SVD gives.
    const auto k = static_cast<std::size_t>(std::min(n, d));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {std::vector<double>(k, nan), Matrix(k, static_cast<std::size_t>(d), nan)};
  }
  if (n >= 2 * d) return of_tall(triangular_factor(c));
  if (n >= d) return of_tall(c);
  const Eigen::BDCSVD<EigenMatrix> whole(c, Eigen::ComputeThinV);
  return of_factors(whole.singularValues(), whole.matrixV(), d);
}

RightSingular centred_right_singular(MatrixView x, std::span<const double> mean) {
  if (x.rows == 0 || x.cols == 0) return {{}, Matrix(0, x.cols)};
  return right_singular(centred_columns(x, mean));
}

}  // namespace rudivir::ml::decomposition_internal
