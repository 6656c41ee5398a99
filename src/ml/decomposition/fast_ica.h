// FastICA: centre, whiten through the thin SVD of the centred data (scaled so
// the whitened columns have variance 1 with divisor n − 1), start from a Gaussian
// unmixing matrix and run the parallel (symmetric) or deflation fixed-point
// iteration with the logcosh, exp or cube contrast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

enum class IcaAlgorithm : std::uint8_t { Parallel, Deflation };
enum class IcaFunction : std::uint8_t { Logcosh, Exp, Cube };

// (W·Wᵀ)^(-1/2)·W from the SVD of the r×r matrix W·Wᵀ; directions whose singular
// value is at most 1e-15 get the weight 0.
std::expected<Matrix, MlError> sym_decorrelation(MatrixView w);

struct FittedFastICA {
  Matrix components;  // n_c×d: W·K with whitening, W without
  Matrix mixing;      // d×n_c, pinv(components)
  std::vector<double> mean;
  std::optional<Matrix> whitening;  // K, k×d
  std::uint64_t n_iter = 0;
  std::size_t n_features_in = 0;

  // (X − mean)·componentsᵀ; no finiteness check.
  std::expected<Matrix, MlError> transform(MatrixView x) const;

  friend bool operator==(const FittedFastICA&, const FittedFastICA&) = default;
};

struct FastICA {
  std::optional<std::uint64_t> n_components;  // unset: the width of X
  std::uint64_t max_iter = 200;
  double tol = 1e-4;
  std::optional<std::uint64_t> random_state;
  IcaAlgorithm algorithm = IcaAlgorithm::Parallel;
  bool whiten = true;
  IcaFunction fun = IcaFunction::Logcosh;

  std::expected<FittedFastICA, MlError> fit(MatrixView x) const;
};

struct IcaResult {
  Matrix w;
  std::uint64_t n_iter = 0;
};

// The parallel iteration from an already decorrelated W (n_c×k) on X1 (n×k).
std::expected<IcaResult, MlError> ica_parallel(MatrixView x1, Matrix w, double n, const FastICA& config);
// The deflation iteration from W0 as drawn; never fails.
IcaResult ica_deflation(MatrixView x1, const Matrix& w0, const FastICA& config);

}  // namespace rudivir::ml
