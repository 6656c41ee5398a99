#include "ml/cluster/dbscan.h"

#include <cstddef>

#include "ml/cluster/internal/pairwise.h"
#include "ml/core/checks.h"

namespace rudivir::ml {

std::expected<FittedDBSCAN, MlError> DBSCAN::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(ok.error());
  if (!(eps > 0.0)) return std::unexpected(MlError::invalid_parameter("eps", "must be > 0"));
  if (min_samples == 0) return std::unexpected(MlError::invalid_parameter("min_samples", "must be >= 1"));
  auto data = cluster_internal::contiguous_copy(x);
  if (!data) return std::unexpected(data.error());
  const std::size_t n = data->rows;
  // Only the counts are kept for every row; a core row's neighbours are listed
  // again when its cluster reaches it, so memory stays linear in n.
  const std::vector<std::size_t> counts = cluster_internal::neighbour_counts(*data, eps);
  std::vector<char> core(n, 0);
  FittedDBSCAN out;
  for (std::size_t i = 0; i < n; ++i) {
    if (counts[i] >= min_samples) {
      core[i] = 1;
      out.core_sample_indices.push_back(i);
    }
  }
  out.labels.assign(n, -1);
  std::int64_t cluster = 0;
  std::vector<std::size_t> queue;
  for (std::size_t r = 0; r < n; ++r) {
    if (!core[r] || out.labels[r] != -1) continue;
    out.labels[r] = cluster;
    queue.assign(1, r);
    for (std::size_t head = 0; head < queue.size(); ++head) {
      for (std::size_t j : cluster_internal::neighbours_within(*data, queue[head], eps)) {
        if (out.labels[j] != -1) continue;
        out.labels[j] = cluster;
        if (core[j]) queue.push_back(j);
      }
    }
    ++cluster;
  }
  out.n_clusters = static_cast<std::uint64_t>(cluster);
  return out;
}

}  // namespace rudivir::ml
