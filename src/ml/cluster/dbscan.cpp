/*
 * Labels rows by density in two phases. The first works on chunks of rows in parallel, counting
 * the neighbours of every row and storing the lists while a shared budget lasts. The second is
 * sequential: it marks core rows, then grows one cluster at a time, breadth first, from each core
 * row still unlabelled. Neighbours are visited in increasing row order whether stored or searched
 * again, so the labels do not depend on thread timing.
 */
#include "ml/cluster/dbscan.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>

#include "ml/cluster/internal/radius_search.h"
#include "ml/core/checks.h"
#include "ml/core/parallel.h"

namespace rudivir::ml {
namespace {

constexpr std::size_t kChunk = 64;
// Neighbour entries kept from the counting pass (4 bytes each). A fit that would
// need more drops them and lists each core row's neighbours again when its
// cluster reaches it, so memory stays linear in n; the labels are the same.
constexpr std::size_t kListBudget = std::size_t{1} << 25;

}  // namespace

std::expected<FittedDBSCAN, MlError> DBSCAN::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(ok.error());
  // The negated test also refuses NaN, for which eps > 0.0 is false.
  if (!(eps > 0.0)) return std::unexpected(MlError::invalid_parameter("eps", "must be > 0"));
  if (min_samples == 0) return std::unexpected(MlError::invalid_parameter("min_samples", "must be >= 1"));
  const std::size_t n = x.rows;
  FittedDBSCAN out;
  if (n == 0) return out;
  const cluster_internal::RadiusSearch search(x, eps);
  // Neighbourhoods in increasing row order; every row's is counted, and kept
  // (per chunk of rows) while the budget lasts.
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<std::size_t> counts(n);
  std::vector<std::size_t> list_start(n);
  std::vector<std::vector<std::uint32_t>> chunk_lists(chunks);
  std::atomic<std::size_t> kept{0};
  // Lists hold 32-bit row indices, so a matrix with too many rows for them starts out as dropped.
  std::atomic<bool> dropped{n > std::numeric_limits<std::uint32_t>::max()};
  parallel::for_each(chunks, [&](std::size_t chunk) {
    cluster_internal::RadiusSearch::Scratch scratch;
    std::vector<std::size_t> found;
    std::vector<std::uint32_t>& lists = chunk_lists[chunk];
    // 130 rows make three chunks, and min stops the last at 130 instead of 192.
    for (std::size_t i = chunk * kChunk; i < std::min(n, (chunk + 1) * kChunk); ++i) {
      found.clear();
      search.rows_within(i, found, scratch);
      // Stored before the dropped test, because core status needs the count even when lists are
      // given up.
      counts[i] = found.size();
      if (dropped.load(std::memory_order_relaxed)) continue;
      // fetch_add returns the total before this row, so its size is added again for the
      // comparison.
      if (kept.fetch_add(found.size(), std::memory_order_relaxed) + found.size() > kListBudget) {
        dropped.store(true, std::memory_order_relaxed);
        continue;
      }
      std::sort(found.begin(), found.end());
      list_start[i] = lists.size();
      lists.insert(lists.end(), found.begin(), found.end());
    }
  });
  const bool keep_lists = !dropped.load();
  // One skipped row makes the whole set unusable, so all of it is freed.
  if (!keep_lists) std::vector<std::vector<std::uint32_t>>().swap(chunk_lists);
  std::vector<char> core(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (counts[i] >= min_samples) {
      core[i] = 1;
      out.core_sample_indices.push_back(i);
    }
  }
  out.labels.assign(n, -1);
  std::int64_t cluster = 0;
  std::vector<std::size_t> queue;
  std::vector<std::size_t> found;
  cluster_internal::RadiusSearch::Scratch scratch;
  // The first cluster to reach a row keeps it. A non-core row is labelled but not queued, so no
  // cluster grows through it.
  auto reach = [&](std::size_t j) {
    if (out.labels[j] != -1) return;
    out.labels[j] = cluster;
    if (core[j]) queue.push_back(j);
  };
  for (std::size_t r = 0; r < n; ++r) {
    // Earlier clusters are fully grown by now, so an unlabelled core row must start a new one.
    if (!core[r] || out.labels[r] != -1) continue;
    out.labels[r] = cluster;
    queue.assign(1, r);
    // The size is read again each round because reach appends to the queue.
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::size_t q = queue[head];
      if (keep_lists) {
        const std::uint32_t* list = chunk_lists[q / kChunk].data() + list_start[q];
        for (std::size_t e = 0; e < counts[q]; ++e) reach(list[e]);
      } else {
        found.clear();
        search.rows_within(q, found, scratch);
        std::sort(found.begin(), found.end());
        for (std::size_t j : found) reach(j);
      }
    }
    ++cluster;
  }
  out.n_clusters = static_cast<std::uint64_t>(cluster);
  return out;
}

}  // namespace rudivir::ml
