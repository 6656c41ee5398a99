// Ridge regression (sums, not means: ‖y − X·w‖² + alpha·‖w‖²) with three
// solvers, and RidgeCV, which picks alpha by exact leave-one-out error from one
// SVD of the centred data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/estimator.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

enum class RidgeSolver : std::uint8_t {
  Svd = 0,
  NormalEquations = 1,
  ConjugateGradient = 2,
};

struct Ridge {
  double alpha = 1.0;
  std::uint64_t max_iter = 1000;  // conjugate gradient only
  double tol = 1e-4;              // conjugate gradient only
  RidgeSolver solver = RidgeSolver::Svd;
  bool fit_intercept = true;
};

struct RidgeModel {
  std::vector<double> coef;
  double intercept = 0.0;
  std::size_t n_features = 0;
  std::uint64_t n_iter = 0;  // conjugate-gradient iterations, 0 for the others

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

// Reads sample_weight (n weights, or one for every row).
std::expected<RidgeModel, MlError> fit(const Ridge& config, MatrixView x, VectorView y, const FitOptions& options = {});

struct RidgeCV {
  std::vector<double> alphas{0.1, 1.0, 10.0};
  bool fit_intercept = true;
};

struct RidgeCVModel {
  std::vector<double> cv_mse;  // one per alpha, in list order
  std::vector<double> coef;
  double alpha = 0.0;
  double intercept = 0.0;
  std::size_t n_features = 0;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

// Takes no sample weights.
std::expected<RidgeCVModel, MlError> fit(const RidgeCV& config, MatrixView x, VectorView y);

}  // namespace rudivir::ml
