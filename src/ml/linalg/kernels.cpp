#include "ml/linalg/kernels.h"

#include <cmath>
#include <string>

#include "ml/core/parallel.h"
#include "ml/core/vector_exp.h"
#include "ml/core/vector_loop.h"
#include "ml/linalg/internal/eigen_bridge.h"

namespace rudivir::ml {
namespace {

using internal::EigenMatrix;

// Rows of X per task. Fixed, so the result never depends on the thread count.
constexpr std::size_t kRowsPerTask = 64;
// Rows of X per task of the squared norms.
constexpr std::size_t kNormRowsPerTask = 4096;

std::expected<void, MlError> same_width(MatrixView x, MatrixView y) {
  if (x.cols == y.cols) return {};
  return std::unexpected(MlError::dimension_mismatch(std::to_string(x.cols) + " features",
                                                     std::to_string(y.cols) + " features"));
}

// out = X·Yᵀ, then finish(i, row) over each finished block of rows. Each block is
// written in full by its task (product, then finish), so the result is never
// zero-filled and its pages are first touched by the threads that fill them.
template <typename Finish>
Matrix gram(MatrixView x, MatrixView y, Finish finish) {
  Matrix out = Matrix::uninitialized(x.rows, y.rows);
  if (out.data.empty()) return out;
  const auto m = static_cast<Eigen::Index>(y.rows);
  auto blocks = [&](const auto& xe, const auto& yt) {
    parallel::for_each_chunk(x.rows, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
      const auto rows = static_cast<Eigen::Index>(end - begin);
      internal::RowMajorMap block(out.data.data() + begin * y.rows, rows, m);
      block.noalias() = xe.middleRows(static_cast<Eigen::Index>(begin), rows) * yt;
      for (std::size_t i = begin; i < end; ++i) finish(i, out.data.data() + i * y.rows);
    });
  };
  if (x.is_contiguous_row_major() && y.is_contiguous_row_major()) {
    // The product reads row-major operands in place: no column-major copies.
    internal::prepare_blas();
    const auto cols = static_cast<Eigen::Index>(x.cols);
    blocks(internal::ConstRowMajorMap(x.data, static_cast<Eigen::Index>(x.rows), cols),
           internal::ConstRowMajorMap(y.data, m, cols).transpose());
  } else {
    blocks(internal::to_eigen(x), EigenMatrix(internal::to_eigen(y).transpose()));
  }
  return out;
}

// The clamped distance of a row product p to row norms a and b: sqrt(max(a + b −
// 2p, 0)), a NaN clamped to 0 as well.
inline double clamped_distance(double a, double b, double p) {
  const double s = a + b - 2.0 * p;
  return std::sqrt(s > 0.0 ? s : 0.0);
}

// row[j] = d_j and scale · d_j² over a row of products, with b the other side's
// norms. Their square roots are of values never negative, so the build drops
// errno for this file and the loops run on vectors.
RUDIVIR_VECTOR_LOOP void distances_in_place(double* row, double a, const double* b, std::size_t m) {
  for (std::size_t j = 0; j < m; ++j) row[j] = clamped_distance(a, b[j], row[j]);
}
RUDIVIR_VECTOR_LOOP void squared_distances_in_place(double* row, double a, const double* b, std::size_t m,
                                                    double scale) {
  for (std::size_t j = 0; j < m; ++j) {
    const double d = clamped_distance(a, b[j], row[j]);
    row[j] = scale * (d * d);
  }
}

double integer_power(double base, std::int32_t degree) {
  std::int64_t e = degree;
  const bool reciprocal = e < 0;
  if (reciprocal) e = -e;
  double result = 1.0;
  while (e > 0) {
    if (e & 1) result *= base;
    base *= base;
    e >>= 1;
  }
  return reciprocal ? 1.0 / result : result;
}

}  // namespace

std::vector<double> row_norms_squared(MatrixView x) {
  std::vector<double> sums(x.rows);
  // Each row is summed in column order on one task, whatever the thread count.
  parallel::for_each_chunk(x.rows, kNormRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double s = 0.0;
      for (std::size_t j = 0; j < x.cols; ++j) {
        const double v = x(i, j);
        s += v * v;
      }
      sums[i] = s;
    }
  });
  return sums;
}

std::expected<Matrix, MlError> euclidean_distances(MatrixView x, MatrixView y) {
  if (auto ok = same_width(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const std::vector<double> a = row_norms_squared(x);
  const std::vector<double> b = row_norms_squared(y);
  return gram(x, y, [&](std::size_t i, double* row) { distances_in_place(row, a[i], b.data(), y.rows); });
}

std::expected<Matrix, MlError> rbf_kernel(MatrixView x, MatrixView y, double gamma) {
  if (auto ok = same_width(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const std::vector<double> a = row_norms_squared(x);
  const std::vector<double> b = row_norms_squared(y);
  return gram(x, y, [&](std::size_t i, double* row) {
    squared_distances_in_place(row, a[i], b.data(), y.rows, -gamma);
    vector_exp_in_place(row, y.rows);
  });
}

std::expected<Matrix, MlError> polynomial_kernel(MatrixView x, MatrixView y, std::int32_t degree, double gamma,
                                                 double coef0) {
  if (auto ok = same_width(x, y); !ok) return std::unexpected(std::move(ok.error()));
  return gram(x, y, [&](std::size_t, double* row) {
    for (std::size_t j = 0; j < y.rows; ++j) row[j] = integer_power(coef0 + gamma * row[j], degree);
  });
}

}  // namespace rudivir::ml
