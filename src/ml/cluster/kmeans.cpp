#include "ml/cluster/kmeans.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "ml/cluster/internal/centre_search.h"
#include "ml/cluster/internal/distance.h"
#include "ml/cluster/internal/seeding.h"
#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

using cluster_internal::kLargestFinite;
using cluster_internal::squared_distance;

// Rows per block of the Lloyd pass: each block labels its rows and sums them per
// centre; the block sums are then added in block order, so the centres depend on
// the data and the block size only, never on the thread count. Within a block the
// rows are added in row order, so a fit of at most one block adds them exactly as
// a single pass over the rows does.
constexpr std::size_t kMinBlockRows = 4096;
// Doubles of block sums one start may hold; beyond it the blocks grow.
constexpr std::size_t kBlockSumBudget = std::size_t{1} << 20;

std::size_t block_rows(std::size_t n, std::size_t k, std::size_t p) {
  const std::size_t per_block = std::max<std::size_t>(1, k * p);
  const std::size_t most_blocks = std::max<std::size_t>(1, kBlockSumBudget / per_block);
  return std::max(kMinBlockRows, (n + most_blocks - 1) / most_blocks);
}

FittedKMeans one_start(const KMeans& config, MatrixView x, const std::vector<double>& row_norms,
                       std::uint64_t seed) {
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  const auto k = static_cast<std::size_t>(config.n_clusters);
  ChaChaRng rng = ChaChaRng::from_seed(seed, kEstimatorRounds);
  FittedKMeans out;
  out.cluster_centers = cluster_internal::kmeans_plus_plus(x, k, rng);
  out.labels.assign(n, 0);
  Matrix& centres = out.cluster_centers;
  const std::size_t rows_per_block = block_rows(n, k, p);
  const std::size_t blocks = (n + rows_per_block - 1) / rows_per_block;
  // Every buffer of the iterations is sized here, once.
  std::vector<double> block_sums(blocks * k * p);
  std::vector<std::uint64_t> block_counts(blocks * k);
  std::vector<double> previous(k * p);
  std::vector<std::uint64_t> counts(k);
  cluster_internal::CentreSearch search;
  while (out.n_iter < config.max_iter) {
    search.reset(centres);
    parallel::for_each(blocks, [&](std::size_t block) {
      thread_local cluster_internal::CentreSearch::Scratch scratch;
      const std::size_t begin = block * rows_per_block;
      const std::size_t end = std::min(n, begin + rows_per_block);
      search.assign(x, row_norms.data(), begin, end, out.labels.data() + begin, nullptr, scratch);
      double* sums = block_sums.data() + block * k * p;
      std::uint64_t* block_count = block_counts.data() + block * k;
      std::fill(sums, sums + k * p, 0.0);
      std::fill(block_count, block_count + k, 0);
      for (std::size_t i = begin; i < end; ++i) {
        const auto c = static_cast<std::size_t>(out.labels[i]);
        double* centre = sums + c * p;
        for (std::size_t j = 0; j < p; ++j) centre[j] += x(i, j);
        ++block_count[c];
      }
    });
    std::copy(centres.data.begin(), centres.data.end(), previous.begin());
    std::fill(centres.data.begin(), centres.data.end(), 0.0);
    std::fill(counts.begin(), counts.end(), 0);
    for (std::size_t block = 0; block < blocks; ++block) {
      const double* sums = block_sums.data() + block * k * p;
      for (std::size_t v = 0; v < k * p; ++v) centres.data[v] += sums[v];
      for (std::size_t c = 0; c < k; ++c) counts[c] += block_counts[block * k + c];
    }
    for (std::size_t c = 0; c < k; ++c) {
      if (counts[c] == 0) continue;  // an emptied centre stays the zero vector
      const auto count = static_cast<double>(counts[c]);
      for (std::size_t j = 0; j < p; ++j) centres(c, j) /= count;
    }
    ++out.n_iter;
    // The squared Frobenius norm of the move, summed in storage order.
    const double shift = squared_distance(centres.data.data(), previous.data(), previous.size());
    if (shift < config.tol) break;
  }
  double inertia = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    inertia += squared_distance(x, i, centres.data.data() + static_cast<std::size_t>(out.labels[i]) * p, p);
  out.inertia = inertia;
  return out;
}

}  // namespace

MlError n_clusters_out_of_range(std::size_t n_rows, std::uint64_t n_clusters) {
  return MlError::invalid_parameter("n_clusters", "must be in [1, " + std::to_string(n_rows) + "], got " +
                                                      std::to_string(n_clusters));
}

std::expected<FittedKMeans, MlError> KMeans::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(ok.error());
  if (n_clusters == 0 || n_clusters > x.rows) return std::unexpected(n_clusters_out_of_range(x.rows, n_clusters));
  if (n_init == 0) return std::unexpected(MlError::invalid_input("KMeans failed to produce any result"));
  ChaChaRng master = seeded_rng(random_state);
  const std::vector<double> row_norms = cluster_internal::row_squared_norms(x);
  // Starts run in blocks so that a large n_init holds only one block of models;
  // seeds are drawn in run order and the scan keeps the first smallest inertia,
  // so the winner is the same as with every start at once.
  constexpr std::uint64_t kBlock = 64;
  std::optional<FittedKMeans> best;
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t done = 0; done < n_init;) {
    const auto size = static_cast<std::size_t>(std::min(kBlock, n_init - done));
    seeds.resize(size);
    for (std::uint64_t& seed : seeds) seed = master.next_u64();
    std::vector<FittedKMeans> runs =
        parallel::map<FittedKMeans>(size, [&](std::size_t r) { return one_start(*this, x, row_norms, seeds[r]); });
    for (FittedKMeans& run : runs)
      if (!best || run.inertia < best->inertia) best = std::move(run);
    done += size;
  }
  return std::move(*best);
}

std::expected<std::vector<std::uint64_t>, MlError> FittedKMeans::predict(MatrixView x) const {
  if (x.cols != cluster_centers.cols)
    return std::unexpected(MlError::dimension_mismatch(std::to_string(cluster_centers.cols) + " features",
                                                       std::to_string(x.cols) + " features"));
  std::vector<std::uint64_t> labels(x.rows, 0);
  cluster_internal::assign_nearest(cluster_centers, x, labels.data(), nullptr);
  return labels;
}

}  // namespace rudivir::ml
