#include "ml/misc/cross_decomposition.h"

#include <Eigen/Core>

#include <cmath>
#include <string>
#include <utility>

#include "ml/core/checks.h"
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

std::expected<std::vector<double>, MlError> FittedCrossDecomposition::predict(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t p = x_mean.size(), k = y_loadings.size();
  if (x.cols != p)
    return std::unexpected(
        misc_internal::width_mismatch(p, x.cols));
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
  for (std::size_t i = 0; i < x.rows; ++i) {
    double v = 0.0;
    for (std::size_t j = 0; j < p; ++j) v += (x(i, j) - x_mean[j]) / x_std[j] * coef[j];
    out[i] = y_mean + y_std * v;
  }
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
