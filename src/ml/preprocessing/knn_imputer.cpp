#include "ml/preprocessing/knn_imputer.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/preprocessing/internal/columns.h"
#include "ml/preprocessing/internal/missing.h"

namespace rudivir::ml {

namespace {

using preprocessing_internal::MissingTest;

struct Candidate {
  double distance;
  std::size_t row;
};

// Distance order, training order among equals: the first k of a stable sort.
bool nearer(const Candidate& a, const Candidate& b) {
  return a.distance < b.distance || (a.distance == b.distance && a.row < b.row);
}

// Rows of queries per pool task.
constexpr std::size_t kQueryGrain = 16;

}  // namespace

std::expected<KNNImputerModel, MlError> KNNImputer::fit(MatrixView x) const {
  if (n_neighbors == 0) return std::unexpected(MlError::invalid_parameter("n_neighbors", "must be >= 1"));
  if (x.rows < n_neighbors) {
    return std::unexpected(MlError::invalid_parameter(
        "n_neighbors", "must be <= n_samples (" + std::to_string(x.rows) + "), got " + std::to_string(n_neighbors)));
  }
  return KNNImputerModel{Matrix::copy_of(x), n_neighbors, missing_values, x.cols, distance_weighting};
}

std::expected<Matrix, MlError> KNNImputerModel::transform(MatrixView x) const {
  if (auto ok = preprocessing_internal::check_features(n_features_in, x.cols); !ok)
    return std::unexpected(ok.error());
  Matrix out = Matrix::copy_of(x);
  const std::size_t d = x.cols;
  const std::size_t m = train.rows;
  const MissingTest missing(missing_values);
  const double features = static_cast<double>(d);
  parallel::for_each_chunk(x.rows, kQueryGrain, [&](std::size_t begin, std::size_t end) {
    std::vector<Candidate> candidates;
    std::vector<double> query(d);
    for (std::size_t i = begin; i < end; ++i) {
      // The input row, never the entries filled in this call.
      const double* row = out.data.data() + i * d;
      bool any_missing = false;
      for (std::size_t j = 0; j < d; ++j) any_missing = any_missing || missing(row[j]);
      if (!any_missing) continue;
      std::copy(row, row + d, query.begin());
      candidates.clear();
      for (std::size_t t = 0; t < m; ++t) {
        const double* other = train.data.data() + t * d;
        double sum = 0.0;
        std::size_t shared = 0;
        for (std::size_t j = 0; j < d; ++j) {
          if (missing(query[j]) || missing(other[j])) continue;
          const double diff = query[j] - other[j];
          sum += diff * diff;
          ++shared;
        }
        if (shared == 0) continue;
        const double distance = std::sqrt(sum * (features / static_cast<double>(shared)));
        if (!std::isfinite(distance)) continue;
        candidates.push_back({distance, t});
      }
      const std::size_t k = std::min(n_neighbors, candidates.size());
      std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(k), candidates.end(),
                        nearer);
      double* target = out.data.data() + i * d;
      for (std::size_t f = 0; f < d; ++f) {
        if (!missing(query[f])) continue;
        double weighted = 0.0;
        double weights = 0.0;
        bool donor = false;
        for (std::size_t c = 0; c < k; ++c) {
          const double value = train(candidates[c].row, f);
          if (missing(value)) continue;
          const double w =
              distance_weighting ? (candidates[c].distance == 0.0 ? 1e15 : 1.0 / candidates[c].distance) : 1.0;
          weighted += w * value;
          weights += w;
          donor = true;
        }
        if (donor) target[f] = weighted / weights;
      }
    }
  });
  return out;
}

}  // namespace rudivir::ml
