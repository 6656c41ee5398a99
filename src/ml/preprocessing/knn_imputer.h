// KNNImputer: keeps the training matrix and fills each missing entry of a row from
// the nearest training rows, by a Euclidean distance over the coordinates both
// rows observe (scaled up by features / shared coordinates). Neighbours are chosen
// once per row; those lacking the feature are skipped as donors.
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

namespace preprocessing_internal {
struct KnnLayout;
}

struct KNNImputerModel {
  Matrix train;
  std::size_t n_neighbors = 5;
  double missing_values = std::numeric_limits<double>::quiet_NaN();
  std::size_t n_features_in = 0;
  bool distance_weighting = false;
  // The training matrix column by column, missing entries as 0.0, beside a mask
  // of the observed ones: what the distance loop reads. Built by the first
  // transform and kept (copies of the model share it), so fit only copies; a
  // model assembled without one builds it per transform.
  std::shared_ptr<preprocessing_internal::KnnLayout> layout;

  // An entry without a candidate or donor stays missing. Rows run on the pool;
  // each depends only on itself and the training copy.
  std::expected<Matrix, MlError> transform(MatrixView x) const;
};

struct KNNImputer {
  std::size_t n_neighbors = 5;
  double missing_values = std::numeric_limits<double>::quiet_NaN();
  bool distance_weighting = false;

  // n_neighbors must be >= 1 and at most the training rows.
  std::expected<KNNImputerModel, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
