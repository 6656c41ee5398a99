// K-means: Lloyd's algorithm from k-means++ seeds (one candidate per centre),
// restarted n_init times from independently seeded starts; the start with the
// smallest inertia wins. Mini-batch k-means shares the fitted model and predict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct FittedKMeans {
  Matrix cluster_centers;             // n_clusters x n_features; row i is cluster i
  std::vector<std::uint64_t> labels;  // one per training row
  double inertia = 0.0;
  std::uint64_t n_iter = 0;

  // Nearest centre of every row (ties to the lower index). A width other than the
  // centres' is refused: "expected {} features" / "got {} features".
  std::expected<std::vector<std::uint64_t>, MlError> predict(MatrixView x) const;
};

struct KMeans {
  std::optional<std::uint64_t> random_state;
  std::uint64_t n_clusters = 8;
  std::uint64_t max_iter = 300;
  double tol = 0.0001;  // on the squared Frobenius shift of the centres
  std::uint64_t n_init = 10;

  // Validates n_clusters only; the starts run on the pool and the winner depends
  // only on the seeds.
  std::expected<FittedKMeans, MlError> fit(MatrixView x) const;
};

// The n_clusters refusal shared by the centroid fits: "must be in [1, {n}], got {k}".
MlError n_clusters_out_of_range(std::size_t n_rows, std::uint64_t n_clusters);

}  // namespace rudivir::ml
