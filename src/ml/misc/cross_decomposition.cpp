#include "ml/misc/cross_decomposition.h"

#include <Eigen/Core>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/vector_loop.h"
#include "ml/linalg/internal/eigen_bridge.h"
#include "ml/linalg/solvers.h"
#include "ml/misc/internal/rows.h"

namespace rudivir::ml {

namespace {

constexpr double kTiny = 1e-15;

double population_std(const Eigen::VectorXd& v) {
  const double mean = v.mean();
  return std::sqrt((v.array() - mean).square().sum() / static_cast<double>(v.size()));
}

// Xrᵀu divided by u·u (when above the cut-off), then by its norm (likewise).
Eigen::VectorXd weight_of(const Eigen::MatrixXd& xr, const Eigen::VectorXd& u) {
  Eigen::VectorXd w = xr.transpose() * u;
  const double uu = u.squaredNorm();
  if (uu > kTiny) w /= uu;
  const double norm = w.norm();
  if (norm > kTiny) w /= norm;
  return w;
}

}  // namespace

std::expected<FittedCrossDecomposition, MlError> fit_cross_decomposition(MatrixView x, VectorView y,
                                                                         std::uint64_t n_components,
                                                                         std::uint64_t max_iter, double tol,
                                                                         bool scale, bool unit_scores,
                                                                         bool canonical_deflation) {
  if (auto ok = check_finite(x); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t n = x.rows, p = x.cols;
  if (n_components == 0) return std::unexpected(MlError::invalid_parameter("n_components", "must be >= 1"));
  if (n_components > p)
    return std::unexpected(MlError::invalid_parameter(
        "n_components", "must be <= n_features (" + std::to_string(p) + "), got " + std::to_string(n_components)));
  const std::size_t k = static_cast<std::size_t>(n_components);
  const auto ni = static_cast<Eigen::Index>(n);
  const auto pi = static_cast<Eigen::Index>(p);

  FittedCrossDecomposition out;
  Eigen::MatrixXd xr = internal::to_eigen(x);
  const Eigen::VectorXd mean = xr.colwise().mean().transpose();
  xr.rowwise() -= mean.transpose();
  Eigen::VectorXd stds = Eigen::VectorXd::Ones(pi);
  if (scale) {
    for (Eigen::Index j = 0; j < pi; ++j) {
      const double s = std::sqrt(xr.col(j).squaredNorm() / static_cast<double>(n));
      stds(j) = s < kTiny ? 1.0 : s;
    }
    xr.array().rowwise() /= stds.transpose().array();
  }
  out.x_mean.assign(mean.data(), mean.data() + p);
  out.x_std.assign(stds.data(), stds.data() + p);

  Eigen::VectorXd yr(ni);
  for (std::size_t i = 0; i < n; ++i) yr(static_cast<Eigen::Index>(i)) = y[i];
  out.y_mean = yr.mean();
  yr.array() -= out.y_mean;
  out.y_std = 1.0;
  if (scale) {
    out.y_std = population_std(yr);
    if (out.y_std > kTiny) yr /= out.y_std;
  }

  out.x_weights = Matrix(p, k);
  out.x_loadings = Matrix(p, k);
  out.y_weights.assign(k, 0.0);
  out.y_loadings.assign(k, 0.0);
  std::uint64_t count = 0;
  for (std::size_t c = 0; c < k; ++c) {
    Eigen::VectorXd u = yr;
    count = 0;
    if (max_iter > 0) {
      while (true) {
        const Eigen::VectorXd w = weight_of(xr, u);
        Eigen::VectorXd t = xr * w;
        if (unit_scores) {
          const double norm = t.norm();
          if (norm > kTiny) t /= norm;
        }
        const double tt = t.squaredNorm();
        const double coefficient = tt > kTiny ? yr.dot(t) / tt : yr.dot(t);
        Eigen::VectorXd u_new = yr * coefficient;
        ++count;
        const double change = (u_new - u).norm();
        u = std::move(u_new);
        if (change < tol || count >= max_iter) break;
      }
    }
    const Eigen::VectorXd w = weight_of(xr, u);
    const Eigen::VectorXd t = xr * w;
    const double tt = t.squaredNorm();
    Eigen::VectorXd loading = xr.transpose() * t;
    double q = yr.dot(t);
    if (tt > kTiny) {
      loading /= tt;
      q /= tt;
    }
    for (std::size_t j = 0; j < p; ++j) {
      out.x_weights(j, c) = w(static_cast<Eigen::Index>(j));
      out.x_loadings(j, c) = loading(static_cast<Eigen::Index>(j));
    }
    out.y_loadings[c] = q;
    out.y_weights[c] = std::abs(q) > kTiny ? q / std::abs(q) : q;
    xr.noalias() -= t * loading.transpose();
    if (canonical_deflation) {
      const Eigen::VectorXd s = yr * out.y_weights[c];
      const double ss = s.squaredNorm();
      const double d = ss > kTiny ? yr.dot(s) / ss : yr.dot(s);
      yr -= d * s;
    } else {
      yr -= q * t;
    }
  }
  out.n_iter = count;
  return out;
}

namespace {

// out[i] = y_mean + y_std · Σ_j (x(i, j) − mean_j) / std_j · coef_j: four lanes over
// the features (each row's own order, whatever its layout), the lanes added
// pairwise, then the features past the last four. Returns whether every entry of
// x was finite (then the caller reports the first one that is not).
RUDIVIR_VECTOR_LOOP bool scaled_predictions(MatrixView x, const double* mean, const double* std, const double* coef,
                                            double y_mean, double y_std, double* out) {
  const std::size_t p = x.cols, lanes_end = p / kLaneCount * kLaneCount;
  // 0·v is NaN exactly where v is NaN or infinite, and stays NaN once summed.
  Lanes probe = {};
  double tail_probe = 0.0;
  for (std::size_t i = 0; i < x.rows; ++i) {
    const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
    Lanes acc = {};
    for (std::size_t j = 0; j < lanes_end; j += kLaneCount) {
      Lanes v, m, sd, c;
      if (x.col_stride == 1) {
        std::memcpy(&v, row + j, sizeof v);
      } else {
        v = Lanes{x(i, j), x(i, j + 1), x(i, j + 2), x(i, j + 3)};
      }
      std::memcpy(&m, mean + j, sizeof m);
      std::memcpy(&sd, std + j, sizeof sd);
      std::memcpy(&c, coef + j, sizeof c);
      probe += v * 0.0;
      acc += (v - m) / sd * c;
    }
    double v = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    for (std::size_t j = lanes_end; j < p; ++j) {
      tail_probe += x(i, j) * 0.0;
      v += (x(i, j) - mean[j]) / std[j] * coef[j];
    }
    out[i] = y_mean + y_std * v;
  }
  return ((probe[0] + probe[1]) + (probe[2] + probe[3])) + tail_probe == 0.0;
}

}  // namespace

std::expected<std::vector<double>, MlError> FittedCrossDecomposition::predict(MatrixView x) const {
  const std::size_t p = x_mean.size(), k = y_loadings.size();
  // A non-finite entry is reported before a wrong width; the finiteness of the
  // right width is checked in the same pass as the predictions.
  const auto not_finite = [&]() -> std::unexpected<MlError> { return std::unexpected(check_finite(x).error()); };
  if (x.cols != p) {
    if (auto ok = check_finite(x); !ok) return std::unexpected(std::move(ok.error()));
    return std::unexpected(misc_internal::width_mismatch(p, x.cols));
  }
  // Pᵀ·W (k x k), then the coefficients W·pinv(PᵀW)·q on the scaled features.
  Matrix ptw(k, k);
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = 0; b < k; ++b) {
      double s = 0.0;
      for (std::size_t j = 0; j < p; ++j) s += x_loadings(j, a) * x_weights(j, b);
      ptw(a, b) = s;
    }
  const Matrix inverse = pinv(ptw.view());
  std::vector<double> rotated(k, 0.0);
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = 0; b < k; ++b) rotated[a] += inverse(a, b) * y_loadings[b];
  std::vector<double> coef(p, 0.0);
  for (std::size_t j = 0; j < p; ++j)
    for (std::size_t a = 0; a < k; ++a) coef[j] += x_weights(j, a) * rotated[a];
  std::vector<double> out(x.rows);
  if (!scaled_predictions(x, x_mean.data(), x_std.data(), coef.data(), y_mean, y_std, out.data())) return not_finite();
  return out;
}

std::expected<FittedCrossDecomposition, MlError> fit_pls_regression(const PlsConfig& c, MatrixView x, VectorView y) {
  return fit_cross_decomposition(x, y, c.n_components, c.max_iter, c.tol, c.scale, false, false);
}

std::expected<FittedCrossDecomposition, MlError> fit_pls_canonical(const PlsConfig& c, MatrixView x, VectorView y) {
  return fit_cross_decomposition(x, y, c.n_components, c.max_iter, c.tol, c.scale, false, true);
}

std::expected<FittedCrossDecomposition, MlError> fit_cca(const CcaConfig& c, MatrixView x, VectorView y) {
  return fit_cross_decomposition(x, y, c.n_components, c.max_iter, c.tol, true, true, true);
}

}  // namespace rudivir::ml
