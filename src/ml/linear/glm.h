// Generalised linear models with the log link for every power: Tweedie unit
// deviance (power 0 squared error, 1 Poisson, 2 Gamma), an L2 penalty on the
// coefficients, minimised by L-BFGS. Poisson and Gamma are Tweedie fits with
// power 1 and 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/estimator.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct TweedieRegressor {
  double power = 0.0;
  double alpha = 1.0;
  std::uint64_t max_iter = 100;
  double tol = 1e-4;
  bool fit_intercept = true;
};

struct PoissonRegressor {
  double alpha = 1.0;
  std::uint64_t max_iter = 100;
  double tol = 1e-4;
  bool fit_intercept = true;
};

struct GammaRegressor {
  double alpha = 1.0;
  std::uint64_t max_iter = 100;
  double tol = 1e-4;
  bool fit_intercept = true;
};

struct GlmModel {
  std::vector<double> coef;
  double intercept = 0.0;
  std::uint64_t n_iter = 0;
  std::size_t n_features = 0;

  // exp(clamp(x·coef + intercept, −30, 30)).
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

// Reads sample_weight (one weight per sample, used as given).
std::expected<GlmModel, MlError> fit(const TweedieRegressor& config, MatrixView x, VectorView y,
                                     const FitOptions& options = {});
std::expected<GlmModel, MlError> fit(const PoissonRegressor& config, MatrixView x, VectorView y,
                                     const FitOptions& options = {});
std::expected<GlmModel, MlError> fit(const GammaRegressor& config, MatrixView x, VectorView y,
                                     const FitOptions& options = {});

// The mean penalised deviance at θ (coefficients, then the intercept when
// fit_intercept) and its gradient; for tests and benchmarks of the optimiser.
double tweedie_objective(MatrixView x, VectorView y, std::span<const double> weights, double power, double alpha,
                         bool fit_intercept, std::span<const double> theta, std::span<double> grad);

}  // namespace rudivir::ml
