// The kernel-free support vector machines: a weight vector and an intercept
// fitted by full-batch subgradient descent on the primal objective with a fixed
// step, stopping on the norm of the subgradient. Reaching max_iter is not an
// error. LinearSVC with three or more classes trains one machine per class
// against the rest and predicts the argmax, ties going to the later class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct LinearSVC {
  double C = 1.0;
  double tol = 1e-4;
  std::uint64_t max_iter = 1000;
};

struct LinearSVR {
  double C = 1.0;
  double epsilon = 0.0;
  double tol = 1e-4;
  std::uint64_t max_iter = 1000;
};

struct LinearSvcModel {
  std::vector<double> classes;
  // One row and one intercept for two classes (classes[1] positive), else one per class.
  Matrix coef;
  std::vector<double> intercept;
  std::size_t n_features = 0;

  // rows × machines.
  std::expected<Matrix, MlError> decision_function(MatrixView x) const;
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

struct LinearSvrModel {
  std::vector<double> coef;
  double intercept = 0.0;
  std::size_t n_features = 0;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

std::expected<LinearSvcModel, MlError> fit(const LinearSVC& config, MatrixView x, VectorView y);
std::expected<LinearSvrModel, MlError> fit(const LinearSVR& config, MatrixView x, VectorView y);

}  // namespace rudivir::ml
