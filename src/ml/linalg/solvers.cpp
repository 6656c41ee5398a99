#include "ml/linalg/solvers.h"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/linalg/internal/eigen_bridge.h"
#include "ml/linalg/internal/gram.h"
#include "ml/linalg/internal/gram_descent.h"
#include "ml/linalg/internal/panel_lu.h"
#include "ml/linalg/internal/panel_qr.h"
#include "ml/linalg/internal/small_lu.h"
#include "ml/linalg/internal/split_blas.h"
#include "ml/linalg/internal/tall_qr.h"
#include "ml/linalg/internal/thin_svd.h"

namespace rudivir::ml {
namespace {

using internal::EigenMatrix;

MlError rows_mismatch(std::size_t expected, std::size_t got) {
  return MlError::dimension_mismatch(std::to_string(expected) + " rows", std::to_string(got) + " rows");
}

EigenMatrix column_of(VectorView b) {
  EigenMatrix out(static_cast<Eigen::Index>(b.size), 1);
  for (std::size_t i = 0; i < b.size; ++i) out(static_cast<Eigen::Index>(i), 0) = b[i];
  return out;
}

MlError pivot_failure() { return MlError::linear_algebra("LU factorisation failed: zero or non-finite pivot"); }

// The shape errors of A·X = B with B of `rows` rows.
std::optional<MlError> system_error(MatrixView a, std::size_t rows) {
  if (a.rows != a.cols) return MlError::invalid_input("lu_solve requires a square matrix");
  if (rows != a.rows) return rows_mismatch(a.rows, rows);
  return std::nullopt;
}

// Systems too large for the in-place solver: Eigen's blocked LU, or the panel LU
// on the pool where the build splits its products.
std::expected<EigenMatrix, MlError> lu_solve_eigen(MatrixView a, const EigenMatrix& b) {
  auto pivots_fail = [](const EigenMatrix& packed) {
    const auto diagonal = packed.diagonal();
    for (Eigen::Index i = 0; i < diagonal.size(); ++i)
      if (diagonal(i) == 0.0 || !std::isfinite(diagonal(i))) return true;
    return false;
  };
  EigenMatrix ae = internal::to_eigen(a);
  if (auto panels = internal::PanelLu::factor(std::move(ae))) {
    if (pivots_fail(panels->packed())) return std::unexpected(pivot_failure());
    return panels->solve(b);
  }
  Eigen::PartialPivLU<Eigen::Ref<EigenMatrix>> lu(ae);
  if (pivots_fail(lu.matrixLU())) return std::unexpected(pivot_failure());
  return EigenMatrix(lu.solve(b));
}

// r_i = 1/s_i above the cut-off, else 0.
Eigen::VectorXd reciprocals(const Eigen::VectorXd& s, std::size_t m, std::size_t n) {
  const double cutoff = singular_value_cutoff(s.size() > 0 ? s(0) : 0.0, m, n);
  Eigen::VectorXd r(s.size());
  for (Eigen::Index i = 0; i < s.size(); ++i) r(i) = s(i) > cutoff ? 1.0 / s(i) : 0.0;
  return r;
}

// The triangular factor R and Qᵀ·B (its first n rows) of a tall A, factored in
// the default blocks or, with `fine`, in up to 16 blocks of at least 4 rows per
// column.
void reduce_tall(const EigenMatrix& ae, EigenMatrix& be, EigenMatrix& r, EigenMatrix& c, bool fine = false) {
  const Eigen::Index n = ae.cols();
  auto tall = fine ? internal::TallQr::factor_in_blocks(ae, 16, 4) : internal::TallQr::factor(ae);
  if (tall) {
    r = tall->r();
    c = tall->q_transpose_times(be);
  } else if (auto panels = internal::PanelQr::factor(ae)) {
    r = panels->r();
    c = panels->q_transpose_times(be);
  } else {
    Eigen::HouseholderQR<EigenMatrix> qr(ae);
    be.applyOnTheLeft(qr.householderQ().transpose());
    r = qr.matrixQR().topRows(n).triangularView<Eigen::Upper>();
    c = be.topRows(n);
  }
}

// V·diag(r)·Uᵀ·B. A tall A is reduced by QR first, A = Q·R: the solution is then
// R⁺·(Qᵀ·B), and Qᵀ·B costs one pass of the reflectors over B, far less than
// forming U. Null when A or B is not finite.
std::optional<EigenMatrix> least_squares(MatrixView a, MatrixView b) {
  if (!internal::all_finite(a) || !internal::all_finite(b)) return std::nullopt;
  const EigenMatrix ae = internal::to_eigen(a);
  EigenMatrix be = internal::to_eigen(b);
  const Eigen::Index m = ae.rows(), n = ae.cols();
  if (n == 0 || m < 2 * n) {
    const internal::ThinSvd t = internal::thin_svd(ae);
    return EigenMatrix(t.v * (reciprocals(t.s, a.rows, a.cols).asDiagonal() * (t.u.transpose() * be)));
  }
  EigenMatrix r, c;
  reduce_tall(ae, be, r, c);
  const internal::ThinSvd t = internal::thin_svd(r);
  return EigenMatrix(t.v * (reciprocals(t.s, a.rows, a.cols).asDiagonal() * (t.u.transpose() * c)));
}

std::expected<std::vector<double>, MlError> first_column(std::expected<EigenMatrix, MlError> m) {
  if (!m) return std::unexpected(std::move(m.error()));
  return std::vector<double>(m->data(), m->data() + m->rows());
}

// Coordinate descent sweeps X'·X instead of X when X has many more rows than
// columns: G costs about p/4 residual sweeps to form and each sweep then costs p²
// instead of 4·n·p, and p² values stay in cache.
constexpr std::size_t kGramMaxFeatures = 128;

}  // namespace

double singular_value_cutoff(double s_max, std::size_t m, std::size_t n) {
  return std::max(1e-15, std::numeric_limits<double>::epsilon() * static_cast<double>(std::max(m, n)) * s_max);
}

SvdProjection svd_project(MatrixView a, VectorView b) {
  const std::size_t m = a.rows, n = a.cols, k = std::min(m, n);
  const MatrixView bv{b.data, b.size, 1, b.stride, 0};
  if (b.size != m || !internal::all_finite(a) || !internal::all_finite(bv)) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {std::vector<double>(k, nan), std::vector<double>(k, nan), internal::nan_matrix(k, n)};
  }
  const EigenMatrix ae = internal::to_eigen(a);
  EigenMatrix be = column_of(b);
  internal::ThinSvd t;
  EigenMatrix c;
  if (n == 0 || m < 2 * n) {
    t = internal::thin_svd(ae);
    c = t.u.transpose() * be;
  } else {
    EigenMatrix r, qtb;
    // Only R and Qᵀ·b are needed, so finer blocks cost little and let short
    // designs use the pool too.
    reduce_tall(ae, be, r, qtb, true);
    t = internal::thin_svd(r);
    c = t.u.transpose() * qtb;
  }
  SvdProjection out;
  out.s.assign(t.s.data(), t.s.data() + t.s.size());
  out.c.assign(c.data(), c.data() + c.rows());
  out.vt = internal::to_matrix(t.v.transpose());
  return out;
}

