// Mini-batch k-means: k-means++ seeds, then per-centre learning-rate updates
// (η = 1 / count) from batches drawn with replacement; the starts run side by
// side and the smallest final inertia wins (the first in run order on a tie).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "ml/cluster/kmeans.h"
#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct MiniBatchKMeans {
  std::optional<std::uint64_t> random_state;
  std::uint64_t n_clusters = 8;
  std::uint64_t batch_size = 100;
  std::uint64_t max_iter = 100;
  double tol = 0.0001;
  std::uint64_t n_init = 3;

  // Labels and inertia belong to the final centres.
  std::expected<FittedKMeans, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
