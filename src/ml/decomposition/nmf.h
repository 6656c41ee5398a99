// Non-negative matrix factorisation X ≈ W·H by the multiplicative updates of the
// squared Frobenius loss, from a scaled uniform random start or from NNDSVD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

enum class NmfInit : std::uint8_t { Random, Nndsvd };

struct FittedNMF {
  Matrix components;  // H, k×m
  double reconstruction_err = 0.0;  // ‖X − W·H‖_F after the last iteration; +inf when none ran
  std::uint64_t n_iter = 0;
  std::size_t n_features = 0;
  std::uint64_t n_components = 0;
  Matrix w;  // n×k

  // W for new rows with H fixed: a flat start and 100 multiplicative updates.
  std::expected<Matrix, MlError> transform(MatrixView x) const;
};

struct NMF {
  std::optional<std::uint64_t> random_state;
  std::uint64_t n_components = 2;
  std::uint64_t max_iter = 200;
  double tol = 1e-4;  // on the relative change of the error; not validated
  NmfInit init = NmfInit::Random;

  std::expected<FittedNMF, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