std::expected<Matrix, MlError> lu_solve(MatrixView a, MatrixView b) {
  if (auto error = system_error(a, b.rows)) return std::unexpected(std::move(*error));
  if (a.rows <= internal::kSmallLuOrder) {
    Matrix x = Matrix::copy_of(b);
    if (a.rows > 0 && !internal::small_lu_solve(a, x.data.data(), x.cols)) return std::unexpected(pivot_failure());
    return x;
  }
  auto x = lu_solve_eigen(a, internal::to_eigen(b));
  if (!x) return std::unexpected(std::move(x.error()));
  return internal::to_matrix(*x);
}

std::expected<std::vector<double>, MlError> lu_solve(MatrixView a, VectorView b) {
  if (auto error = system_error(a, b.size)) return std::unexpected(std::move(*error));
  if (a.rows <= internal::kSmallLuOrder) {
    std::vector<double> x(b.size);
    for (std::size_t i = 0; i < b.size; ++i) x[i] = b[i];
    if (a.rows > 0 && !internal::small_lu_solve(a, x.data(), 1)) return std::unexpected(pivot_failure());
    return x;
  }
  return first_column(lu_solve_eigen(a, column_of(b)));
}

Matrix lstsq(MatrixView a, MatrixView b) {
  if (b.rows != a.rows) return internal::nan_matrix(a.cols, b.cols);
  const std::optional<EigenMatrix> x = least_squares(a, b);
  if (!x) return internal::nan_matrix(a.cols, b.cols);
  return internal::to_matrix(*x);
}

