// Truncated SVD (latent semantic analysis): the leading right singular vectors of
// the uncentred data by the randomized SVD, signs aligned so that each left
// vector's largest-magnitude entry is positive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct FittedTruncatedSVD {
  Matrix components;                             // k×d
  std::vector<double> explained_variance;        // s_i² / max(n − 1, 1)
  std::vector<double> explained_variance_ratio;  // over the uncentred total, 0 when it is 0
  std::vector<double> singular_values;
  std::size_t n_features = 0;

  // X·componentsᵀ, without centring.
  std::expected<Matrix, MlError> transform(MatrixView x) const;

  friend bool operator==(const FittedTruncatedSVD&, const FittedTruncatedSVD&) = default;
};

struct TruncatedSVD {
  std::optional<std::uint64_t> random_state;
  std::uint64_t n_components = 2;
  std::uint64_t n_iter = 5;
  std::uint64_t n_oversamples = 10;

  std::expected<FittedTruncatedSVD, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
