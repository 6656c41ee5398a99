#include "ml/linear/glm.h"

#include <algorithm>
#include <cmath>

#include "ml/linear/internal/common.h"
#include "ml/linear/lbfgs.h"

namespace rudivir::ml {

using namespace linear_internal;

namespace {

double unit_deviance(double y, double mu, double p) {
  const double yp = std::max(y, 0.0);
  const double m = std::max(mu, 1e-15);
  if (std::abs(p) < 1e-12) return (yp - m) * (yp - m);
  if (std::abs(p - 1.0) < 1e-12) return yp > 0 ? 2.0 * (yp * std::log(yp / m) - yp + m) : 2.0 * m;
  if (std::abs(p - 2.0) < 1e-12) return yp > 0 ? 2.0 * ((yp - m) / m - std::log(yp / m)) : -2.0 * std::log(m);
  if (yp > 0)
    return 2.0 * (std::pow(yp, 2.0 - p) / ((1.0 - p) * (2.0 - p)) - yp * std::pow(m, 1.0 - p) / (1.0 - p) +
                  std::pow(m, 2.0 - p) / (2.0 - p));
  return 2.0 * std::pow(m, 2.0 - p) / (2.0 - p);
}

// μ^(2−p) − y·μ^(1−p), without pow for the three common powers.
double residual(double y, double mu, double p) {
  if (std::abs(p) < 1e-12) return mu * mu - y * mu;
  if (std::abs(p - 1.0) < 1e-12) return mu - y;
  if (std::abs(p - 2.0) < 1e-12) return 1.0 - y / mu;
  return std::pow(mu, 2.0 - p) - y * std::pow(mu, 1.0 - p);
}

// The objective on X with contiguous rows or contiguous columns.
struct TweedieProblem {
  MatrixView x;
  const Vector& y;
  std::span<const double> weights;  // empty: every weight 1
  double power;
  double alpha;
  bool fit_intercept;
  mutable Vector eta;
  mutable Vector r;

  double operator()(std::span<const double> theta, std::span<double> grad) const {
    const auto n = static_cast<Eigen::Index>(x.rows), d = static_cast<Eigen::Index>(x.cols);
    const Eigen::Map<const Vector> coef(theta.data(), d);
    const double b = fit_intercept ? theta[static_cast<std::size_t>(d)] : 0.0;
    // Each row's deviance lands in eta once eta is read; the rows' deviances are
    // summed afterwards in row order, so the loss is the same at any thread count.
    columns_round_trip(x, theta.data(), eta, r, [&](std::size_t begin, std::size_t end) {
      for (std::size_t row = begin; row < end; ++row) {
        const auto i = static_cast<Eigen::Index>(row);
        const double mu = std::exp(std::clamp(eta(i) + b, -30.0, 30.0));
        const double v = weights.empty() ? 1.0 : weights[row];
        eta(i) = v * unit_deviance(y(i), mu, power);
        r(i) = v * residual(y(i), mu, power);
      }
    }, grad.data());
    double loss = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) loss += eta(i);
    const double nn = static_cast<double>(n);
    loss = loss / (2.0 * nn) + 0.5 * alpha * coef.squaredNorm();
    Eigen::Map<Vector> g(grad.data(), d);
    g = g / nn + alpha * coef;
    if (fit_intercept) grad[static_cast<std::size_t>(d)] = r.sum() / nn;
    return loss;
  }
};

// X itself when its rows are contiguous, else a column-major copy of it in
// `copy`.
MatrixView readable(MatrixView x, ColMatrix& copy) {
  if (x.col_stride == 1) return x;
  copy = to_columns(x);
  return {copy.data(), x.rows, x.cols, 1, static_cast<std::ptrdiff_t>(x.rows)};
}

}  // namespace

double tweedie_objective(MatrixView x, VectorView y, std::span<const double> weights, double power, double alpha,
                         bool fit_intercept, std::span<const double> theta, std::span<double> grad) {
  ColMatrix copy;
  const Vector ye = to_vector(y);
  const TweedieProblem problem{readable(x, copy), ye, weights, power, alpha, fit_intercept, {}, {}};
  return problem(theta, grad);
}

std::expected<GlmModel, MlError> fit(const TweedieRegressor& config, MatrixView x, VectorView y,
                                     const FitOptions& options) {
  if (auto ok = check_xy(x, y); !ok) return std::unexpected(std::move(ok.error()));
  if (config.power >= 1.0)
    for (std::size_t i = 0; i < y.size; ++i)
      if (y[i] < 0)
        return std::unexpected(
            MlError::invalid_input("y must be non-negative for Poisson/Gamma/Tweedie with power >= 1"));
  if (auto ok = check_sample_weight(options, x.rows, false); !ok) return std::unexpected(std::move(ok.error()));
  ColMatrix copy;
  const Vector ye = to_vector(y);
  std::span<const double> weights;
  if (options.sample_weight) weights = *options.sample_weight;
  const TweedieProblem problem{readable(x, copy), ye, weights, config.power, config.alpha, config.fit_intercept, {}, {}};
  const std::size_t d = x.cols;
  LbfgsResult solved = lbfgs_minimise(std::cref(problem), std::vector<double>(d + (config.fit_intercept ? 1 : 0), 0.0),
                                      config.max_iter, config.tol, LbfgsNanTrial::Reject);
  GlmModel model;
  model.intercept = config.fit_intercept ? solved.w[d] : 0.0;
  solved.w.resize(d);
  model.coef = std::move(solved.w);
  model.n_iter = solved.n_iter;
  model.n_features = d;
  return model;
}

std::expected<GlmModel, MlError> fit(const PoissonRegressor& config, MatrixView x, VectorView y,
                                     const FitOptions& options) {
  return fit(TweedieRegressor{1.0, config.alpha, config.max_iter, config.tol, config.fit_intercept}, x, y, options);
}

std::expected<GlmModel, MlError> fit(const GammaRegressor& config, MatrixView x, VectorView y,
                                     const FitOptions& options) {
  return fit(TweedieRegressor{2.0, config.alpha, config.max_iter, config.tol, config.fit_intercept}, x, y, options);
}

std::expected<std::vector<double>, MlError> GlmModel::predict(MatrixView x) const {
  auto eta = linear_predict(x, coef, intercept);
  if (!eta) return eta;
  std::vector<double>& out = *eta;
  for_row_bands(out.size(), out.size() * 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] = std::exp(std::clamp(out[i], -30.0, 30.0));
  });
  return eta;
}

}  // namespace rudivir::ml
