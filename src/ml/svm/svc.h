// The kernel classifiers. SVC solves one SMO machine for two classes and one per
// class pair (i < j, in class order) beyond, voting with ties to the lower
// class; NuSVC is binary only and reaches the solver as a C-SVC with
// C = 1/(nu·m), m the smaller class count.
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

struct SVC {
  std::optional<double> gamma;  // unset: 1 / n_features
  double C = 1.0;
  double coef0 = 0.0;
  double tol = 1e-3;
  std::uint64_t max_iter = 10000;
  std::int64_t degree = 3;
  Kernel kernel = Kernel::Rbf;
};

struct NuSVC {
  std::optional<double> gamma;
  double nu = 0.5;
  double coef0 = 0.0;
  double tol = 1e-3;
  std::uint64_t max_iter = 10000;
  std::int64_t degree = 3;
  Kernel kernel = Kernel::Rbf;
};

// One machine of a multi-class SVC: classes[a] (target -1) against classes[b]
// (target +1), its support vectors as positions in the model's support list.
struct SvcPairMachine {
  std::size_t a = 0;
  std::size_t b = 0;
  std::vector<std::size_t> support;
  std::vector<double> dual_coef;
  double intercept = 0.0;
};

struct KernelSvmModel {
  // Training indices, ascending (for several classes: of any pair machine).
  std::vector<std::size_t> support;
  std::vector<double> classes;
  std::vector<std::size_t> n_support;
  Matrix support_vectors;
  // alpha_i·t_i of the two-class machine (empty with several classes).
  std::vector<double> dual_coef;
  double intercept = 0.0;
  std::size_t n_features = 0;
  KernelSettings kernel;
  // With three or more classes, one per pair in the order (0,1), (0,2), ..., (1,2), ...
  std::vector<SvcPairMachine> pairs;
  // support_vectors feature by feature, what predictions read; fit fills it (a
  // model assembled by hand may leave it empty: it is then rebuilt per call).
  SampleColumns support_columns;

  // Two classes: one value per row (>= 0 votes for classes[1]). Several classes:
  // Unsupported; see pair_decision_function.
  std::expected<std::vector<double>, MlError> decision_function(MatrixView x) const;
  // rows × machines, the machines in pair order (one column for two classes).
  std::expected<Matrix, MlError> pair_decision_function(MatrixView x) const;
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

std::expected<KernelSvmModel, MlError> fit(const SVC& config, MatrixView x, VectorView y);
std::expected<KernelSvmModel, MlError> fit(const NuSVC& config, MatrixView x, VectorView y);

}  // namespace rudivir::ml
