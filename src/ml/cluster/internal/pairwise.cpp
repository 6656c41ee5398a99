#include "ml/cluster/internal/pairwise.h"

#include <limits>
#include <new>

#include "ml/cluster/internal/distance.h"
#include "ml/core/parallel.h"

namespace rudivir::ml::cluster_internal {

std::expected<Matrix, MlError> contiguous_copy(MatrixView x) {
  if (x.cols != 0 && x.rows > std::numeric_limits<std::size_t>::max() / sizeof(double) / x.cols)
    throw std::bad_alloc();
  return Matrix::copy_of(x);
}

std::vector<std::size_t> neighbours_within(const Matrix& x, std::size_t i, double radius) {
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  const double* row = x.data.data() + i * p;
  std::vector<std::size_t> out;
  for (std::size_t j = 0; j < n; ++j)
    if (euclidean(row, x.data.data() + j * p, p) <= radius) out.push_back(j);
  return out;
}

std::vector<std::size_t> neighbour_counts(const Matrix& x, double radius) {
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  std::vector<std::size_t> counts(n, 0);
  parallel::for_each_chunk(n, 64, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const double* row = x.data.data() + i * p;
      std::size_t c = 0;
      for (std::size_t j = 0; j < n; ++j)
        if (euclidean(row, x.data.data() + j * p, p) <= radius) ++c;
      counts[i] = c;
    }
  });
  return counts;
}

}  // namespace rudivir::ml::cluster_internal
