/*
 * Size checks and a parallel scan that ranks each row's distances to the others. Only one row's
 * distances are held per chunk at a time, so memory grows with n rather than its square.
 */
#include "ml/cluster/internal/pairwise.h"

#include <algorithm>
#include <limits>
#include <new>

#include "ml/cluster/internal/distance.h"
#include "ml/core/parallel.h"

namespace rudivir::ml::cluster_internal {

void check_square_matrices(std::size_t n, std::size_t count) {
  const std::size_t limit = std::numeric_limits<std::size_t>::max() / sizeof(double) / (count == 0 ? 1 : count);
  // Dividing instead of multiplying keeps the test itself from overflowing.
  if (n != 0 && n > limit / n) throw std::bad_alloc();
}

std::expected<Matrix, MlError> contiguous_copy(MatrixView x) {
  if (x.cols != 0 && x.rows > std::numeric_limits<std::size_t>::max() / sizeof(double) / x.cols)
    throw std::bad_alloc();
  return Matrix::copy_of(x);
}

std::vector<double> ranked_other_distance(const Matrix& x, std::size_t rank, double max_distance) {
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  std::vector<double> out(n, std::numeric_limits<double>::infinity());
  parallel::for_each_chunk(n, 16, [&](std::size_t begin, std::size_t end) {
    std::vector<double> gathered;
    gathered.reserve(n);
    for (std::size_t i = begin; i < end; ++i) {
      gathered.clear();
      const double* row = x.data.data() + i * p;
      for (std::size_t j = 0; j < n; ++j) {
        // Skips the row by position, not by value, so a duplicate row still counts at distance 0.
        if (j == i) continue;
        const double d = euclidean(row, x.data.data() + j * p, p);
        if (d <= max_distance) gathered.push_back(d);
      }
      // rank counts from 0, so rank 2 needs at least three gathered distances; otherwise the entry
      // stays infinite.
      if (gathered.size() <= rank) continue;
      std::nth_element(gathered.begin(), gathered.begin() + static_cast<std::ptrdiff_t>(rank), gathered.end());
      out[i] = gathered[rank];
    }
  });
  return out;
}

}  // namespace rudivir::ml::cluster_internal
