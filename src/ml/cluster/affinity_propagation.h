// Affinity propagation: responsibility and availability messages over negative
// squared Euclidean similarities; samples join their most similar exemplar.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct FittedAffinityPropagation {
  std::vector<std::uint64_t> exemplar_indices;  // ascending
  std::vector<std::int64_t> labels;             // -1 for every sample without exemplars
  Matrix centres;
  std::uint64_t k = 0;
  std::uint64_t n_iter = 0;

  // Nearest centre; -1 for every row without exemplars. Refuses another width.
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

struct AffinityPropagation {
  double damping = 0.5;
  std::uint64_t max_iter = 200;
  std::uint64_t convergence_iter = 15;
  std::optional<double> preference;  // absent: median off-diagonal similarity

  std::expected<FittedAffinityPropagation, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
