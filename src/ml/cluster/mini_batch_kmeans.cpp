#include "ml/cluster/mini_batch_kmeans.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "ml/cluster/internal/centre_search.h"
#include "ml/cluster/internal/distance.h"
#include "ml/cluster/internal/seeding.h"
#include "ml/core/checks.h"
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
  std::vector<std::size_t> batch_labels(b);
  MatrixStorage previous;
  while (out.n_iter < config.max_iter) {
    for (std::size_t r = 0; r < b; ++r) batch[r] = static_cast<std::size_t>(cluster_internal::uniform_index64(rng, n));
    previous = centres.data;
    for (std::size_t r = 0; r < b; ++r) batch_labels[r] = cluster_internal::nearest_centre(x, batch[r], centres, 0);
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
  std::optional<FittedKMeans> best;
  for (std::uint64_t r = 0; r < n_init; ++r) {
    // Seeds come from the master in run order whatever the starts do with theirs.
    FittedKMeans run = one_start(*this, x, master.next_u64());
    if (!best || run.inertia < best->inertia) best = std::move(run);
  }
  if (!best) return std::unexpected(MlError::invalid_input("MiniBatchKMeans failed to produce any result"));
  return std::move(*best);
}

}  // namespace rudivir::ml
