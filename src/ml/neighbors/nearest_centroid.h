// NearestCentroid: each class summarised by the mean of its training rows,
// optionally pulled toward the overall mean by soft thresholding; a query row
// takes the label of the nearest centroid (Euclidean), the smaller label on a
// tie. Labels within 1e-10 of a class value count for that class.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct FittedNearestCentroid {
  std::vector<double> classes;  // ascending
  Matrix centroids;             // row c belongs to classes[c]

  // Refuses a width other than the centroids'; a row at NaN distance from every
  // centroid is labelled 0.0.
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  // The share of predictions within 1e-10 of y over the length of y.
  std::expected<double, MlError> score(MatrixView x, VectorView y) const;
};

struct NearestCentroid {
  std::optional<double> shrink_threshold;

  // Refuses NaN labels, as it refuses NaN in x.
  std::expected<FittedNearestCentroid, MlError> fit(MatrixView x, VectorView y) const;
};

}  // namespace rudivir::ml
