#include "ml/cluster/mini_batch_kmeans.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "ml/cluster/internal/centre_search.h"
#include "ml/cluster/internal/distance.h"
#include "ml/cluster/internal/seeding.h"
#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

FittedKMeans one_start(const MiniBatchKMeans& config, MatrixView x, std::uint64_t seed) {
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  const auto k = static_cast<std::size_t>(config.n_clusters);
  const auto b = static_cast<std::size_t>(std::min<std::uint64_t>(n, config.batch_size));
  ChaChaRng rng = ChaChaRng::from_seed(seed, kEstimatorRounds);
  FittedKMeans out;
  out.cluster_centers = cluster_internal::kmeans_plus_plus(x, k, rng);
  Matrix& centres = out.cluster_centers;
  std::vector<std::uint64_t> counts(k, 0);
  std::vector<std::size_t> batch(b);
  std::vector<std::uint64_t> batch_labels(b);
  MatrixStorage previous(centres.data.size());
  // Every row of a batch is labelled by the centres as they were before it.
  cluster_internal::CentreSearch search;
  cluster_internal::CentreSearch::Scratch scratch;
  while (out.n_iter < config.max_iter) {
    for (std::size_t r = 0; r < b; ++r) batch[r] = static_cast<std::size_t>(cluster_internal::uniform_index64(rng, n));
    std::copy(centres.data.begin(), centres.data.end(), previous.begin());
    search.reset(centres);
    std::fill(batch_labels.begin(), batch_labels.end(), 0);
    search.assign_listed(x, batch.data(), b, batch_labels.data(), scratch);
    for (std::size_t r = 0; r < b; ++r) {
      const std::size_t c = batch_labels[r];
      ++counts[c];
      const double eta = 1.0 / static_cast<double>(counts[c]);
      double* centre = centres.data.data() + c * p;
      for (std::size_t j = 0; j < p; ++j) centre[j] += eta * (x(batch[r], j) - centre[j]);
    }
    ++out.n_iter;
    // The squared Frobenius norm of the move, summed in storage order.
    const double shift = cluster_internal::squared_distance(centres.data.data(), previous.data(), previous.size());
    if (shift < config.tol) break;
  }
  out.labels.assign(n, 0);
  std::vector<double> best(n);
  cluster_internal::assign_nearest(centres, x, out.labels.data(), best.data());
  double inertia = 0.0;
  for (double d : best) inertia += d;  // in row order
  out.inertia = inertia;
  return out;
}

}  // namespace

std::expected<FittedKMeans, MlError> MiniBatchKMeans::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(ok.error());
  if (n_clusters == 0 || n_clusters > x.rows) return std::unexpected(n_clusters_out_of_range(x.rows, n_clusters));
  ChaChaRng master = seeded_rng(random_state);
  // The starts of a block run at once; seeds are drawn in run order and the
  // scan keeps the first smallest inertia, so the winner is the one of running
  // them one after another. Blocks bound the models held at a time.
  constexpr std::uint64_t kBlock = 16;
  std::optional<FittedKMeans> best;
  std::vector<std::uint64_t> seeds;
  std::vector<FittedKMeans> runs;
  for (std::uint64_t done = 0; done < n_init;) {
    const auto size = static_cast<std::size_t>(std::min(kBlock, n_init - done));
    seeds.resize(size);
    for (std::uint64_t& seed : seeds) seed = master.next_u64();
    runs.assign(size, FittedKMeans{});
    parallel::for_each(size, [&](std::size_t r) { runs[r] = one_start(*this, x, seeds[r]); });
    for (FittedKMeans& run : runs)
      if (!best || run.inertia < best->inertia) best = std::move(run);
    done += size;
  }
  if (!best) return std::unexpected(MlError::invalid_input("MiniBatchKMeans failed to produce any result"));
  return std::move(*best);
}

}  // namespace rudivir::ml
