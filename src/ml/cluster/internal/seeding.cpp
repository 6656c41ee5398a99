#include "ml/cluster/internal/seeding.h"

#include <vector>

#include "ml/cluster/internal/distance.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"

namespace rudivir::ml::cluster_internal {

Matrix kmeans_plus_plus(MatrixView x, std::size_t k, ChaChaRng& rng) {
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  Matrix centres(k, p);
  if (k == 0 || n == 0) return centres;
  auto copy_row = [&](std::size_t row, std::size_t centre) {
    for (std::size_t c = 0; c < p; ++c) centres(centre, c) = x(row, c);
  };
  copy_row(static_cast<std::size_t>(uniform_index64(rng, n)), 0);
  // D(j) is kept between centres: the smallest distance to centres 0..i-1 only
  // changes by the newest one, and min is exact, so this equals a full rescan.
  std::vector<double> nearest(n, kLargestFinite);
  for (std::size_t i = 1; i < k; ++i) {
    const double* newest = centres.data.data() + (i - 1) * p;
    parallel::for_each_chunk(n, 8192, [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = begin; j < end; ++j) {
        const double d = squared_distance(x, j, newest, p);
        if (d < nearest[j]) nearest[j] = d;
      }
    });
    double total = 0.0;
    for (std::size_t j = 0; j < n; ++j) total += nearest[j];
    const double threshold = total * uniform01(rng);
    std::size_t chosen = 0;
    double running = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      running += nearest[j];
      if (running >= threshold) {
        chosen = j;
        break;
      }
    }
    copy_row(chosen, i);
  }
  return centres;
}

}  // namespace rudivir::ml::cluster_internal
