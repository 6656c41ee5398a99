// Between the library's strided views and row-major results and Eigen's
// column-major matrices. Only ML source files include this (Eigen stays out of
// public headers).
#pragma once

#include <Eigen/Core>

#include <cmath>
#include <limits>

#include "ml/core/matrix.h"

namespace rudivir::ml::internal {

using EigenMatrix = Eigen::MatrixXd;
using RowMajorMap = Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;
using ConstRowMajorMap = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

// Configures the BLAS behind Eigen once (a single thread: the ML libraries run
// their own loops on the arena).
void prepare_blas();

// Writes a contiguous row-major view column by column into out (rows × cols,
// column-major), a band of rows at a time and large ones on the arena.
void transpose_rows_into(MatrixView view, double* out);
// The reverse: a rows × cols column-major array into row-major out.
void transpose_columns_into(const double* in, std::size_t rows, std::size_t cols, double* out);

inline EigenMatrix to_eigen(MatrixView view) {
  prepare_blas();
  EigenMatrix out(static_cast<Eigen::Index>(view.rows), static_cast<Eigen::Index>(view.cols));
  if (view.is_contiguous_row_major() && !view.empty()) {
    transpose_rows_into(view, out.data());
    return out;
  }
  for (std::size_t j = 0; j < view.cols; ++j)
    for (std::size_t i = 0; i < view.rows; ++i)
      out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = view(i, j);
  return out;
}

inline Matrix to_matrix(const EigenMatrix& m) {
  Matrix out = Matrix::uninitialized(static_cast<std::size_t>(m.rows()), static_cast<std::size_t>(m.cols()));
  if (!out.data.empty()) transpose_columns_into(m.data(), out.rows, out.cols, out.data.data());
  return out;
}

template <typename Derived>
Matrix to_matrix(const Eigen::MatrixBase<Derived>& m) {
  Matrix out = Matrix::uninitialized(static_cast<std::size_t>(m.rows()), static_cast<std::size_t>(m.cols()));
  if (!out.data.empty()) RowMajorMap(out.data.data(), m.rows(), m.cols()) = m;
  return out;
}

inline bool all_finite(MatrixView view) {
  for (std::size_t i = 0; i < view.rows; ++i)
    for (std::size_t j = 0; j < view.cols; ++j)
      if (!std::isfinite(view(i, j))) return false;
  return true;
}

inline Matrix nan_matrix(std::size_t rows, std::size_t cols) {
  return Matrix(rows, cols, std::numeric_limits<double>::quiet_NaN());
}

}  // namespace rudivir::ml::internal
