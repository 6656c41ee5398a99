#include "ml/pipeline/stacking.h"

#include <algorithm>
#include <string>

namespace rudivir::ml {

Matrix select_column_matrix(MatrixView x, std::span<const std::size_t> indices) {
  const std::size_t rows = x.rows;
  const std::size_t k = indices.size();
  Matrix out(rows, k);
  double* dst = out.data.data();
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < k; ++j) *dst++ = x(i, indices[j]);
  }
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
  for (std::size_t i = 0; i < part.rows; ++i) {
    double* dst = out.data.data() + i * out.cols + offset;
    if (contiguous) {
      const double* src = part.data + i * part.cols;
      std::copy(src, src + part.cols, dst);
    } else {
      for (std::size_t j = 0; j < part.cols; ++j) dst[j] = part(i, j);
    }
  }
}

std::expected<Matrix, MlError> hstack_outputs(std::span<const MatrixView> parts, EmptyWidth empty) {
  if (parts.empty()) return Matrix();
  const std::size_t rows = parts.front().rows;
  std::size_t cols = 0;
  for (const MatrixView& part : parts) cols += part.cols;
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
