#include "ml/linalg/internal/eigen_bridge.h"

#include <algorithm>
#include <cstddef>

#include "ml/core/parallel.h"

#ifdef RUDIVIR_ML_OPENBLAS
extern "C" void openblas_set_num_threads(int threads);
#endif

namespace rudivir::ml::internal {

void prepare_blas() {
#ifdef RUDIVIR_ML_OPENBLAS
  static const bool once = (openblas_set_num_threads(1), true);
  (void)once;
#endif
}

void transpose_rows_into(MatrixView view, double* out) {
  // Each band's source lines are read once rather than once per column they hold.
  constexpr std::size_t band = 128;
  const std::size_t rows = view.rows, cols = view.cols;
  auto copy_band = [&](std::size_t start, std::size_t stop) {
    for (std::size_t j = 0; j < cols; ++j) {
      double* dst = out + j * rows;
      const double* src = view.data + j;
      for (std::size_t i = start; i < stop; ++i) dst[i] = src[i * cols];
    }
  };
  // Below a few hundred thousand values the hand-over costs more than it saves.
  if (rows * cols < (std::size_t{1} << 18)) {
    for (std::size_t start = 0; start < rows; start += band) copy_band(start, std::min(rows, start + band));
    return;
  }
  parallel::for_each_chunk(rows, 64 * band, [&](std::size_t begin, std::size_t end) {
    for (std::size_t start = begin; start < end; start += band) copy_band(start, std::min(end, start + band));
  });
}

}  // namespace rudivir::ml::internal
