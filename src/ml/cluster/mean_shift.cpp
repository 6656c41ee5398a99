/*
 * Clusters rows by letting one seed per row climb towards denser ground, then grouping the places
 * where the seeds stop. The fit keeps a fixed copy of the rows beside the moving modes, and
 * afterwards turns the modes into labels and averaged centres in row order. Without a given
 * bandwidth, one is estimated from the distances between rows. Prediction uses only the stored
 * centres.
 */
#include "ml/cluster/mean_shift.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ml/cluster/birch.h"
#include "ml/cluster/internal/distance.h"
#include "ml/cluster/internal/pairwise.h"
#include "ml/core/checks.h"
#include "ml/core/parallel.h"

namespace rudivir::ml {
namespace {

// Takes each row's distance to its t-th nearest other row, with t a third of the row count, and
// returns the upper median. With 10 rows, t is 3 (rank 2 from zero) and the result is sorted
// element 5. A single row has no other to measure, hence the fixed 1.0.
double estimate_bandwidth(const Matrix& x) {
  const std::size_t n = x.rows;
  if (n == 1) return 1.0;
  const std::size_t t = std::max<std::size_t>(1, n / 3);
  std::vector<double> kth =
      cluster_internal::ranked_other_distance(x, t - 1, std::numeric_limits<double>::infinity());
  std::nth_element(kth.begin(), kth.begin() + static_cast<std::ptrdiff_t>(n / 2), kth.end());
  return kth[n / 2];
}

}  // namespace

std::expected<FittedMeanShift, MlError> MeanShift::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(ok.error());
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  if (n == 0) return std::unexpected(MlError::invalid_input("input data must have at least 1 sample"));
  if (bandwidth && !(*bandwidth > 0.0)) return std::unexpected(MlError::invalid_parameter("bandwidth", "must be > 0"));
  const Matrix data = Matrix::copy_of(x);
  FittedMeanShift out;
  const double h = bandwidth ? *bandwidth : estimate_bandwidth(data);
  out.bandwidth = h;
  const double h2 = h * h;
  const double tol2 = tolerance * tolerance;
  // Seeds are independent; each runs its own loop, so the pool may take them in
  // any order without changing a bit.
  Matrix modes = data;
  std::vector<std::uint64_t> iterations(n, 0);
  parallel::for_each_chunk(n, 8, [&](std::size_t begin, std::size_t end) {
    std::vector<double> mean(p);
    for (std::size_t s = begin; s < end; ++s) {
      double* c = modes.data.data() + s * p;
      for (std::uint64_t j = 0; j < max_iter; ++j) {
        ++iterations[s];
        std::fill(mean.begin(), mean.end(), 0.0);
        std::size_t inside = 0;
        for (std::size_t r = 0; r < n; ++r) {
          // Averaging the fixed rows, not the other moving seeds, is what keeps the seeds
          // independent.
          const double* row = data.data.data() + r * p;
          if (cluster_internal::squared_distance(row, c, p) <= h2) {
            for (std::size_t k = 0; k < p; ++k) mean[k] += row[k];
            ++inside;
          }
        }
        // An empty window would divide by zero below, so the seed stays where it is.
        if (inside == 0) break;
        for (double& v : mean) v /= static_cast<double>(inside);
        const double d2 = cluster_internal::squared_distance(mean.data(), c, p);
        std::copy(mean.begin(), mean.end(), c);
        if (d2 < tol2) break;
      }
    }
  });
  for (std::uint64_t it : iterations) out.n_iter = std::max(out.n_iter, it);
  const double merge2 = (h / 2.0) * (h / 2.0);
  std::vector<std::size_t> representative;  // sample whose mode represents each cluster
  out.labels.resize(n);
  for (std::size_t s = 0; s < n; ++s) {
    const double* mode = modes.data.data() + s * p;
    std::size_t label = representative.size();
    // The first representative close enough wins, not the nearest, so labels depend on row order
    // and are numbered by first appearance. With a bandwidth of 2, merge2 is 1 and modes less than
    // 1 apart join.
    for (std::size_t c = 0; c < representative.size(); ++c)
      if (cluster_internal::squared_distance(mode, modes.data.data() + representative[c] * p, p) < merge2) {
        label = c;
        break;
      }
    if (label == representative.size()) representative.push_back(s);
    out.labels[s] = label;
  }
  out.k = representative.size();
  out.centres = Matrix(out.k, p);
  std::vector<std::uint64_t> counts(out.k, 0);
  for (std::size_t s = 0; s < n; ++s) {
    const auto c = static_cast<std::size_t>(out.labels[s]);
    ++counts[c];
    for (std::size_t k = 0; k < p; ++k) out.centres(c, k) += modes(s, k);
  }
  // Centres average modes, not samples; no count is zero, since each cluster holds its
  // representative.
  for (std::size_t c = 0; c < out.k; ++c)
    for (std::size_t k = 0; k < p; ++k) out.centres(c, k) /= static_cast<double>(counts[c]);
  return out;
}

std::expected<std::vector<double>, MlError> FittedMeanShift::predict(MatrixView x) const {
  return predict_nearest_centre(centres, centres.cols, x);
}

}  // namespace rudivir::ml
