// HDBSCAN: mutual-reachability spanning tree, single-linkage hierarchy, condensing
// by min_cluster_size and excess-of-mass selection; when nothing is selected, the
// spanning tree is cut at its largest weight gap.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct FittedHDBSCAN {
  std::vector<std::int64_t> labels;  // -1 noise
  std::vector<double> probabilities;  // 1.0 labelled, 0.0 noise
  std::uint64_t n_clusters = 0;
};

struct HDBSCAN {
  std::optional<std::uint64_t> min_samples;  // absent: min_cluster_size
  std::uint64_t min_cluster_size = 5;
  double cluster_selection_epsilon = 0.0;

  std::expected<FittedHDBSCAN, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
