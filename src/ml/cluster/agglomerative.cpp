#include "ml/cluster/agglomerative.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ml/cluster/internal/distance.h"
#include "ml/cluster/internal/pairwise.h"
#include "ml/cluster/kmeans.h"
#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/uninitialized_allocator.h"
#include "ml/neighbors/distance_scan.h"

namespace rudivir::ml {

// The distance matrix is kept by slot (n x n, allocated once): a merged cluster
// takes the slot of its first part, so the values and the scan order are those of
// a matrix indexed by identifier. It is kept symmetric, so every read is a row's.
std::expected<FittedAgglomerativeClustering, MlError> AgglomerativeClustering::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(ok.error());
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  if (n_clusters == 0 || n_clusters > n) return std::unexpected(n_clusters_out_of_range(n, n_clusters));
  cluster_internal::check_square_matrices(n, 1);
  // Every row of distances in full (both halves), written by the task that owns
  // the row: a pair's two entries get the same bits, as (a - b)^2 = (b - a)^2.
  std::vector<double, UninitializedAllocator<double>> dist(n * n);
  auto d = [&dist, n](std::size_t u, std::size_t v) -> double& { return dist[u * n + v]; };
  {
    const DistanceScan rows = DistanceScan::of(x);
    constexpr std::size_t kRowsPerTask = 16;
    parallel::for_each_chunk(n, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
      rows.scan(x, begin, end, [&](const DistanceTile& tile) {
        double* out = dist.data() + tile.query * n + tile.first;
        for (std::size_t k = 0; k < tile.count; ++k) out[k] = std::sqrt(tile.squared[k]);
      });
    });
  }
  Matrix centroid = Matrix::copy_of(x);
  std::vector<std::uint64_t> size(n, 1);
  std::vector<std::vector<std::size_t>> members(n);
  for (std::size_t i = 0; i < n; ++i) members[i] = {i};
  // Active clusters in order: their identifier and slot.
  std::vector<std::uint64_t> ids(n);
  std::vector<std::size_t> slots(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = slots[i] = i;
  FittedAgglomerativeClustering out;
  out.n_clusters = n_clusters;
  out.n_samples = n;
  std::vector<double> merged(p);
  // For each active cluster, its nearest cluster later in the active list (the
  // first strictly smallest): the closest pair is then the first strictly smallest
  // of these, which is the pair a full scan in list order would find.
  constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> later_slot(n, kNoSlot);
  std::vector<double> later_dist(n, std::numeric_limits<double>::infinity());
  auto rescan = [&](std::size_t position) {
    const std::size_t c = slots[position];
    later_slot[c] = kNoSlot;
    later_dist[c] = std::numeric_limits<double>::infinity();
    for (std::size_t j = position + 1; j < slots.size(); ++j)
      if (const double v = d(c, slots[j]); v < later_dist[c]) {
        later_dist[c] = v;
        later_slot[c] = slots[j];
      }
  };
  for (std::size_t i = 0; i < n; ++i) rescan(i);
  while (ids.size() > n_clusters) {
    std::size_t bi = 0, bj = 1;
    double closest = std::numeric_limits<double>::infinity();
    std::size_t partner = kNoSlot;
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (later_dist[slots[i]] < closest) {
        closest = later_dist[slots[i]];
        bi = i;
        partner = later_slot[slots[i]];
      }
    if (partner == kNoSlot) {
      // Every remaining distance is +inf or NaN: the scan keeps its first pair.
      bi = 0;
      bj = 1;
    } else {
      bj = static_cast<std::size_t>(std::find(slots.begin(), slots.end(), partner) - slots.begin());
    }
    const std::size_t a = slots[bi], b = slots[bj];
    const double na = static_cast<double>(size[a]), nb = static_cast<double>(size[b]);
    out.merges.push_back({ids[bi], ids[bj], closest, size[a] + size[b]});
    const double ab = cluster_internal::euclidean(centroid.data.data() + a * p, centroid.data.data() + b * p, p);
    const double w_ab = std::sqrt(2.0 * na * nb / (na + nb)) * ab;
    for (std::size_t c = 0; c < p; ++c)
      merged[c] = (na * centroid(a, c) + nb * centroid(b, c)) / (na + nb);
    // Each entry reads its own row-a value before it replaces it, so the pieces
    // of a long active list run at once (the stores to column a miss the cache
    // one by one; several threads keep many of them in flight).
    auto update = [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        if (k == bi || k == bj) continue;
        const std::size_t c = slots[k];
        const double nc = static_cast<double>(size[c]);
        const double ca = d(a, c), cb = d(b, c);
        const double v = ((na + nc) * ca * ca + (nb + nc) * cb * cb - nc * w_ab * w_ab) / (na + nb + nc);
        d(a, c) = d(c, a) = std::sqrt(std::max(0.0, v));
      }
    };
    constexpr std::size_t kUpdatePiece = 512;
    if (ids.size() >= 2 * kUpdatePiece) {
      parallel::for_each_chunk(ids.size(), kUpdatePiece, update);
    } else {
      update(0, ids.size());
    }
    d(a, a) = 0.0;
    for (std::size_t c = 0; c < p; ++c) centroid(a, c) = merged[c];
    members[a].insert(members[a].end(), members[b].begin(), members[b].end());
    members[b].clear();
    members[b].shrink_to_fit();
    size[a] += size[b];
    const std::uint64_t id = n + out.merges.size() - 1;
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(bj));
    slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(bj));
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(bi));
    slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(bi));
    ids.push_back(id);
    slots.push_back(a);
    // The merged cluster is last, so it has no later cluster; for the others it is
    // the latest candidate and wins only on a strictly smaller distance.
    for (std::size_t i = 0; i + 1 < slots.size(); ++i) {
      const std::size_t c = slots[i];
      if (later_slot[c] == a || later_slot[c] == b) {
        rescan(i);
      } else if (d(a, c) < later_dist[c]) {
        later_dist[c] = d(a, c);
        later_slot[c] = a;
      }
    }
    later_slot[a] = kNoSlot;
    later_dist[a] = std::numeric_limits<double>::infinity();
  }
  out.labels.assign(n, 0);
  for (std::size_t k = 0; k < slots.size(); ++k)
    for (std::size_t row : members[slots[k]]) out.labels[row] = k;
  return out;
}

}  // namespace rudivir::ml
