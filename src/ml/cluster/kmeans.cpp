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
constexpr std::size_t kBlockSumBudget = std::size_t{1} << 18;

std::size_t block_rows(std::size_t n, std::size_t k, std::size_t p) {
  const std::size_t per_block = std::max<std::size_t>(1, k * p);
  const std::size_t most_blocks = std::max<std::size_t>(1, kBlockSumBudget / per_block);
  return std::max(kMinBlockRows, (n + most_blocks - 1) / most_blocks);
}

// One start's state between iterations; every buffer is sized once.
struct Start {
  FittedKMeans out;
  cluster_internal::CentreSearch search;
  std::vector<double> block_sums;
  std::vector<std::uint64_t> block_counts;
  std::vector<double> previous;
  std::vector<std::uint64_t> counts;
  bool running = false;
};

// Labels the rows of one block for one start and sums them per centre.
void label_and_sum(Start& start, MatrixView x, std::size_t block, std::size_t rows_per_block) {
  thread_local cluster_internal::CentreSearch::Scratch scratch;
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  const std::size_t k = start.out.cluster_centers.rows;
  const std::size_t begin = block * rows_per_block;
  const std::size_t end = std::min(n, begin + rows_per_block);
  std::uint64_t* labels = start.out.labels.data();
  start.search.assign(x, begin, end, labels + begin, nullptr, scratch);
  double* sums = start.block_sums.data() + block * k * p;
  std::uint64_t* counts = start.block_counts.data() + block * k;
  std::fill(sums, sums + k * p, 0.0);
  std::fill(counts, counts + k, 0);
  for (std::size_t i = begin; i < end; ++i) {
    const auto c = static_cast<std::size_t>(labels[i]);
    double* centre = sums + c * p;
    if (x.col_stride == 1) {
      const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
      for (std::size_t j = 0; j < p; ++j) centre[j] += row[j];
    } else {
      for (std::size_t j = 0; j < p; ++j) centre[j] += x(i, j);
    }
    ++counts[c];
  }
}

// The update that follows a pass: block sums added in block order, divided by the
// counts; false when the start has converged or used its iterations.
bool update(Start& start, const KMeans& config, std::size_t blocks) {
  Matrix& centres = start.out.cluster_centers;
  const std::size_t k = centres.rows;
  const std::size_t p = centres.cols;
  std::copy(centres.data.begin(), centres.data.end(), start.previous.begin());
  std::fill(centres.data.begin(), centres.data.end(), 0.0);
  std::fill(start.counts.begin(), start.counts.end(), 0);
  for (std::size_t block = 0; block < blocks; ++block) {
    const double* sums = start.block_sums.data() + block * k * p;
    for (std::size_t v = 0; v < k * p; ++v) centres.data[v] += sums[v];
    for (std::size_t c = 0; c < k; ++c) start.counts[c] += start.block_counts[block * k + c];
  }
  for (std::size_t c = 0; c < k; ++c) {
    if (start.counts[c] == 0) continue;  // an emptied centre stays the zero vector
    const auto count = static_cast<double>(start.counts[c]);
    for (std::size_t j = 0; j < p; ++j) centres(c, j) /= count;
  }
  ++start.out.n_iter;
  // The squared Frobenius norm of the move, summed in storage order.
  const double shift = squared_distance(centres.data.data(), start.previous.data(), start.previous.size());
  return !(shift < config.tol) && start.out.n_iter < config.max_iter;
}

// Lloyd's algorithm from each seed. The starts advance together, one pass over
// the rows per iteration serving every start still running, so a block of rows
// is read once while it is in cache. Each start computes exactly what it would
// alone: the starts share nothing but the rows.
std::vector<FittedKMeans> run_starts(const KMeans& config, MatrixView x, const std::vector<std::uint64_t>& seeds) {
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  const auto k = static_cast<std::size_t>(config.n_clusters);
  const std::size_t rows_per_block = block_rows(n, k, p);
  const std::size_t blocks = (n + rows_per_block - 1) / rows_per_block;
  std::vector<Start> starts(seeds.size());
  parallel::for_each(starts.size(), [&](std::size_t s) {
    Start& start = starts[s];
    ChaChaRng rng = ChaChaRng::from_seed(seeds[s], kEstimatorRounds);
    start.out.cluster_centers = cluster_internal::kmeans_plus_plus(x, k, rng);
    start.out.labels.assign(n, 0);
    start.block_sums.resize(blocks * k * p);
    start.block_counts.resize(blocks * k);
    start.previous.resize(k * p);
    start.counts.resize(k);
    start.running = config.max_iter > 0;
  });
  std::vector<std::size_t> running;
  running.reserve(starts.size());
  for (;;) {
    running.clear();
    for (std::size_t s = 0; s < starts.size(); ++s)
      if (starts[s].running) running.push_back(s);
    if (running.empty()) break;
    for (std::size_t s : running) starts[s].search.reset(starts[s].out.cluster_centers);
    // One task per block visiting every running start; with fewer blocks than
    // threads, one task per block and start.
    const std::size_t m = running.size();
    if (blocks >= parallel::thread_count()) {
      parallel::for_each(blocks, [&](std::size_t block) {
        for (std::size_t s : running) label_and_sum(starts[s], x, block, rows_per_block);
      });
    } else {
      parallel::for_each(blocks * m, [&](std::size_t task) {
        label_and_sum(starts[running[task % m]], x, task / m, rows_per_block);
      });
    }
    parallel::for_each(m, [&](std::size_t r) {
      Start& start = starts[running[r]];
      start.running = update(start, config, blocks);
    });
  }
  std::vector<FittedKMeans> out(starts.size());
  parallel::for_each(starts.size(), [&](std::size_t s) {
    FittedKMeans& run = starts[s].out;
    const double* centres = run.cluster_centers.data.data();
    double inertia = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      inertia += squared_distance(x, i, centres + static_cast<std::size_t>(run.labels[i]) * p, p);
    run.inertia = inertia;
    out[s] = std::move(run);
  });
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
  // Starts run in blocks so that a large n_init holds only one block of models;
  // seeds are drawn in run order and the scan keeps the first smallest inertia,
  // so the winner is the same as with every start at once.
  constexpr std::uint64_t kBlock = 16;
  std::optional<FittedKMeans> best;
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t done = 0; done < n_init;) {
    const auto size = static_cast<std::size_t>(std::min(kBlock, n_init - done));
    seeds.resize(size);
    for (std::uint64_t& seed : seeds) seed = master.next_u64();
    std::vector<FittedKMeans> runs = run_starts(*this, x, seeds);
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
  if (auto ok = check_predict_input(x); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<std::uint64_t> labels(x.rows, 0);
  cluster_internal::assign_nearest(cluster_centers, x, labels.data(), nullptr);
  return labels;
}

}  // namespace rudivir::ml
