// The two block operations the composites are built from: picking columns of a
// dense dataset, and placing dense matrices side by side.
#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include "ml/core/dataset.h"
#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

// A dense dataset with x's rows and one column per index (column k is x's column
// indices[k]), without feature names. A sparse x is InvalidInput "expected dense
// dataset, got sparse — call to_dense() first". Every index must be below x's
// column count (the callers have checked it).
std::expected<Dataset, MlError> select_columns(const Dataset& x, std::span<const std::size_t> indices);
// The same straight into a matrix.
std::expected<Matrix, MlError> select_column_matrix(const Dataset& x, std::span<const std::size_t> indices);
Matrix select_column_matrix(MatrixView x, std::span<const std::size_t> indices);

// part into the columns [offset, offset + part.cols) of out, which has part's rows.
void copy_band(MatrixView part, Matrix& out, std::size_t offset);

enum class EmptyWidth : unsigned char {
  CompareRows,  // row counts are compared whatever the total width
  Shortcut,     // a total width of 0 gives r×0 at once, r the first part's rows
};

// The parts side by side in one row-major matrix, in list order. No parts give
// 0×0; a part whose row count differs from the first's is DimensionMismatch
// "<r> samples" / "<its rows> samples".
std::expected<Matrix, MlError> hstack_outputs(std::span<const MatrixView> parts,
                                              EmptyWidth empty = EmptyWidth::CompareRows);

}  // namespace rudivir::ml
