// The Bernoulli restricted Boltzmann machine: binary visible and hidden units,
// trained by one-step contrastive divergence on shuffled mini-batches; transform
// gives the hidden units' activation probabilities.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct FittedBernoulliRBM {
  Matrix components;                 // n_components x n_features
  std::vector<double> hidden_bias;   // n_components
  std::vector<double> visible_bias;  // n_features
  std::uint64_t n_iter = 0;
  std::size_t n_features = 0;
  std::size_t n_components = 0;
  // components transposed (n_features × n_components), set by fit for transform;
  // a machine built by hand may leave it empty (transform then builds its own).
  // Whoever changes components after fit clears it.
  std::vector<double> components_by_feature;

  // sigm(X·Wᵀ + hidden_bias); another width: DimensionMismatch "{} features".
  std::expected<Matrix, MlError> transform(MatrixView x) const;
  // The same values written into `out`, x.rows × n_components row-major, which
  // may be uninitialised: each row is first written by the thread computing it.
  // Nothing is written when x has the wrong width.
  std::expected<void, MlError> transform_into(MatrixView x, double* out) const;
  std::size_t output_columns() const { return n_components; }
};

struct BernoulliRBM {
  std::optional<std::uint64_t> random_state;
  std::uint64_t n_components = 256;
  double learning_rate = 0.1;
  std::uint64_t batch_size = 10;
  std::uint64_t n_iter = 10;

  // check_finite, then n_components and batch_size ("must be >= 1"), then a NaN
  // learning_rate ("must not be NaN"). X with no rows gives the initial weights.
  std::expected<FittedBernoulliRBM, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
