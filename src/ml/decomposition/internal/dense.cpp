#include "ml/decomposition/internal/dense.h"

#include <Eigen/Core>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/decomposition/internal/grouped_loop.h"
#include "ml/decomposition/internal/vector_math.h"
#include "ml/linalg/internal/eigen_bridge.h"
#include "ml/linalg/internal/ordered_product.h"

namespace rudivir::ml::decomposition_internal {

namespace {

using internal::ConstRowMajorMap;
using internal::RowMajorMap;
using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// A row-major Eigen matrix of the view: a map when the view is contiguous, else a copy.
template <typename Use>
auto with_eigen(MatrixView v, Use&& use) {
  internal::prepare_blas();
  const auto r = static_cast<Eigen::Index>(v.rows), c = static_cast<Eigen::Index>(v.cols);
  if (v.is_contiguous_row_major() || v.empty()) {
    static const double kNothing = 0.0;
    return use(ConstRowMajorMap(v.empty() ? &kNothing : v.data, r, c));
  }
  RowMajor copy(r, c);
  for (std::size_t i = 0; i < v.rows; ++i)
    for (std::size_t j = 0; j < v.cols; ++j) copy(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v(i, j);
  return use(ConstRowMajorMap(copy.data(), r, c));
}

MatrixView row_range(MatrixView v, std::size_t begin, std::size_t end) {
  MatrixView out = v;
  if (end > begin) out.data = v.data + static_cast<std::ptrdiff_t>(begin) * v.row_stride;
  out.rows = end - begin;
  return out;
}

}  // namespace

std::vector<double> column_means(MatrixView x) {
  std::vector<double> mean(x.cols, 0.0);
  if (x.rows == 0) return mean;
  for (std::size_t i = 0; i < x.rows; ++i) {
    if (x.col_stride == 1) {
      const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
      for (std::size_t j = 0; j < x.cols; ++j) mean[j] += row[j];
    } else {
      for (std::size_t j = 0; j < x.cols; ++j) mean[j] += x(i, j);
    }
  }
  const double n = static_cast<double>(x.rows);
  for (double& m : mean) m /= n;
  return mean;
}

Matrix centred(MatrixView x, std::span<const double> mean) {
  Matrix out = Matrix::copy_of(x);
  if (mean.empty()) return out;
  for (std::size_t i = 0; i < out.rows; ++i) {
    double* row = out.data.data() + i * out.cols;
    for (std::size_t j = 0; j < out.cols; ++j) row[j] -= mean[j];
  }
  return out;
}

void project_rows_into(MatrixView x, MatrixView w, double* out) {
  if (x.rows == 0 || w.rows == 0 || w.cols == 0) return;
  RowMajorMap o(out, static_cast<Eigen::Index>(x.rows), static_cast<Eigen::Index>(w.rows));
  with_eigen(w, [&](const ConstRowMajorMap& wm) {
    return with_eigen(x, [&](const ConstRowMajorMap& xm) {
      o.noalias() = xm * wm.transpose();
      return 0;
    });
  });
}

void project_rows_into(MatrixView x, const Matrix& w, double* out) { project_rows_into(x, w.view(), out); }

Matrix project(MatrixView x, std::span<const double> mean, const Matrix& w) {
  const std::size_t k = w.rows, d = w.cols;
  if (x.rows == 0 || k == 0 || d == 0) return Matrix(x.rows, k);
  // Every entry is written by its block below.
  Matrix out = Matrix::uninitialized(x.rows, k);
  // Blocks of rows, centred on the fly when the rows are contiguous (copied and
  // centred into a small buffer when not); each entry's bits depend on its row
  // only, so the blocks are free to follow the work.
  constexpr std::size_t kRows = 32;
  const std::size_t blocks = (x.rows + kRows - 1) / kRows;
  for_each_grouped(blocks, static_cast<double>(kRows * k * d), [&](std::size_t b) {
    const std::size_t begin = b * kRows, count = std::min(x.rows, begin + kRows) - begin;
    const MatrixView rows = row_range(x, begin, begin + count);
    double* o = out.data.data() + begin * k;
    if (rows.col_stride == 1) {
      if (mean.empty()) {
        dot_rows(rows.data, rows.row_stride, count, w.data.data(), k, d, o, k);
      } else {
        dot_centred_rows(rows.data, rows.row_stride, count, mean.data(), w.data.data(), k, d, o, k);
      }
      return;
    }
    const auto centred = std::make_unique_for_overwrite<double[]>(count * d);
    for (std::size_t i = 0; i < count; ++i) {
      double* row = centred.get() + i * d;
      for (std::size_t j = 0; j < d; ++j) row[j] = rows(i, j);
      if (!mean.empty())
        for (std::size_t j = 0; j < d; ++j) row[j] -= mean[j];
    }
    dot_rows(centred.get(), static_cast<std::ptrdiff_t>(d), count, w.data.data(), k, d, o, k);
  });
  return out;
}

namespace {

// A·B, or A·Bᵀ when `transposed`, chunk by chunk on the pool.
Matrix product(MatrixView a, MatrixView b, bool transposed) {
  Matrix out(a.rows, transposed ? b.rows : b.cols);
  if (out.data.empty() || a.cols == 0) return out;
  const std::size_t chunks = product_chunks(a.rows);
  parallel::for_each_if(chunks > 1, chunks, [&](std::size_t c) {
    const auto [begin, end] = product_chunk(a.rows, c);
    product_into(row_range(a, begin, end), b, transposed, out.data.data() + begin * out.cols);
  });
  return out;
}

}  // namespace

void product_into(MatrixView a, MatrixView b, bool transposed, double* out) {
  const std::size_t cols = transposed ? b.rows : b.cols;
  if (a.rows == 0 || cols == 0) return;
  RowMajorMap o(out, static_cast<Eigen::Index>(a.rows), static_cast<Eigen::Index>(cols));
  if (a.cols == 0) {
    o.setZero();
    return;
  }
  with_eigen(b, [&](const ConstRowMajorMap& bm) {
    return with_eigen(a, [&](const ConstRowMajorMap& am) {
      if (transposed) {
        o.noalias() = am * bm.transpose();
      } else {
        o.noalias() = am * bm;
      }
      return 0;
    });
  });
}

bool one_panel_product(std::size_t rows, std::size_t cols, std::size_t depth) {
  // The result is row-major, so the kernel runs on its transpose.
  const auto r = static_cast<Eigen::Index>(rows), c = static_cast<Eigen::Index>(cols),
             d = static_cast<Eigen::Index>(depth);
  const auto blocks = internal::kernel_blocks(c, r, d);
  // Row and column blocks of whole groups of four leave the pairing rule above to
  // the same rows and columns as one block would.
  return blocks && blocks->kc == d && (blocks->mc >= c || blocks->mc % 4 == 0) &&
         (blocks->nc >= r || blocks->nc % 4 == 0);
}

Matrix times(MatrixView a, MatrixView b) { return product(a, b, false); }

Matrix times_transposed(MatrixView a, MatrixView b) { return product(a, b, true); }

std::expected<void, MlError> check_finite_rows(MatrixView x) {
  // Pieces of whole rows are tested in vector lanes, on the pool when there are
  // several; the first piece (in row order) with a non-finite element is searched
  // again by check_finite for the element and its message.
  if (x.col_stride != 1 || x.empty()) return check_finite(x);
  constexpr std::size_t kPieceElements = std::size_t{1} << 17;
  const std::size_t per_piece = std::max<std::size_t>(1, kPieceElements / x.cols);
  const std::size_t pieces = (x.rows + per_piece - 1) / per_piece;
  const bool contiguous = x.is_contiguous_row_major();
  auto clean = [&](std::size_t begin, std::size_t end) {
    if (contiguous) return all_finite(x.data + begin * x.cols, (end - begin) * x.cols);
    for (std::size_t i = begin; i < end; ++i)
      if (!all_finite(x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride, x.cols)) return false;
    return true;
  };
  std::vector<char> flagged(pieces, 0);
  auto test = [&](std::size_t k) {
    const std::size_t begin = k * per_piece, end = std::min(x.rows, begin + per_piece);
    flagged[k] = clean(begin, end) ? 0 : 1;
  };
  if (pieces == 1) {
    test(0);
  } else {
    parallel::for_each(pieces, test);
  }
  for (std::size_t k = 0; k < pieces; ++k)
    if (flagged[k] != 0) {
      const std::size_t begin = k * per_piece, end = std::min(x.rows, begin + per_piece);
      return check_finite(row_range(x, begin, end));
    }
  return {};
}

MlError feature_mismatch(std::size_t expected, std::size_t got) {
  return MlError::dimension_mismatch(std::to_string(expected) + " features", std::to_string(got) + " features");
}

std::expected<void, MlError> check_input(std::size_t n_features, MatrixView x) {
  if (x.cols != n_features) return std::unexpected(feature_mismatch(n_features, x.cols));
  return check_predict_input(x);
}

std::size_t checked_elements(std::size_t rows, std::size_t cols) {
  if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / sizeof(double) / cols) throw std::bad_alloc();
  return rows * cols;
}

}  // namespace rudivir::ml::decomposition_internal
