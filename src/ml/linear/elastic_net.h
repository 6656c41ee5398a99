// Elastic net (and lasso, l1_ratio 1) by cyclic coordinate descent on the
// centred data. The objective sums the squared errors:
// ½‖y − X·w‖² + alpha·l1_ratio·‖w‖₁ + ½·alpha·(1 − l1_ratio)·‖w‖².
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct ElasticNet {
  double alpha = 1.0;
  double l1_ratio = 0.5;
  std::uint64_t max_iter = 1000;
  double tol = 1e-4;
  bool fit_intercept = true;
};

// The lasso is an elastic net with l1_ratio 1.
inline ElasticNet lasso(double alpha = 1.0, bool fit_intercept = true, std::uint64_t max_iter = 1000) {
  return {alpha, 1.0, max_iter, 1e-4, fit_intercept};
}

struct ElasticNetModel {
  std::vector<double> coef;
  double intercept = 0.0;
  std::uint64_t n_iter = 0;
  std::size_t n_features = 0;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

std::expected<ElasticNetModel, MlError> fit(const ElasticNet& config, MatrixView x, VectorView y);

}  // namespace rudivir::ml
