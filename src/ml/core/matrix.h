// The array types every estimator works on: read-only strided views of 64-bit
// floats (strides count elements and may be negative, so a NumPy array is read in
// place) and the owned row-major Matrix that results come back in.
#pragma once

#include <cstddef>
#include <algorithm>
#include <span>
#include <utility>
#include <vector>

namespace rudivir::ml {

struct MatrixView {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 1;

  static MatrixView row_major(const double* data, std::size_t rows, std::size_t cols) {
    return {data, rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
  }
  double operator()(std::size_t i, std::size_t j) const {
    return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
  }
  // Rows laid end to end in memory, so the whole matrix is one run.
  bool is_contiguous_row_major() const {
    return col_stride == 1 && (rows <= 1 || row_stride == static_cast<std::ptrdiff_t>(cols));
  }
  MatrixView transposed() const { return {data, cols, rows, col_stride, row_stride}; }
  bool empty() const { return rows == 0 || cols == 0; }
};

struct VectorView {
  const double* data = nullptr;
  std::size_t size = 0;
  std::ptrdiff_t stride = 1;

  static VectorView of(std::span<const double> values) { return {values.data(), values.size(), 1}; }
  double operator[](std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
  bool empty() const { return size == 0; }
};

// An owned matrix in standard row-major layout.
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> data;

  Matrix() = default;
  Matrix(std::size_t r, std::size_t c, double fill = 0.0) : rows(r), cols(c), data(r * c, fill) {}
  Matrix(std::size_t r, std::size_t c, std::vector<double> values) : rows(r), cols(c), data(std::move(values)) {}
  // A row-major copy of any view.
  static Matrix copy_of(MatrixView view);

  double& operator()(std::size_t i, std::size_t j) { return data[i * cols + j]; }
  double operator()(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
  MatrixView view() const { return MatrixView::row_major(data.data(), rows, cols); }
  std::span<const double> row(std::size_t i) const { return {data.data() + i * cols, cols}; }

  friend bool operator==(const Matrix&, const Matrix&) = default;
};

inline Matrix Matrix::copy_of(MatrixView view) {
  if (view.is_contiguous_row_major()) {
    // One pass: the elements are copied into fresh storage, never zeroed first.
    const std::size_t n = view.rows * view.cols;
    if (n == 0) return Matrix(view.rows, view.cols);
    return Matrix(view.rows, view.cols, std::vector<double>(view.data, view.data + n));
  }
  Matrix out(view.rows, view.cols);
  double* dst = out.data.data();
  for (std::size_t i = 0; i < view.rows; ++i)
    for (std::size_t j = 0; j < view.cols; ++j) *dst++ = view(i, j);
  return out;
}

}  // namespace rudivir::ml
