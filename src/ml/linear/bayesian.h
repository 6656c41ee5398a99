// Bayesian ridge (one noise and one weight precision) and ARD regression (one
// precision per weight, pruned at the end) by evidence maximisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct BayesianRidge {
  // When empty, the fit starts from the inverse variance of the target, with that variance floored
  // at 1e-10.
  std::optional<double> initial_alpha;
  // When empty, the fit starts from 1.
  std::optional<double> initial_lambda;
  std::uint64_t max_iter = 300;
  // Compared with the sum of the relative changes of alpha and lambda in one iteration.
  double tol = 1e-3;
  double alpha_prior_shape = 1e-6;
  // Positive rates keep the update's denominators above zero when the residuals or the weights
  // vanish.
  double alpha_prior_rate = 1e-6;
  double lambda_prior_shape = 1e-6;
  double lambda_prior_rate = 1e-6;
  bool fit_intercept = true;
  bool record_scores = false;
};

struct BayesianRidgeModel {
  std::vector<double> coef;
  double intercept = 0.0;
  double alpha = 0.0;
  double lambda = 0.0;
  Matrix sigma;
  std::vector<double> scores;  // log evidence per iteration when recorded
  std::uint64_t n_iter = 0;
  std::size_t n_features = 0;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

std::expected<BayesianRidgeModel, MlError> fit(const BayesianRidge& config, MatrixView x, VectorView y);

struct ARDRegression {
  std::optional<double> initial_alpha;
  std::uint64_t max_iter = 300;
  double tol = 1e-3;
  double alpha_prior_shape = 1e-6;
  double alpha_prior_rate = 1e-6;
  double lambda_prior_shape = 1e-6;
  double lambda_prior_rate = 1e-6;
  // A weight whose final precision exceeds this is set to exactly 0; raising it prunes fewer.
  double lambda_threshold = 1e10;
  bool fit_intercept = true;
};

struct ARDRegressionModel {
  std::vector<double> coef;
  double intercept = 0.0;
  double alpha = 0.0;
  // One entry per feature, pruned ones included, so comparing with lambda_threshold shows which
  // weights were dropped.
  std::vector<double> lambda;
  Matrix sigma;
  std::uint64_t n_iter = 0;
  std::size_t n_features = 0;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

std::expected<ARDRegressionModel, MlError> fit(const ARDRegression& config, MatrixView x, VectorView y);

}  // namespace rudivir::ml
