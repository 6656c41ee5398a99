// The element-wise loop of transforms that map every entry on its own: rows in
// chunks on the pool, each written straight into the caller's buffer.
#pragma once

#include <cstddef>

#include "ml/core/matrix.h"
#include "ml/preprocessing/internal/columns.h"
#include "ml/core/cpu_features.h"

namespace rudivir::ml::preprocessing_internal {

// out[i * out_stride + j] = op(x(i, j), j) for rows [begin, end).
template <typename Op>
[[gnu::always_inline]] inline void map_rows_body(MatrixView x, double* out, std::size_t out_stride, std::size_t begin,
                                                 std::size_t end, const Op& op) {
  const std::size_t d = x.cols;
  for (std::size_t i = begin; i < end; ++i) {
    double* dst = out + i * out_stride;
    if (x.col_stride == 1) {
      const double* src = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
      for (std::size_t j = 0; j < d; ++j) dst[j] = op(src[j], j);
    } else {
      for (std::size_t j = 0; j < d; ++j) dst[j] = op(x(i, j), j);
    }
  }
}

// The same loop compiled for AVX2 hardware too, for its wider vectors. FMA is
// not enabled with it, so no multiply and add are fused: every element rounds
// exactly as in the baseline build.
template <typename Op>
[[gnu::target("avx2")]] void map_rows_avx2(MatrixView x, double* out, std::size_t out_stride, std::size_t begin,
                                           std::size_t end, const Op& op) {
  map_rows_body(x, out, out_stride, begin, end, op);
}

template <typename Op>
void map_rows_baseline(MatrixView x, double* out, std::size_t out_stride, std::size_t begin, std::size_t end,
                       const Op& op) {
  map_rows_body(x, out, out_stride, begin, end, op);
}

// out[i * out_stride + j] = op(x(i, j), j) for every element, rows in chunks on
// the pool; out needs no prior contents, so a fresh buffer is first touched
// here, by the task that fills it. Entries of out past column cols are left alone.
template <typename Op>
void map_columns_into(MatrixView x, double* out, std::size_t out_stride, Op op) {
  const bool avx2 = has_avx2();
  for_row_chunks(x.rows, [&](std::size_t begin, std::size_t end) {
    if (avx2) {
      map_rows_avx2(x, out, out_stride, begin, end, op);
    } else {
      map_rows_baseline(x, out, out_stride, begin, end, op);
    }
  });
}

template <typename Op>
void map_columns_into(MatrixView x, double* out, Op op) {
  map_columns_into(x, out, x.cols, op);
}

}  // namespace rudivir::ml::preprocessing_internal
