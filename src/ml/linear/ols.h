// Ordinary least squares through the thin SVD: rank-deficient and wide designs
// get the minimum-norm solution instead of failing.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/estimator.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct LinearRegression {
  bool fit_intercept = true;
};

struct LinearRegressionModel {
  std::vector<double> coef;
  // Of the weighted, centred design, non-increasing.
  std::vector<double> singular_values;
  double intercept = 0.0;
  // Singular values above 1e-10 times the largest.
  std::size_t rank = 0;
  std::size_t n_features = 0;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

// Reads sample_weight of the options (n weights, or one for every row).
std::expected<LinearRegressionModel, MlError> fit(const LinearRegression& config, MatrixView x, VectorView y,
                                                  const FitOptions& options = {});

}  // namespace rudivir::ml