std::vector<double> lstsq(MatrixView a, VectorView b) {
  const Matrix x = lstsq(a, MatrixView{b.data, b.size, 1, b.stride, 0});
  return std::vector<double>(x.data.begin(), x.data.end());
}

Matrix pinv(MatrixView a) {
  if (!internal::all_finite(a)) return internal::nan_matrix(a.cols, a.rows);
  const internal::ThinSvd t = internal::thin_svd(internal::to_eigen(a));
  const Eigen::VectorXd r = reciprocals(t.s, a.rows, a.cols);
  if (internal::worth_splitting(t.u.rows(), t.v.rows(), t.s.size())) {
    // Pᵀ = U·diag(r)·Vᵀ in column-major order is P = V·diag(r)·Uᵀ in row-major
    // order, and U's rows are the product's to split.
    const EigenMatrix pt = internal::product(t.u * r.asDiagonal(), t.v.transpose());
    return Matrix(a.cols, a.rows, MatrixStorage(pt.data(), pt.data() + pt.size()));
  }
  return internal::to_matrix(EigenMatrix(t.v * r.asDiagonal() * t.u.transpose()));
}

Matrix pinv_symmetric(MatrixView a) {
  if (a.rows != a.cols || a.rows == 0 || !internal::all_finite(a)) return pinv(a);
  const Eigen::SelfAdjointEigenSolver<EigenMatrix> eigen(internal::to_eigen(a));
  if (eigen.info() != Eigen::Success) return pinv(a);
  const Eigen::VectorXd& lambda = eigen.eigenvalues();
  const double largest = lambda.cwiseAbs().maxCoeff();
  const double cutoff = singular_value_cutoff(largest, a.rows, a.cols);
  Eigen::VectorXd r(lambda.size());
  for (Eigen::Index i = 0; i < lambda.size(); ++i) r(i) = std::abs(lambda(i)) > cutoff ? 1.0 / lambda(i) : 0.0;
  const EigenMatrix& v = eigen.eigenvectors();
  return internal::to_matrix(EigenMatrix(v * r.asDiagonal() * v.transpose()));
}

namespace {

// The state and rules every coordinate-descent sweep shares, whatever it reads.
struct Descent {
  Descent(std::size_t p, std::size_t max_iter, std::optional<VectorView> initial, double alpha, double l1_ratio,
          double tolerance)
      : l1(alpha * l1_ratio), l2(alpha * (1.0 - l1_ratio)), tol(tolerance),
        cap(std::min<std::size_t>(max_iter, 1'000'000)) {
    result.coef.assign(p, 0.0);
    if (initial)
      for (std::size_t j = 0; j < p; ++j) result.coef[j] = (*initial)[j];
    result.objective_history.reserve(std::min<std::size_t>(cap, 4096));
    w = Eigen::Map<const Eigen::VectorXd>(result.coef.data(), static_cast<Eigen::Index>(p));
  }

