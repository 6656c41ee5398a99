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

namespace {

// Each band's lines are read or written once rather than once per column they
// hold; below a few hundred thousand values the hand-over costs more than it saves.
constexpr std::size_t kBand = 128;

template <typename CopyBand>
void by_bands(std::size_t rows, std::size_t cols, CopyBand copy_band) {
  if (rows * cols < (std::size_t{1} << 18)) {
    for (std::size_t start = 0; start < rows; start += kBand) copy_band(start, std::min(rows, start + kBand));
    return;
  }
  parallel::for_each_chunk(rows, 64 * kBand, [&](std::size_t begin, std::size_t end) {
    for (std::size_t start = begin; start < end; start += kBand) copy_band(start, std::min(end, start + kBand));
  });
}

}  // namespace

void transpose_rows_into(MatrixView view, double* out) {
  const std::size_t rows = view.rows, cols = view.cols;
  by_bands(rows, cols, [&](std::size_t start, std::size_t stop) {
    for (std::size_t j = 0; j < cols; ++j) {
      double* dst = out + j * rows;
      const double* src = view.data + j;
      for (std::size_t i = start; i < stop; ++i) dst[i] = src[i * cols];
    }
  });
}

void transpose_columns_into(const double* in, std::size_t rows, std::size_t cols, double* out) {
  by_bands(rows, cols, [&](std::size_t start, std::size_t stop) {
    for (std::size_t j = 0; j < cols; ++j) {
      const double* src = in + j * rows;
      double* dst = out + j;
      for (std::size_t i = start; i < stop; ++i) dst[i * cols] = src[i];
    }
  });
}

}  // namespace rudivir::ml::internal
