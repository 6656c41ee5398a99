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

#ifdef RUDIVIR_ML_OPENBLAS
namespace {
// Also when the program starts, so an Eigen product reached without a copy
// through to_eigen never runs OpenBLAS's own threads inside a pool task.
[[maybe_unused]] const bool kOneThreadFromTheStart = (prepare_blas(), true);
}  // namespace
#endif

namespace {

// Copies run over tiles of 64 rows × 32 columns, so each tile's source and
// destination lines stay in the first-level cache while every value of them is
// moved; below a few hundred thousand values the hand-over costs more than it saves.
constexpr std::size_t kBand = 64;
constexpr std::size_t kTile = 32;

// copy(i_begin, i_end, j) for every column j and every band of rows, tile by tile.
template <typename CopyColumn>
void by_tiles(std::size_t rows, std::size_t cols, CopyColumn copy) {
  auto band = [&](std::size_t start, std::size_t stop) {
    for (std::size_t j0 = 0; j0 < cols; j0 += kTile)
      for (std::size_t j = j0; j < std::min(cols, j0 + kTile); ++j) copy(start, stop, j);
  };
  auto bands = [&](std::size_t begin, std::size_t end) {
    for (std::size_t start = begin; start < end; start += kBand) band(start, std::min(end, start + kBand));
  };
  if (rows * cols < (std::size_t{1} << 18)) {
    bands(0, rows);
    return;
  }
  parallel::for_each_chunk(rows, 64 * kBand, bands);
}

}  // namespace

void transpose_rows_into(MatrixView view, double* out) {
  const std::size_t rows = view.rows, cols = view.cols;
  by_tiles(rows, cols, [&](std::size_t start, std::size_t stop, std::size_t j) {
    double* dst = out + j * rows;
    const double* src = view.data + j;
    for (std::size_t i = start; i < stop; ++i) dst[i] = src[i * cols];
  });
}

void transpose_columns_into(const double* in, std::size_t rows, std::size_t cols, double* out) {
  by_tiles(rows, cols, [&](std::size_t start, std::size_t stop, std::size_t j) {
    const double* src = in + j * rows;
    double* dst = out + j;
    for (std::size_t i = start; i < stop; ++i) dst[i * cols] = src[i];
  });
}

}  // namespace rudivir::ml::internal
