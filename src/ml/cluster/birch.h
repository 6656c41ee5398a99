// BIRCH with a single level of leaves: samples are absorbed into clustering
// features (count, linear sum, squared sum) of bounded radius, leaves split when
// they overflow, and an optional global step merges the closest subclusters.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct FittedBirch {
  std::vector<std::uint64_t> labels;
  Matrix centres;
  std::uint64_t k = 0;

  // Nearest centre; -1 for every row when there is no centre. Refuses another width.
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

struct Birch {
  double threshold = 0.5;
  std::uint64_t branching_factor = 50;
  std::optional<std::uint64_t> n_clusters;

  std::expected<FittedBirch, MlError> fit(MatrixView x) const;
};

// The nearest-centre rule the fitted centroid models share: squared distances, the
// first strictly smallest below the largest finite double; -1 without centres;
// another width is refused with "expected {} features" / "got {} features".
std::expected<std::vector<double>, MlError> predict_nearest_centre(const Matrix& centres, std::size_t n_features,
                                                                   MatrixView x);

}  // namespace rudivir::ml
