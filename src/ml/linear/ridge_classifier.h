// Classification by ridge regression on ±1 targets: one fit for two classes, one
// per class (one-versus-rest) otherwise.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/estimator.h"
#include "ml/core/matrix.h"
#include "ml/linear/ridge.h"

namespace rudivir::ml {

struct RidgeClassifier {
  double alpha = 1.0;
  RidgeSolver solver = RidgeSolver::Svd;
  bool fit_intercept = true;
};

struct RidgeClassifierModel {
  Matrix coef;  // 1×d for two classes, one row per class otherwise
  std::vector<double> intercepts;
  std::vector<double> classes;
  std::size_t n_features = 0;

  // n×k scores x·coefᵀ + intercepts.
  std::expected<Matrix, MlError> decision_scores(MatrixView x) const;
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

// The options (sample weights) reach every inner ridge fit.
std::expected<RidgeClassifierModel, MlError> fit(const RidgeClassifier& config, MatrixView x, VectorView y,
                                                 const FitOptions& options = {});

}  // namespace rudivir::ml
