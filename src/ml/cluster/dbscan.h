// DBSCAN: rows with at least min_samples rows within eps (themselves included) are
// core rows; clusters grow from core rows in index order; the rest is noise (-1).
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct FittedDBSCAN {
  std::vector<std::uint64_t> core_sample_indices;  // increasing
  std::vector<std::int64_t> labels;                // clusters in discovery order, -1 noise
  std::uint64_t n_clusters = 0;
};

struct DBSCAN {
  double eps = 0.5;  // Euclidean, not squared
  std::uint64_t min_samples = 5;

  std::expected<FittedDBSCAN, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
