// The kernel regressors: SVR through the regression sweeps of Smo::solve, NuSVR
// through sweeps of its own (a tube of width zero, started from nu·C/2) with its
// own intercept rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"
#include "ml/svm/kernel.h"

namespace rudivir::ml {

struct SVR {
  std::optional<double> gamma;
  double C = 1.0;
  double epsilon = 0.1;
  double coef0 = 0.0;
  double tol = 1e-3;
  std::uint64_t max_iter = 10000;
  std::int64_t degree = 3;
  Kernel kernel = Kernel::Rbf;
};

struct NuSVR {
  std::optional<double> gamma;
  double nu = 0.5;
  double C = 1.0;
  double coef0 = 0.0;
  double tol = 1e-3;
  std::uint64_t max_iter = 10000;
  std::int64_t degree = 3;
  Kernel kernel = Kernel::Rbf;
};

struct SvrModel {
  std::vector<std::size_t> support;
  Matrix support_vectors;
  std::vector<double> dual_coef;  // alpha - alpha_star
  double intercept = 0.0;
  std::size_t n_features = 0;
  KernelSettings kernel;
  // support_vectors feature by feature, what predictions read; fit fills it (a
  // model assembled by hand may leave it empty: it is then rebuilt per call).
  SampleColumns support_columns;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

std::expected<SvrModel, MlError> fit(const SVR& config, MatrixView x, VectorView y);
std::expected<SvrModel, MlError> fit(const NuSVR& config, MatrixView x, VectorView y);

}  // namespace rudivir::ml
