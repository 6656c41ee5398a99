// Explicit feature maps whose inner products approximate a kernel: random Fourier
// features of the RBF kernel (RBFSampler) and the Nystroem map on a random subset
// of the training rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct FittedRBFSampler {
  Matrix random_weights;              // n_components×p, √(2γ)·N(0, 1)
  std::vector<double> random_offset;  // n_components, in [0, 2π)
  std::size_t n_features = 0;
  std::uint64_t n_components = 0;

  // √(2 / n_components)·cos(X·Wᵀ + b).
  std::expected<Matrix, MlError> transform(MatrixView x) const;
  // The same features written into `out`, x.rows × output_columns() row-major,
  // which may be uninitialised: the rows are first written by the threads that
  // compute them. Nothing is written when x has the wrong width.
  std::expected<void, MlError> transform_into(MatrixView x, double* out) const;
  std::size_t output_columns() const { return random_weights.rows; }

  friend bool operator==(const FittedRBFSampler&, const FittedRBFSampler&) = default;
};

struct RBFSampler {
  double gamma = 1.0;
  std::uint64_t n_components = 100;
  std::optional<std::uint64_t> random_state;

  // Only the width of X matters (it may have no rows). W is drawn row by row
  // before the offsets.
  std::expected<FittedRBFSampler, MlError> fit(MatrixView x) const;
};

enum class NystroemKernel : std::uint8_t { Rbf, Linear, Poly };

struct FittedNystroem {
  NystroemKernel kernel = NystroemKernel::Rbf;
  std::uint32_t degree = 3;
  double gamma = 0.0;  // resolved
  double coef0 = 1.0;
  Matrix components;     // m×d landmark rows
  Matrix normalization;  // m×m, U·diag(1/√s) (0 for s <= 1e-12)
  std::size_t n_features = 0;
  std::size_t n_components = 0;  // m

  // K(X, landmarks)·normalization, n×m.
  std::expected<Matrix, MlError> transform(MatrixView x) const;

  friend bool operator==(const FittedNystroem&, const FittedNystroem&) = default;
};

struct Nystroem {
  std::uint64_t n_components = 100;
  std::optional<double> gamma;  // none: 1 / max(n_features, 1)
  NystroemKernel kernel = NystroemKernel::Rbf;
  std::uint32_t degree = 3;
  double coef0 = 1.0;
  std::optional<std::uint64_t> random_state;

  // Landmarks: the first min(n, n_components) rows of a shuffled row order.
  std::expected<FittedNystroem, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
