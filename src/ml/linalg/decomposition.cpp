#include "ml/linalg/decomposition.h"

#include <Eigen/Cholesky>
#include <Eigen/Householder>
#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "ml/core/random.h"
#include "ml/core/parallel.h"
#include "ml/linalg/internal/eigen_bridge.h"
#include "ml/linalg/internal/panel_cholesky.h"
#include "ml/linalg/internal/panel_qr.h"
#include "ml/linalg/internal/randomized_svd.h"
#include "ml/linalg/internal/split_blas.h"
#include "ml/linalg/internal/tall_qr.h"
#include "ml/linalg/internal/thin_svd.h"

namespace rudivir::ml {
namespace {

using internal::EigenMatrix;

Svd nan_svd(std::size_t m, std::size_t n, std::size_t u_cols, std::size_t vt_rows) {
  return {internal::nan_matrix(m, u_cols), std::vector<double>(std::min(m, n), std::numeric_limits<double>::quiet_NaN()),
          internal::nan_matrix(vt_rows, n)};
}

std::vector<double> to_vector(const Eigen::VectorXd& v) { return {v.data(), v.data() + v.size()}; }

// Columns per leaf of the factorisation on the caller: a narrow matrix (the
// range finder's sketches are n_components + n_oversamples wide) then spends
// most of its factorisation in matrix products rather than column updates.
constexpr Eigen::Index kNarrowLeaf = 4;

EigenMatrix thin_q(EigenMatrix a) {
  const Eigen::Index k = std::min(a.rows(), a.cols());
  if (k == 0) return EigenMatrix(a.rows(), 0);
  if (auto tall = internal::TallQr::factor(a)) return tall->q_times(EigenMatrix::Identity(k, k));
  if (auto panels = internal::PanelQr::factor(a)) return panels->q_times(EigenMatrix::Identity(k, k));
  if (a.rows() >= a.cols()) return internal::PanelQr::factor_here(std::move(a), kNarrowLeaf).thin_q();
  Eigen::HouseholderQR<EigenMatrix> qr(a);
  EigenMatrix q = EigenMatrix::Identity(a.rows(), k);
  q.applyOnTheLeft(qr.householderQ());
  return q;
}

// Elimination of a row-major copy, calling pivot(value) for each diagonal entry;
// returns the row-swap sign, or 0 when a pivot falls below 1e-300.
template <typename Pivot>
double eliminate(MatrixView a, Pivot pivot) {
  const std::size_t n = a.rows;
  Matrix m = Matrix::copy_of(a);
  double sign = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t p = i;
    double best = std::abs(m(i, i));
    for (std::size_t r = i + 1; r < n; ++r) {
      const double v = std::abs(m(r, i));
      if (v > best) {
        best = v;
        p = r;
      }
    }
    if (best < 1e-300) return 0.0;
    if (p != i) {
      std::swap_ranges(m.data.begin() + static_cast<std::ptrdiff_t>(i * n),
                       m.data.begin() + static_cast<std::ptrdiff_t>((i + 1) * n),
                       m.data.begin() + static_cast<std::ptrdiff_t>(p * n));
      sign = -sign;
    }
    const double diag = m(i, i);
    for (std::size_t r = i + 1; r < n; ++r) {
      const double f = m(r, i) / diag;
      for (std::size_t c = i + 1; c < n; ++c) m(r, c) -= f * m(i, c);
    }
    pivot(diag);
  }
  return sign;
}

}  // namespace

Svd svd_full(MatrixView a) {
  const std::size_t m = a.rows, n = a.cols;
  if (!internal::all_finite(a)) return nan_svd(m, n, m, n);
  const EigenMatrix e = internal::to_eigen(a);
  if (m == 0 || n == 0)
    return {internal::to_matrix(EigenMatrix::Identity(e.rows(), e.rows())), {},
            internal::to_matrix(EigenMatrix::Identity(e.cols(), e.cols()))};
  Eigen::BDCSVD<EigenMatrix> svd(e, Eigen::ComputeFullU | Eigen::ComputeFullV);
  return {internal::to_matrix(svd.matrixU()), to_vector(svd.singularValues()),
          internal::to_matrix(svd.matrixV().transpose())};
}

Svd svd(MatrixView a) {
  const std::size_t m = a.rows, n = a.cols, k = std::min(m, n);
  if (!internal::all_finite(a)) return nan_svd(m, n, k, k);
  internal::ThinSvd t = internal::thin_svd(internal::to_eigen(a));
  return {internal::to_matrix(t.u), to_vector(t.s), internal::to_matrix(t.v.transpose())};
}

namespace {

EigenMatrix range_finder(const EigenMatrix& e, std::size_t k, std::size_t n_iter, ChaChaRng& rng) {
  EigenMatrix omega(e.cols(), static_cast<Eigen::Index>(k));
  for (Eigen::Index i = 0; i < omega.rows(); ++i)
    for (Eigen::Index j = 0; j < omega.cols(); ++j) omega(i, j) = standard_normal(rng);
  EigenMatrix y = internal::product(e, omega);
  for (std::size_t it = 0; it < n_iter; ++it) {
    const EigenMatrix q = thin_q(std::move(y));
    y = internal::product(e, thin_q(internal::transpose_product(e, q)));
  }
  return thin_q(std::move(y));
}

}  // namespace

Matrix randomized_range_finder(MatrixView a, std::size_t k, std::size_t n_iter, ChaChaRng& rng) {
  return internal::to_matrix(range_finder(internal::to_eigen(a), k, n_iter, rng));
}