  // The soft-thresholded update of one coefficient from z = X_j'·r + w_j·c_j.
  double update(double z, double c) const {
    double t = 0.0;
    if (z > l1)
      t = z - l1;
    else if (z < -l1)
      t = z + l1;
    const double denominator = l2 + c;
    // An all-zero column with no l2 term has no information: keep its weight at 0
    // rather than 0/0.
    return denominator == 0.0 ? 0.0 : t / denominator;
  }
  // Records a finished sweep; true when it converged.
  bool end_sweep(double half_rr, double largest) {
    result.objective_history.push_back(half_rr + l1 * w.lpNorm<1>() + 0.5 * l2 * w.squaredNorm());
    ++result.n_iter;
    result.converged = largest < tol;
    return result.converged;
  }
  CoordinateDescentResult finish() && {
    for (std::size_t j = 0; j < result.coef.size(); ++j) result.coef[j] = w(static_cast<Eigen::Index>(j));
    return std::move(result);
  }

  double l1, l2, tol;
  std::size_t cap;
  CoordinateDescentResult result;
  Eigen::VectorXd w;
};

}  // namespace

namespace internal {

bool gram_form(std::size_t n, std::size_t p) { return p > 0 && p <= kGramMaxFeatures && n >= 4 * p; }

CoordinateDescentResult gram_descent(const GramSums& sums, double yy, std::size_t max_iter,
                                     std::optional<VectorView> initial, double alpha, double l1_ratio, double tol) {
  // A sweep reads G = X'·X and q = X'·y only: X_j'·(y − X·w) + w_j·c_j =
  // q_j − Σ_{k≠j} G_jk·w_k and ½‖y − X·w‖² = ½·y'y − w'·q + ½·w'·G·w.
  const EigenMatrix& g = sums.xtx;
  const Eigen::VectorXd& q = sums.xty;
  Descent descent(static_cast<std::size_t>(q.size()), max_iter, initial, alpha, l1_ratio, tol);
  Eigen::VectorXd& w = descent.w;
  Eigen::VectorXd gw(q.size());
  for (std::size_t sweep = 0; sweep < descent.cap; ++sweep) {
    double largest = 0.0;
    for (Eigen::Index j = 0; j < q.size(); ++j) {
      const double old = w(j);
      const double updated = descent.update(q(j) - (g.col(j).dot(w) - g(j, j) * old), g(j, j));
      const double change = std::abs(updated - old);
      if (change > largest) largest = change;
      w(j) = updated;
    }
    gw.noalias() = g * w;
    if (descent.end_sweep(0.5 * yy - w.dot(q) + 0.5 * w.dot(gw), largest)) break;
  }
  return std::move(descent).finish();
}

}  // namespace internal

