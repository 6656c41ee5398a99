// Incremental PCA: a running state (means, population variances, the kept axes
// with their singular values, the rows seen) that folds in one batch at a time.
// A later batch decomposes the stack of the old axes scaled by their singular
// values, the batch centred on its own mean and one row √(s·n/N)·(μ_old − b̄)
// for the shift of the mean, so the singular values stay on the scale of the
// centred data seen so far and explained variance is σ² / (N − 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct FittedIncrementalPCA {
  Matrix components;                       // z×d, z <= n_components
  std::vector<double> explained_variance;  // n_components entries, zeros beyond z
  std::vector<double> mean;                // d
  std::vector<double> var;                 // d, divisor: rows seen
  std::vector<double> singular_values;     // z
  std::uint64_t n_samples_seen = 0;
  std::size_t n_features = 0;
  std::uint64_t n_components = 2;
  bool whiten = false;

  // Folds one batch in. On any failure the state is left exactly as it was; an
  // empty batch changes nothing.
  std::expected<void, MlError> partial_fit(MatrixView batch);
  // (X − mean)·componentsᵀ, each column scaled by 1/√variance when whitening
  // (0 for a variance of 1e-15 or less).
  std::expected<Matrix, MlError> transform(MatrixView x) const;

  friend bool operator==(const FittedIncrementalPCA&, const FittedIncrementalPCA&) = default;
};

struct IncrementalPCA {
  std::optional<std::uint64_t> batch_size;  // none: all rows in one batch
  std::uint64_t n_components = 2;
  bool whiten = false;

  // A fresh state fed consecutive batches of batch_size rows in row order.
  std::expected<FittedIncrementalPCA, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
