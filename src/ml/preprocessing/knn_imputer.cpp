#include "ml/preprocessing/knn_imputer.h"

#include <algorithm>
#include <cmath>
#include <mutex>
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

// The training matrix column by column, missing entries set to 0 beside a 0/1
// mask of the observed ones: the distance loop then runs over contiguous training
// rows and tests no values. A skipped coordinate adds +0.0 to a sum that starts
// at +0.0, and each row's sum still runs over the columns in order: the sums
// equal those over the shared coordinates alone. The mask takes a byte per
// entry, so fit touches little fresh memory beside its copy.
struct MaskedColumns {
  std::vector<double> values;
  std::vector<unsigned char> observed;
};

MaskedColumns masked_columns(MatrixView x, const MissingTest& missing) {
  const std::size_t m = x.rows;
  const std::size_t d = x.cols;
  MaskedColumns out{std::vector<double>(d * m), std::vector<unsigned char>(d * m)};
  // Blocks of rows, small enough that a block read column by column stays in
  // cache; each block writes its own stretch of every column.
  constexpr std::size_t kRows = 256;
  parallel::for_each_chunk(m, kRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = 0; j < d; ++j) {
      double* values = out.values.data() + j * m;
      unsigned char* seen = out.observed.data() + j * m;
      for (std::size_t t = begin; t < end; ++t) {
        const double v = x(t, j);
        const bool present = !missing(v);
        seen[t] = present ? 1 : 0;
        values[t] = present ? v : 0.0;
      }
    }
  });
  return out;
}

// Rows of queries per pool task.
constexpr std::size_t kQueryGrain = 16;

}  // namespace

namespace preprocessing_internal {

struct KnnLayout {
  std::once_flag built;
  MaskedColumns columns;
};

}  // namespace preprocessing_internal

std::expected<KNNImputerModel, MlError> KNNImputer::fit(MatrixView x) const {
  if (n_neighbors == 0) return std::unexpected(MlError::invalid_parameter("n_neighbors", "must be >= 1"));
  if (x.rows < n_neighbors) {
    return std::unexpected(MlError::invalid_parameter(
        "n_neighbors", "must be <= n_samples (" + std::to_string(x.rows) + "), got " + std::to_string(n_neighbors)));
  }
  return KNNImputerModel{Matrix::copy_of(x), n_neighbors, missing_values, x.cols, distance_weighting,
                         std::make_shared<preprocessing_internal::KnnLayout>()};
}

std::expected<Matrix, MlError> KNNImputerModel::transform(MatrixView x) const {
  if (auto ok = preprocessing_internal::check_features(n_features_in, x.cols); !ok)
    return std::unexpected(ok.error());
  Matrix out = Matrix::copy_of(x);
  const std::size_t d = x.cols;
  const std::size_t m = train.rows;
  const MissingTest missing(missing_values);
  const double features = static_cast<double>(d);
  MaskedColumns local;
  const MaskedColumns* masked = &local;
  if (layout) {
    std::call_once(layout->built, [&] { layout->columns = masked_columns(train.view(), missing); });
    masked = &layout->columns;
  } else {
    local = masked_columns(train.view(), missing);
  }
  const std::vector<double>& zeroed = masked->values;
  const std::vector<unsigned char>& seen_mask = masked->observed;
  parallel::for_each_chunk(x.rows, kQueryGrain, [&](std::size_t begin, std::size_t end) {
    std::vector<Candidate> candidates;
    std::vector<double> sums(m);
    std::vector<double> shared(m);
    std::vector<unsigned char> query_observed(d);
    for (std::size_t i = begin; i < end; ++i) {
      // The input row, never the entries filled in this call.
      const double* row = out.data.data() + i * d;
      bool any_missing = false;
      for (std::size_t j = 0; j < d; ++j) {
        query_observed[j] = missing(row[j]) ? 0 : 1;
        any_missing = any_missing || !query_observed[j];
      }
      if (!any_missing) continue;
      std::fill(sums.begin(), sums.end(), 0.0);
      std::fill(shared.begin(), shared.end(), 0.0);
      for (std::size_t j = 0; j < d; ++j) {
        if (!query_observed[j]) continue;
        const double q = row[j];
        const double* column = zeroed.data() + j * m;
        const unsigned char* seen = seen_mask.data() + j * m;
        if (std::abs(q) <= 1e150) {
          // Wherever the mask is 0 the entry is 0.0, so diff is q and diff^2 is
          // finite: scaling by the mask gives exactly diff^2 or +0.0, and the loop
          // vectorises. Larger or non-finite q take the selecting loop.
          for (std::size_t t = 0; t < m; ++t) {
            const double diff = q - column[t];
            const double s = seen[t];
            sums[t] += diff * diff * s;
            shared[t] += s;
          }
        } else {
          for (std::size_t t = 0; t < m; ++t) {
            const double diff = q - column[t];
            sums[t] += seen[t] != 0 ? diff * diff : 0.0;
            shared[t] += seen[t];
          }
        }
      }
      candidates.clear();
      for (std::size_t t = 0; t < m; ++t) {
        if (shared[t] == 0.0) continue;
        const double distance = std::sqrt(sums[t] * (features / shared[t]));
        if (std::isfinite(distance)) candidates.push_back({distance, t});
      }
      const std::size_t k = std::min(n_neighbors, candidates.size());
      std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(k), candidates.end(),
                        nearer);
      double* target = out.data.data() + i * d;
      for (std::size_t f = 0; f < d; ++f) {
        if (query_observed[f]) continue;
        double weighted = 0.0;
        double weights = 0.0;
        bool donor = false;
        for (std::size_t c = 0; c < k; ++c) {
          if (seen_mask[f * m + candidates[c].row] == 0) continue;
          const std::size_t at = candidates[c].row * d + f;
          const double w =
              distance_weighting ? (candidates[c].distance == 0.0 ? 1e15 : 1.0 / candidates[c].distance) : 1.0;
          weighted += w * train.data[at];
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
