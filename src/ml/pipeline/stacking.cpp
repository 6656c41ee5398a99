/*
 * Copies columns and whole matrices into new row-major matrices. Column picking and side-by-side
 * placement both go through by_rows, which decides between one pass on the calling thread and
 * bands of rows on the pool. hstack_outputs settles the total width and checks the row counts
 * before it allocates, then copy_band fills one part after another at a growing column offset.
 */
#include "ml/pipeline/stacking.h"

#include <algorithm>
#include <string>

#include "ml/core/parallel.h"

namespace rudivir::ml {
namespace {

// Copies of at least this many values run in bands of rows on the pool: every
// row is copied on its own, so the bands change nothing but how many threads
// move the data.
constexpr std::size_t kParallelCopyValues = std::size_t{1} << 17;
constexpr std::size_t kBandRows = 4096;

template <typename Rows>
void by_rows(std::size_t rows, std::size_t cols, Rows&& copy_rows) {
  // With 20 columns, 6,553 rows make 131,060 values and stay on the calling thread; 6,554 rows
  // make 131,080 and go to the pool.
  if (rows * cols < kParallelCopyValues) {
    copy_rows(0, rows);
  } else {
    parallel::for_each_chunk(rows, kBandRows, copy_rows);
  }
}

}  // namespace

Matrix select_column_matrix(MatrixView x, std::span<const std::size_t> indices) {
  const std::size_t rows = x.rows;
  const std::size_t k = indices.size();
  Matrix out(rows, k);
  by_rows(rows, k, [&](std::size_t begin, std::size_t end) {
    // Each band starts at its own first output row, so bands write disjoint ranges and need no
    // locking.
    double* dst = out.data.data() + begin * k;
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t j = 0; j < k; ++j) *dst++ = x(i, indices[j]);
  });
  return out;
}

std::expected<Matrix, MlError> select_column_matrix(const Dataset& x, std::span<const std::size_t> indices) {
  auto view = x.as_dense();
  if (!view) return std::unexpected(view.error());
  return select_column_matrix(*view, indices);
}

std::expected<Dataset, MlError> select_columns(const Dataset& x, std::span<const std::size_t> indices) {
  auto matrix = select_column_matrix(x, indices);
  if (!matrix) return std::unexpected(matrix.error());
  return Dataset::dense(std::move(*matrix));
}

void copy_band(MatrixView part, Matrix& out, std::size_t offset) {
  const bool contiguous = part.is_contiguous_row_major();
  by_rows(part.rows, part.cols, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // The step between rows is the width of out, not of part: at offset 1 in a matrix 3 wide,
      // row 1 starts at value 1 * 3 + 1 = 4.
      double* dst = out.data.data() + i * out.cols + offset;
      if (contiguous) {
        const double* src = part.data + i * part.cols;
        std::copy(src, src + part.cols, dst);
      } else {
        // Other layouts, such as a transposed view, are read through the view's own indexing.
        for (std::size_t j = 0; j < part.cols; ++j) dst[j] = part(i, j);
      }
    }
  });
}

std::expected<Matrix, MlError> hstack_outputs(std::span<const MatrixView> parts, EmptyWidth empty) {
  if (parts.empty()) return Matrix();
  const std::size_t rows = parts.front().rows;
  std::size_t cols = 0;
  for (const MatrixView& part : parts) cols += part.cols;
  // Must come before the row comparison: 2×0 beside 3×0 gives 2×0 here, but is a mismatch under
  // CompareRows.
  if (cols == 0 && empty == EmptyWidth::Shortcut) return Matrix(rows, 0);
  for (const MatrixView& part : parts) {
    if (part.rows != rows) {
      return std::unexpected(MlError::dimension_mismatch(std::to_string(rows) + " samples",
                                                         std::to_string(part.rows) + " samples"));
    }
  }
  Matrix out(rows, cols);
  std::size_t offset = 0;
  for (const MatrixView& part : parts) {
    copy_band(part, out, offset);
    offset += part.cols;
  }
  return out;
}

}  // namespace rudivir::ml
