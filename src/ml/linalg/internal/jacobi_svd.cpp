#include "ml/linalg/internal/jacobi_svd.h"

#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "ml/core/vector_loop.h"

namespace rudivir::ml::internal {
namespace {

using Eigen::Index;

// Eigen's rotation of two vectors in the plane: x ← c·x + s·y, y ← −s·x + c·y,
// skipped for the identity (which would turn a −0 into +0). Element by element,
// so any vector width gives the same values.
RUDIVIR_VECTOR_LOOP void rotate(double* x, double* y, Index size, Index stride, double c, double s) {
  if (c == 1.0 && s == 0.0) return;
  if (stride == 1) {
    for (Index i = 0; i < size; ++i) {
      const double xi = x[i], yi = y[i];
      x[i] = c * xi + s * yi;
      y[i] = -s * xi + c * yi;
    }
  } else {
    for (Index i = 0; i < size; ++i) {
      const double xi = x[i * stride], yi = y[i * stride];
      x[i * stride] = c * xi + s * yi;
      y[i * stride] = -s * xi + c * yi;
    }
  }
}

}  // namespace

std::optional<ThinSvd> small_jacobi_svd(const Eigen::MatrixXd& a) {
  const Index m = a.rows(), n = a.cols();
  if (n == 0 || m < n || n >= kJacobiColumns) return std::nullopt;
  double scale = a.cwiseAbs().maxCoeff<Eigen::PropagateNaN>();
  if (!std::isfinite(scale)) return std::nullopt;
  if (scale == 0.0) scale = 1.0;

  // JacobiSVD's R-SVD step: a taller matrix is reduced to its square factor R,
  // U starting as the thin Q and V as the column permutation.
  Eigen::MatrixXd w, u, v;
  if (m != n) {
    const Eigen::MatrixXd scaled = a / scale;
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(scaled);
    w = qr.matrixQR().block(0, 0, n, n).triangularView<Eigen::Upper>();
    u.setIdentity(m, n);
    Eigen::VectorXd workspace(n);
    qr.householderQ().applyThisOnTheLeft(u, workspace);
    v = qr.colsPermutation();
  } else {
    w = a / scale;
    u.setIdentity(m, n);
    v.setIdentity(n, n);
  }

  constexpr double precision = 2.0 * std::numeric_limits<double>::epsilon();
  constexpr double consider_as_zero = std::numeric_limits<double>::min();
  double max_diagonal = w.cwiseAbs().diagonal().maxCoeff();
  double* wd = w.data();
  double* ud = u.data();
  double* vd = v.data();
  bool finished = false;
  while (!finished) {
    finished = true;
    for (Index p = 1; p < n; ++p) {
      for (Index q = 0; q < p; ++q) {
        const double threshold = std::max(consider_as_zero, precision * max_diagonal);
        if (!(std::abs(wd[q * n + p]) > threshold || std::abs(wd[p * n + q]) > threshold)) continue;
        finished = false;
        Eigen::JacobiRotation<double> left, right;
        Eigen::internal::real_2x2_jacobi_svd(w, p, q, &left, &right);
        // W ← J_leftᵀ-rows, U ← U·J_leftᵀ, W ← W·J_right, V ← V·J_right, as
        // applyOnTheLeft and applyOnTheRight pass the rotations on.
        rotate(wd + p, wd + q, n, n, left.c(), left.s());
        rotate(ud + p * m, ud + q * m, m, 1, left.c(), left.s());
        rotate(wd + p * n, wd + q * n, n, 1, right.c(), -right.s());
        rotate(vd + p * n, vd + q * n, n, 1, right.c(), -right.s());
        max_diagonal = std::max(max_diagonal, std::max(std::abs(wd[p * n + p]), std::abs(wd[q * n + q])));
      }
    }
  }

  Eigen::VectorXd s(n);
  for (Index i = 0; i < n; ++i) {
    const double d = wd[i * n + i];
    s(i) = std::abs(d);
    if (d < 0.0) u.col(i) = -u.col(i);
  }
  s *= scale;
  // Descending, each place taking the first largest of the rest; zeros end it.
  for (Index i = 0; i < n; ++i) {
    Index pos;
    const double largest = s.tail(n - i).maxCoeff(&pos);
    if (largest == 0.0) break;
    if (pos != 0) {
      pos += i;
      std::swap(s(i), s(pos));
      u.col(pos).swap(u.col(i));
      v.col(pos).swap(v.col(i));
    }
  }
  return ThinSvd{std::move(u), std::move(s), std::move(v)};
}

}  // namespace rudivir::ml::internal
