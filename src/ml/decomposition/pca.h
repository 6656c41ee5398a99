// PCA: the principal axes of the column-centred data, by the thin SVD (`Full`) or
// the randomized one (`Randomized`); `Auto` picks the randomized solver when
// min(n, d) >= 51 and k < ⌊min(n, d) / 2⌋. No sign convention is applied. The
// full solver with k > min(n, d) keeps min(n, d) axes, as the randomized one does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

enum class SvdSolver : std::uint8_t { Full, Randomized, Auto };

struct FittedPCA {
  Matrix components;  // k×d, row i is axis i, strongest first
  std::vector<double> explained_variance;        // s_i² / (n − 1)
  std::vector<double> explained_variance_ratio;  // over max(total variance, 1e-300)
  std::vector<double> mean;                      // d column means
  std::size_t n_features = 0;

  // (X − mean)·componentsᵀ; another width than n_features: DimensionMismatch.
  std::expected<Matrix, MlError> transform(MatrixView x) const;
  // Z·components + mean; Z needs one column per axis, else DimensionMismatch
  // "{axes} features" / "{columns} features".
  std::expected<Matrix, MlError> inverse_transform(MatrixView z) const;

  friend bool operator==(const FittedPCA&, const FittedPCA&) = default;
};

struct PCA {
  std::optional<std::uint64_t> random_state;
  std::uint64_t n_components = 2;
  std::uint64_t n_oversamples = 10;
  std::uint64_t n_iter = 2;
  SvdSolver svd_solver = SvdSolver::Auto;

  // Whether a fit on an n×d matrix takes the randomized branch.
  bool uses_randomized(std::size_t n, std::size_t d) const;
  std::expected<FittedPCA, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
