#include "ml/cluster/internal/seeding.h"

#include <vector>

#include "ml/cluster/internal/distance.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"

namespace rudivir::ml::cluster_internal {
namespace {

// Lowers nearest[j] to the squared distance of row j and `point` where smaller,
// for rows [begin, end). Four rows go together, each summing in column order on
// its own (squared_distance's bits), so their chains of additions overlap.
void lower_nearest(MatrixView x, std::size_t begin, std::size_t end, const double* point, double* nearest) {
  const std::size_t p = x.cols;
  const std::ptrdiff_t cs = x.col_stride;
  std::size_t j = begin;
  for (; j + 4 <= end; j += 4) {
    const double* r0 = x.data + static_cast<std::ptrdiff_t>(j) * x.row_stride;
    const double* r1 = r0 + x.row_stride;
    const double* r2 = r1 + x.row_stride;
    const double* r3 = r2 + x.row_stride;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
      const auto at = static_cast<std::ptrdiff_t>(k) * cs;
      const double d0 = r0[at] - point[k], d1 = r1[at] - point[k];
      const double d2 = r2[at] - point[k], d3 = r3[at] - point[k];
      s0 += d0 * d0;
      s1 += d1 * d1;
      s2 += d2 * d2;
      s3 += d3 * d3;
    }
    if (s0 < nearest[j]) nearest[j] = s0;
    if (s1 < nearest[j + 1]) nearest[j + 1] = s1;
    if (s2 < nearest[j + 2]) nearest[j + 2] = s2;
    if (s3 < nearest[j + 3]) nearest[j + 3] = s3;
  }
  for (; j < end; ++j) {
    const double d = squared_distance(x, j, point, p);
    if (d < nearest[j]) nearest[j] = d;
  }
}

}  // namespace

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
      lower_nearest(x, begin, end, newest, nearest.data());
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
