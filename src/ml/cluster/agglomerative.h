// Agglomerative clustering with Ward's criterion: the two closest clusters merge
// (Lance-Williams updates) until n_clusters remain.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct WardMerge {
  std::uint64_t first;  // cluster identifiers; merge k creates n + k
  std::uint64_t second;
  double distance;
  std::uint64_t size;
  friend bool operator==(const WardMerge&, const WardMerge&) = default;
};

struct FittedAgglomerativeClustering {
  std::vector<WardMerge> merges;
  std::vector<std::uint64_t> labels;
  std::uint64_t n_clusters = 0;
  std::uint64_t n_samples = 0;
};

struct AgglomerativeClustering {
  std::uint64_t n_clusters = 2;

  std::expected<FittedAgglomerativeClustering, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
