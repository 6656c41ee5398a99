// Mean shift with a flat kernel: every sample's seed moves to the mean of the
// samples within the bandwidth until it settles; modes closer than half the
// bandwidth merge into one cluster.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct FittedMeanShift {
  std::vector<std::uint64_t> labels;
  Matrix centres;
  std::uint64_t k = 0;
  double bandwidth = 0.0;
  std::uint64_t n_iter = 0;

  // Nearest centre; refuses another width.
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

struct MeanShift {
  std::optional<double> bandwidth;  // absent: estimated from nearest-neighbour distances
  std::uint64_t max_iter = 300;
  double tolerance = 0.00001;

  std::expected<FittedMeanShift, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
