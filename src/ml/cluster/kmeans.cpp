#include "ml/cluster/kmeans.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "ml/cluster/internal/distance.h"
#include "ml/cluster/internal/seeding.h"
#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

using cluster_internal::kLargestFinite;
using cluster_internal::squared_distance;

FittedKMeans one_start(const KMeans& config, MatrixView x, std::uint64_t seed) {
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  const auto k = static_cast<std::size_t>(config.n_clusters);
  ChaChaRng rng = ChaChaRng::from_seed(seed, kEstimatorRounds);
  FittedKMeans out;
  out.cluster_centers = cluster_internal::kmeans_plus_plus(x, k, rng);
  out.labels.assign(n, 0);
  Matrix& centres = out.cluster_centers;
  std::vector<double> previous;
  std::vector<std::uint64_t> counts(k);
  while (out.n_iter < config.max_iter) {
    for (std::size_t i = 0; i < n; ++i)
      out.labels[i] = cluster_internal::nearest_centre(x, i, centres, static_cast<std::size_t>(out.labels[i]));
    previous = centres.data;
    std::fill(centres.data.begin(), centres.data.end(), 0.0);
    std::fill(counts.begin(), counts.end(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<std::size_t>(out.labels[i]);
      double* centre = centres.data.data() + c * p;
      for (std::size_t j = 0; j < p; ++j) centre[j] += x(i, j);
      ++counts[c];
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
        parallel::map<FittedKMeans>(size, [&](std::size_t r) { return one_start(*this, x, seeds[r]); });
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
  std::vector<std::uint64_t> labels(x.rows);
  parallel::for_each_chunk(x.rows, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) labels[i] = cluster_internal::nearest_centre(x, i, cluster_centers, 0);
  });
  return labels;
}

}  // namespace rudivir::ml
