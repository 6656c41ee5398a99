/*
 * Picks the route to a thin SVD by shape: a wide matrix is transposed, and one with at least twice
 * as many rows as columns is first reduced to its square factor R. The SVD of R supplies s and V
 * unchanged, and Q times its U gives the tall U. TallQr is tried first, then PanelQr, then Eigen's
 * own QR.
 */
#include "ml/linalg/internal/thin_svd.h"

#include "ml/linalg/internal/jacobi_svd.h"
#include "ml/linalg/internal/panel_qr.h"
#include "ml/linalg/internal/tall_qr.h"

#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>
#include <utility>

namespace rudivir::ml::internal {
namespace {

// BDCSVD's U, s and V of a (m >= n) with `options`, the full ones only asked of
// square matrices.
ThinSvd bdc_svd(const Eigen::MatrixXd& a, unsigned options) {
  if (auto small = small_jacobi_svd(a)) return std::move(*small);
  Eigen::BDCSVD<Eigen::MatrixXd> svd(a, options);
  return {svd.matrixU(), svd.singularValues(), svd.matrixV()};
}

// m >= n.
ThinSvd tall_svd(const Eigen::MatrixXd& a) {
  const Eigen::Index m = a.rows(), n = a.cols();
  if (m >= 2 * n && n > 0) {
    constexpr unsigned kFull = Eigen::ComputeFullU | Eigen::ComputeFullV;
    // With 10 columns a block has 4096 rows, so below 8192 rows this is null and the next form is
    // tried.
    if (auto tall = TallQr::factor(a)) {
      ThinSvd small = bdc_svd(tall->r(), kFull);
      return {tall->q_times(small.u), std::move(small.s), std::move(small.v)};
    }
    if (auto panels = PanelQr::factor(a)) {
      ThinSvd small = bdc_svd(panels->r(), kFull);
      return {panels->q_times(small.u), std::move(small.s), std::move(small.v)};
    }
    Eigen::HouseholderQR<Eigen::MatrixXd> qr(a);
    const Eigen::MatrixXd r = qr.matrixQR().topRows(n).triangularView<Eigen::Upper>();
    ThinSvd small = bdc_svd(r, kFull);
    Eigen::MatrixXd u = Eigen::MatrixXd::Zero(m, n);
    // The zero rows below let the reflectors act on an m×n matrix in place, so Q is never formed.
    u.topRows(n) = small.u;
    u.applyOnTheLeft(qr.householderQ());
    return {std::move(u), std::move(small.s), std::move(small.v)};
  }
  return bdc_svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
}

}  // namespace

ThinSvd thin_svd(const Eigen::MatrixXd& a) {
  // Nothing to decompose; the factorisations are not asked about empty matrices.
  if (a.rows() == 0 || a.cols() == 0)
    return {Eigen::MatrixXd(a.rows(), 0), Eigen::VectorXd(0), Eigen::MatrixXd(a.cols(), 0)};
  if (a.rows() >= a.cols()) return tall_svd(a);
  ThinSvd t = tall_svd(a.transpose());
  // Aᵀ = U·S·Vᵀ means A = V·S·Uᵀ, so the factors only trade places.
  std::swap(t.u, t.v);
  return t;
}

}  // namespace rudivir::ml::internal
