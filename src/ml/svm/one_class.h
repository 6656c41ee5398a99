// The one-class SVM: coefficients 0 <= alpha_i <= 1/(nu·n) summing to 1 that
// minimise ½·αᵀKα, found by a pairwise solver of its own, and the offset rho.
// New rows are +1 inside the learned support and -1 outside.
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

// The NuSVC record layout.
struct OneClassSVM {
  std::optional<double> gamma;  // unset: 1 / max(n_features, 1)
  double nu = 0.5;
  double coef0 = 0.0;
  double tol = 1e-3;
  std::uint64_t max_iter = 10000;
  std::int64_t degree = 3;
  Kernel kernel = Kernel::Rbf;
};

struct OneClassSvmModel {
  std::vector<std::size_t> support;
  Matrix support_vectors;
  std::vector<double> dual_coef;
  double rho = 0.0;
  std::size_t n_features = 0;
  KernelSettings kernel;
  // support_vectors feature by feature, what predictions read; fit fills it (a
  // model assembled by hand may leave it empty: it is then rebuilt per call).
  SampleColumns support_columns;

  // Σ_j dual_coef_j·K(sv_j, x) - rho.
  std::expected<std::vector<double>, MlError> decision_function(MatrixView x) const;
  // +1 where the decision value is >= 0, else -1.
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

// Only x is read.
std::expected<OneClassSvmModel, MlError> fit(const OneClassSVM& config, MatrixView x);

}  // namespace rudivir::ml
