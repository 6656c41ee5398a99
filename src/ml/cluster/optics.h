// OPTICS: a density-reachability ordering of the rows, its reachability plot, and a
// cut of the plot by the ξ steepness rule (twice the median reachability when the
// rule finds nothing).
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct FittedOPTICS {
  std::vector<std::uint64_t> ordering;
  std::vector<double> reachability;    // in processing order; +inf where unreached
  std::vector<double> core_distances;  // by row; +inf when undefined
  std::vector<std::int64_t> labels;    // by row; -1 noise
  std::uint64_t n_clusters = 0;
};

struct OPTICS {
  std::uint64_t min_samples = 5;  // the row itself counted; 1 gives core distance 0
  double max_eps = std::numeric_limits<double>::infinity();
  double xi = 0.05;

  std::expected<FittedOPTICS, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
