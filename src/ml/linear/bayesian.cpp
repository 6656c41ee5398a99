#include "ml/linear/bayesian.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "ml/linalg/decomposition.h"
#include "ml/linalg/solvers.h"
#include "ml/linear/internal/common.h"

namespace rudivir::ml {

using namespace linear_internal;

namespace {

struct Prepared {
  ColMatrix x;
  Vector y;
  Centring centring;
  ColMatrix gram;
  Vector xty;
  double start_alpha = 0.0;
};

MatrixView square_view(const ColMatrix& a) {
  const auto p = static_cast<std::size_t>(a.rows());
  return {a.data(), p, p, 1, a.rows()};
}

Prepared prepare(MatrixView x, VectorView y, bool fit_intercept, std::optional<double> initial_alpha) {
  Prepared out;
  out.x = to_columns(x);
  out.y = to_vector(y);
  out.centring = centre(out.x, out.y, fit_intercept);
  if (initial_alpha) {
    out.start_alpha = *initial_alpha;
  } else {
    // Population variance by Welford's method.
    double mean = 0.0, m2 = 0.0;
    for (Eigen::Index i = 0; i < out.y.size(); ++i) {
      const double delta = out.y(i) - mean;
      mean += delta / static_cast<double>(i + 1);
      m2 += delta * (out.y(i) - mean);
    }
    const double variance = m2 / static_cast<double>(out.y.size());
    out.start_alpha = 1.0 / std::max(variance, 1e-10);
  }
  out.gram = out.x.transpose() * out.x;
  out.xty = out.x.transpose() * out.y;
  return out;
}

std::expected<Vector, MlError> solve(const ColMatrix& a, const Vector& b) {
  const auto p = static_cast<std::size_t>(a.rows());
  // lu_solve reads a row-major view; pass A's transpose, which is A.
  const MatrixView av{a.data(), p, p, 1, a.rows()};
  auto x = lu_solve(av, VectorView{b.data(), p, 1});
  if (!x) return std::unexpected(std::move(x.error()));
  return Eigen::Map<const Vector>(x->data(), a.rows());
}

double intercept_of(const Prepared& prep, const std::vector<double>& coef, bool fit_intercept) {
  if (!fit_intercept) return 0.0;
  double dot = 0.0;
  for (std::size_t j = 0; j < coef.size(); ++j) dot += prep.centring.x_mean(static_cast<Eigen::Index>(j)) * coef[j];
  return prep.centring.y_mean - dot;
}

}  // namespace

std::expected<BayesianRidgeModel, MlError> fit(const BayesianRidge& config, MatrixView x, VectorView y) {
  if (auto ok = check_xy(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const Prepared prep = prepare(x, y, config.fit_intercept, config.initial_alpha);
  const Eigen::Index p = prep.gram.rows();
  const double n = static_cast<double>(x.rows);
  const std::vector<double> eigen = svd(square_view(prep.gram)).s;
  double alpha = prep.start_alpha;
  double lambda = config.initial_lambda.value_or(1.0);
  Vector coef = Vector::Zero(p);
  BayesianRidgeModel model;
  const ColMatrix identity = ColMatrix::Identity(p, p);
  while (model.n_iter < config.max_iter) {
    const ColMatrix a = alpha * prep.gram + lambda * identity;
    auto solved = solve(a, alpha * prep.xty);
    if (!solved) return std::unexpected(std::move(solved.error()));
    coef = std::move(*solved);
    double gamma = 0.0;
    for (double e : eigen) gamma += alpha * e / (lambda + alpha * e);
    const double rss = (prep.y - prep.x * coef).squaredNorm();
    const double coef_sq = coef.squaredNorm();
    const double alpha_next =
        std::max((2.0 * config.alpha_prior_shape + n - gamma) / (2.0 * config.alpha_prior_rate + rss), 1e-15);
    const double lambda_next =
        std::max((2.0 * config.lambda_prior_shape + gamma) / (2.0 * config.lambda_prior_rate + coef_sq), 1e-15);
    if (config.record_scores) {
      double log_det = 0.0;
      const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(p), eigen.size());
      for (std::size_t i = 0; i < count; ++i) log_det += std::log(lambda_next + alpha_next * eigen[i]);
      model.scores.push_back((config.lambda_prior_shape - 1) * std::log(lambda_next) +
                             (config.alpha_prior_shape - 1) * std::log(alpha_next) -
                             config.alpha_prior_rate * alpha_next - config.lambda_prior_rate * lambda_next +
                             0.5 * (n * std::log(alpha_next) + static_cast<double>(p) * std::log(lambda_next) -
                                    alpha_next * rss - lambda_next * coef_sq - log_det -
                                    n * std::log(2.0 * std::numbers::pi)));
    }
    ++model.n_iter;
    const double change =
        std::abs(alpha_next - alpha) / std::max(alpha, 1e-15) + std::abs(lambda_next - lambda) / std::max(lambda, 1e-15);
    alpha = alpha_next;
    lambda = lambda_next;
    if (change < config.tol) break;
  }
  const ColMatrix a = alpha * prep.gram + lambda * identity;
  model.sigma = pinv(square_view(a));
  model.coef = to_std(coef);
  model.intercept = intercept_of(prep, model.coef, config.fit_intercept);
  model.alpha = alpha;
  model.lambda = lambda;
  model.n_features = x.cols;
  return model;
}

std::expected<std::vector<double>, MlError> BayesianRidgeModel::predict(MatrixView x) const {
  return linear_predict(x, coef, intercept);
}

std::expected<ARDRegressionModel, MlError> fit(const ARDRegression& config, MatrixView x, VectorView y) {
  if (auto ok = check_xy(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const Prepared prep = prepare(x, y, config.fit_intercept, config.initial_alpha);
  const Eigen::Index p = prep.gram.rows();
  const double n = static_cast<double>(x.rows);
  double alpha = prep.start_alpha;
  Vector lambda = Vector::Ones(p);
  Vector coef = Vector::Zero(p);
  ARDRegressionModel model;
  while (model.n_iter < config.max_iter) {
    ColMatrix a = alpha * prep.gram;
    a.diagonal() += lambda;
    auto solved = solve(a, alpha * prep.xty);
    if (!solved) return std::unexpected(std::move(solved.error()));
    coef = std::move(*solved);
    const Matrix sigma = pinv(square_view(a));
    const double rss = (prep.y - prep.x * coef).squaredNorm();
    double big_gamma = 0.0;
    Vector lambda_next(p);
    for (Eigen::Index j = 0; j < p; ++j) {
      const auto jj = static_cast<std::size_t>(j);
      const double gamma = 1.0 - lambda(j) * sigma(jj, jj);
      big_gamma += gamma;
      lambda_next(j) = std::max((2.0 * config.lambda_prior_shape + gamma) /
                                    (2.0 * config.lambda_prior_rate + coef(j) * coef(j)),
                                1e-15);
    }
    const double alpha_next =
        std::max((2.0 * config.alpha_prior_shape + n - big_gamma) / (2.0 * config.alpha_prior_rate + rss), 1e-15);
    ++model.n_iter;
    double change = 0.0;
    for (Eigen::Index j = 0; j < p; ++j) change += std::abs(lambda_next(j) - lambda(j)) / std::max(lambda(j), 1e-15);
    change /= static_cast<double>(p);  // NaN without features: runs to max_iter
    alpha = alpha_next;
    lambda = lambda_next;
    if (change < config.tol) break;
  }
  ColMatrix a = alpha * prep.gram;
  a.diagonal() += lambda;
  model.sigma = pinv(square_view(a));
  model.coef = to_std(coef);
  for (Eigen::Index j = 0; j < p; ++j)
    if (lambda(j) > config.lambda_threshold) model.coef[static_cast<std::size_t>(j)] = 0.0;
  model.intercept = intercept_of(prep, model.coef, config.fit_intercept);
  model.alpha = alpha;
  model.lambda = to_std(lambda);
  model.n_features = x.cols;
  return model;
}

std::expected<std::vector<double>, MlError> ARDRegressionModel::predict(MatrixView x) const {
  return linear_predict(x, coef, intercept);
}

}  // namespace rudivir::ml
