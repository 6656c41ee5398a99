#include "ml/linalg/internal/thin_svd.h"

#include "ml/linalg/internal/panel_qr.h"
#include "ml/linalg/internal/tall_qr.h"

#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>
#include <utility>

namespace rudivir::ml::internal {
namespace {

// m >= n.
ThinSvd tall_svd(const Eigen::MatrixXd& a) {
  const Eigen::Index m = a.rows(), n = a.cols();
  if (m >= 2 * n && n > 0) {
    if (auto tall = TallQr::factor(a)) {
      Eigen::BDCSVD<Eigen::MatrixXd> small(tall->r(), Eigen::ComputeFullU | Eigen::ComputeFullV);
      return {tall->q_times(small.matrixU()), small.singularValues(), small.matrixV()};
    }
    if (auto panels = PanelQr::factor(a)) {
      Eigen::BDCSVD<Eigen::MatrixXd> small(panels->r(), Eigen::ComputeFullU | Eigen::ComputeFullV);
      return {panels->q_times(small.matrixU()), small.singularValues(), small.matrixV()};
    }
    Eigen::HouseholderQR<Eigen::MatrixXd> qr(a);
    const Eigen::MatrixXd r = qr.matrixQR().topRows(n).triangularView<Eigen::Upper>();
    Eigen::BDCSVD<Eigen::MatrixXd> small(r, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::MatrixXd u = Eigen::MatrixXd::Zero(m, n);
    u.topRows(n) = small.matrixU();
    u.applyOnTheLeft(qr.householderQ());
    return {std::move(u), small.singularValues(), small.matrixV()};
  }
  Eigen::BDCSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  return {svd.matrixU(), svd.singularValues(), svd.matrixV()};
}

}  // namespace

ThinSvd thin_svd(const Eigen::MatrixXd& a) {
  // Nothing to decompose; the factorisations are not asked about empty matrices.
  if (a.rows() == 0 || a.cols() == 0)
    return {Eigen::MatrixXd(a.rows(), 0), Eigen::VectorXd(0), Eigen::MatrixXd(a.cols(), 0)};
  if (a.rows() >= a.cols()) return tall_svd(a);
  ThinSvd t = tall_svd(a.transpose());
  std::swap(t.u, t.v);
  return t;
}

}  // namespace rudivir::ml::internal
