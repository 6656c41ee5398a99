// The array types every estimator works on: read-only strided views of 64-bit
// floats (strides count elements and may be negative, so a NumPy array is read in
// place) and the owned row-major Matrix that results come back in.
#pragma once

#include <cstddef>
#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "ml/core/uninitialized_allocator.h"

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

// The storage of a Matrix. Sizing it (resize, or the size-only constructor) leaves
// the new elements unwritten, so a result that is written in full is written once,
// by the threads that fill it; filling constructors fill as std::vector does.
using MatrixStorage = std::vector<double, UninitializedAllocator<double>>;

// Storage holds the same values as a plain vector (found by argument-dependent
// lookup through the allocator; either operand order).
inline bool operator==(const MatrixStorage& a, const std::vector<double>& b) { return std::ranges::equal(a, b); }

// An owned matrix in standard row-major layout.
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  MatrixStorage data;

  Matrix() = default;
  Matrix(std::size_t r, std::size_t c, double fill = 0.0) : rows(r), cols(c), data(r * c, fill) {}
  Matrix(std::size_t r, std::size_t c, MatrixStorage values) : rows(r), cols(c), data(std::move(values)) {}
  // An r×c matrix whose elements are left unwritten: for results the caller
  // writes in full before anything reads them.
  static Matrix uninitialized(std::size_t r, std::size_t c) { return Matrix(r, c, MatrixStorage(r * c)); }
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
    return Matrix(view.rows, view.cols, MatrixStorage(view.data, view.data + n));
  }
  Matrix out = uninitialized(view.rows, view.cols);
  double* dst = out.data.data();
  for (std::size_t i = 0; i < view.rows; ++i)
    for (std::size_t j = 0; j < view.cols; ++j) *dst++ = view(i, j);
  return out;
}

}  // namespace rudivir::ml
