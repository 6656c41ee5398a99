// Smo::solve: the dual solver of SVC, NuSVC (as a C-SVC with a derived C) and
// SVR. The classification branch is sequential minimal optimisation on the
// maximal violating pair with a maintained gradient; the regression branch sweeps
// the samples one coordinate at a time for the epsilon-insensitive loss. The
// inputs are not checked here: callers validate C, epsilon and the data.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"
#include "ml/svm/kernel.h"

namespace rudivir::ml {

struct SmoParams {
  double c = 1.0;
  double tol = 1e-3;
  std::uint64_t max_iter = 10000;
  double epsilon = 0.0;
  bool regression = false;
};

struct SmoSolution {
  // alpha (classification) or alpha - alpha_star (regression).
  std::vector<double> coefficients;
  double intercept = 0.0;
  std::uint64_t iterations = 0;
};

struct Smo {
  // Classification targets are +1 and -1. The only error is ConvergenceFailed.
  static std::expected<SmoSolution, MlError> solve(const SmoParams& params, const Matrix& x,
                                                   std::span<const double> y, const KernelFn& kernel);
  static std::expected<SmoSolution, MlError> solve(const SmoParams& params, MatrixView x, VectorView y,
                                                   const KernelFn& kernel);
};

// "{what} did not converge in {count} iterations (tol={tol:.2e})".
MlError not_converged(const char* what, std::uint64_t count, double tol);

}  // namespace rudivir::ml