std::expected<Svd, MlError> randomized_svd(MatrixView a, std::size_t n_components, std::size_t n_oversamples,
                                           std::size_t n_iter, ChaChaRng& rng) {
  if (n_components == 0) return std::unexpected(MlError::invalid_parameter("n_components", "must be >= 1"));
  return internal::randomized_svd_of(internal::to_eigen(a), n_components, n_oversamples, n_iter, rng, true);
}

Svd internal::randomized_svd_of(const EigenMatrix& a, std::size_t n_components, std::size_t n_oversamples,
                                std::size_t n_iter, ChaChaRng& rng, bool with_u) {
  const auto m = static_cast<std::size_t>(a.rows()), n = static_cast<std::size_t>(a.cols());
  const std::size_t k = std::min(std::min(m, n), n_components + n_oversamples);
  const EigenMatrix q = range_finder(a, k, n_iter, rng);
  const EigenMatrix b = internal::transpose_product(q, a);
  // Only the leading rows of Vt are kept, so the thin decomposition of B suffices.
  if (!b.allFinite()) {
    const std::size_t c = std::min(n_components, k);
    Svd out = nan_svd(m, n, c, c);
    out.s.resize(c);
    if (!with_u) out.u = Matrix();
    return out;
  }
  internal::ThinSvd t = internal::thin_svd(b);
  const auto c = static_cast<Eigen::Index>(std::min<std::size_t>(n_components, static_cast<std::size_t>(t.s.size())));
  Svd out{Matrix(), to_vector(t.s.head(c)), internal::to_matrix(t.v.leftCols(c).transpose())};
  if (with_u) out.u = internal::to_matrix(internal::product(q, t.u.leftCols(c)));
  return out;
}

void svd_flip(Matrix& u, Matrix& vt) {
  for (std::size_t j = 0; j < u.cols; ++j) {
    if (u.rows == 0) return;
    std::size_t best = 0;
    for (std::size_t i = 1; i < u.rows; ++i)
      if (std::abs(u(i, j)) >= std::abs(u(best, j))) best = i;
    if (!(u(best, j) < 0)) continue;
    for (std::size_t i = 0; i < u.rows; ++i) u(i, j) = -u(i, j);
    if (j < vt.rows)
      for (std::size_t c = 0; c < vt.cols; ++c) vt(j, c) = -vt(j, c);
  }
}

Qr qr_thin(MatrixView a) {
  EigenMatrix e = internal::to_eigen(a);
  const Eigen::Index k = std::min(e.rows(), e.cols());
  if (k == 0) return {Matrix(a.rows, 0), Matrix(0, a.cols)};
  if (auto tall = internal::TallQr::factor(e))
    return {internal::to_matrix(tall->q_times(EigenMatrix::Identity(k, k))), internal::to_matrix(tall->r())};
  if (auto panels = internal::PanelQr::factor(e))
    return {internal::to_matrix(panels->q_times(EigenMatrix::Identity(k, k))), internal::to_matrix(panels->r())};
  if (e.rows() >= e.cols()) {
    const internal::PanelQr narrow = internal::PanelQr::factor_here(std::move(e), kNarrowLeaf);
    return {internal::to_matrix(narrow.thin_q()), internal::to_matrix(narrow.r())};
  }
  Eigen::HouseholderQR<EigenMatrix> qr(e);
  EigenMatrix q = EigenMatrix::Identity(e.rows(), k);
  q.applyOnTheLeft(qr.householderQ());
  EigenMatrix r = qr.matrixQR().topRows(k).triangularView<Eigen::Upper>();
  return {internal::to_matrix(q), internal::to_matrix(r)};
}

std::expected<double, MlError> det(MatrixView a) {
  if (a.rows != a.cols) return std::unexpected(MlError::invalid_input("determinant requires a square matrix"));
  double product = 1.0;
  const double sign = eliminate(a, [&](double pivot) { product *= pivot; });
  if (sign == 0.0) return 0.0;
  return sign * product;
}

SignLogDet slogdet(MatrixView a) {
  constexpr double kNegInf = -std::numeric_limits<double>::infinity();
  if (a.rows != a.cols) return {0.0, kNegInf};
  double logdet = 0.0;
  double sign = 1.0;
  bool finite = true;
  const double swaps = eliminate(a, [&](double pivot) {
    if (!std::isfinite(pivot)) finite = false;
    if (pivot < 0) sign = -sign;
    logdet += std::log(std::abs(pivot));
  });
  if (!finite || std::isnan(logdet)) return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  if (swaps == 0.0) return {0.0, kNegInf};
  return {swaps * sign, logdet};
}

namespace {
constexpr std::size_t kCopyRows = 64;

MlError cholesky_failed() {
  return MlError::linear_algebra("Cholesky decomposition failed — matrix is not positive definite");
}
}  // namespace

std::expected<Matrix, MlError> cholesky(MatrixView a) {
  if (a.rows != a.cols) return std::unexpected(MlError::invalid_input("Cholesky requires a square matrix"));
  const std::size_t n = a.rows;
  internal::prepare_blas();
  // The lower triangle is copied row by row and factored where it lies.
  Matrix out = Matrix::uninitialized(n, n);
  parallel::for_each_chunk(n, kCopyRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double* row = out.data.data() + i * n;
      for (std::size_t j = 0; j <= i; ++j) row[j] = a(i, j);
      std::fill(row + i + 1, row + n, 0.0);
    }
  });
  if (!internal::cholesky_lower_in_place(out.data.data(), n, n)) return std::unexpected(cholesky_failed());
  parallel::for_each_chunk(n, kCopyRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) std::fill(out.data.data() + i * n + i + 1, out.data.data() + (i + 1) * n, 0.0);
  });
  return out;
}

}  // namespace rudivir::ml