std::expected<CoordinateDescentResult, MlError> coordinate_descent(MatrixView x, VectorView y, std::size_t max_iter,
                                                                   std::optional<VectorView> initial, double alpha,
                                                                   double l1_ratio, double tol) {
  if (alpha < 0) return std::unexpected(MlError::invalid_parameter("alpha", "must be >= 0"));
  const std::size_t n = x.rows, p = x.cols;
  if (y.size != n)
    return std::unexpected(MlError::dimension_mismatch("X has " + std::to_string(n) + " samples",
                                                       "y has " + std::to_string(y.size) + " samples"));
  if (initial && initial->size != p)
    return std::unexpected(MlError::dimension_mismatch(std::to_string(p) + " coefficients",
                                                       std::to_string(initial->size) + " coefficients"));
  Descent descent(p, max_iter, initial, alpha, l1_ratio, tol);
  if (descent.cap == 0) return std::move(descent).finish();
  if (internal::gram_form(n, p)) {
    // With many more rows than columns X is read once, for X'·X and X'·y,
    // instead of once a sweep.
    double yy = 0.0;
    for (std::size_t i = 0; i < n; ++i) yy += y[i] * y[i];
    return internal::gram_descent(internal::gram_sums(x, y), yy, max_iter, initial, alpha, l1_ratio, tol);
  }
  const std::size_t cap = descent.cap;
  Eigen::VectorXd& w = descent.w;

  // One pass over X in its own layout gives the column norms and X'·r (with r = y
  // − X·w for a starting w); until the first coefficient moves the residual is
  // unchanged and X'·r is all a sweep reads, so a cold fit that moves no
  // coefficient (a penalty above every |x_j'·y|, the start of a regularisation
  // path) reads X once only.
  Eigen::VectorXd r(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) r(static_cast<Eigen::Index>(i)) = y[i];
  EigenMatrix xe;  // the column-major copy, built when first needed
  if (initial) {
    xe = internal::to_eigen(x);
    r.noalias() -= xe * w;
  }
  Eigen::VectorXd norms = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(p));
  Eigen::VectorXd correlations = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(p));
  if (x.is_contiguous_row_major()) {
    double* __restrict nj = norms.data();
    double* __restrict cj = correlations.data();
    for (std::size_t i = 0; i < n; ++i) {
      const double* __restrict row = x.data + i * p;
      const double ri = r(static_cast<Eigen::Index>(i));
      for (std::size_t j = 0; j < p; ++j) {
        nj[j] += row[j] * row[j];
        cj[j] += row[j] * ri;
      }
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const double ri = r(static_cast<Eigen::Index>(i));
      for (std::size_t j = 0; j < p; ++j) {
        const double v = x(i, j);
        norms(static_cast<Eigen::Index>(j)) += v * v;
        correlations(static_cast<Eigen::Index>(j)) += v * ri;
      }
    }
  }

  bool moved = false;  // some coefficient has changed, so X'·r is stale
  // Tall problems split the rows into fixed chunks on the arena: the residual
  // update of one column is folded into the next column's dot product, and the
  // chunks' partial sums are added in chunk order, so the result depends on n
  // only, never on the thread count.
  constexpr std::size_t chunk = 16384;
  const bool chunked = n >= 2 * chunk;
  const std::size_t chunks = (n + chunk - 1) / chunk;
  std::vector<double> partial(chunked ? chunks : 0);
  Eigen::Index pending = -1;  // a column whose move is not yet in the residual
  double pending_step = 0.0;
  auto settle = [&](Eigen::Index column, double step) {
    parallel::for_each(chunks, [&](std::size_t k) {
      const auto begin = static_cast<Eigen::Index>(k * chunk);
      const auto size = static_cast<Eigen::Index>(std::min(n, (k + 1) * chunk) - k * chunk);
      r.segment(begin, size).noalias() -= step * xe.col(column).segment(begin, size);
    });
  };
  auto chunked_dot = [&](Eigen::Index column) {
    parallel::for_each(chunks, [&](std::size_t k) {
      const auto begin = static_cast<Eigen::Index>(k * chunk);
      const auto size = static_cast<Eigen::Index>(std::min(n, (k + 1) * chunk) - k * chunk);
      if (pending >= 0) r.segment(begin, size).noalias() -= pending_step * xe.col(pending).segment(begin, size);
      partial[k] = xe.col(column).segment(begin, size).dot(r.segment(begin, size));
    });
    pending = -1;
    double sum = 0.0;
    for (double v : partial) sum += v;
    return sum;
  };

  for (std::size_t sweep = 0; sweep < cap; ++sweep) {
    double largest = 0.0;
    for (Eigen::Index j = 0; j < static_cast<Eigen::Index>(p); ++j) {
      const double old = w(j);
      const double c = norms(j);
      const double z = (moved ? (chunked ? chunked_dot(j) : xe.col(j).dot(r)) : correlations(j)) + old * c;
      const double updated = descent.update(z, c);
      const double change = std::abs(updated - old);
      if (change > largest) largest = change;
      if (updated != old) {
        if (!moved && !initial) xe = internal::to_eigen(x);
        moved = true;
        if (chunked) {
          pending = j;
          pending_step = updated - old;
        } else {
          r.noalias() -= (updated - old) * xe.col(j);
        }
        w(j) = updated;
      }
    }
    if (pending >= 0) {
      settle(pending, pending_step);
      pending = -1;
    }
    if (descent.end_sweep(0.5 * r.squaredNorm(), largest)) break;
  }
  return std::move(descent).finish();
}

}  // namespace rudivir::ml
