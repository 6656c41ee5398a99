#include "ml/preprocessing/row_transforms.h"

#include <algorithm>
#include <cmath>

#include "ml/preprocessing/internal/columns.h"

namespace rudivir::ml {

std::optional<NormKind> norm_kind_from_text(std::string_view text) {
  if (text == "l1") return NormKind::L1;
  if (text == "l2") return NormKind::L2;
  if (text == "max") return NormKind::Max;
  return std::nullopt;
}

Matrix Normalizer::transform(MatrixView x) const {
  Matrix out(x.rows, x.cols);
  transform_into(x, out.data.data());
  return out;
}

namespace {

// Rows [begin, end) of x copied into out and scaled there by their norm.
[[gnu::always_inline]] inline void normalize_rows_body(MatrixView x, double* out, NormKind kind, std::size_t begin,
                                                       std::size_t end) {
  const std::size_t d = x.cols;
  for (std::size_t i = begin; i < end; ++i) {
    double* row = out + i * d;
    for (std::size_t j = 0; j < d; ++j) row[j] = x(i, j);
    double value = 0.0;
    switch (kind) {
      case NormKind::L1:
        value = -0.0;
        for (std::size_t j = 0; j < d; ++j) value += std::abs(row[j]);
        break;
      case NormKind::L2:
        for (std::size_t j = 0; j < d; ++j) value += row[j] * row[j];
        value = std::sqrt(value);
        break;
      case NormKind::Max:
        for (std::size_t j = 0; j < d; ++j) value = std::max(value, std::abs(row[j]));
        break;
    }
    if (value > 0.0)
      for (std::size_t j = 0; j < d; ++j) row[j] /= value;
  }
}

// Also compiled for AVX2 hardware (wider divisions); without FMA, so the squares
// and sums round as in the baseline build.
[[gnu::target("avx2")]] void normalize_rows_avx2(MatrixView x, double* out, NormKind kind, std::size_t begin,
                                                 std::size_t end) {
  normalize_rows_body(x, out, kind, begin, end);
}

void normalize_rows_baseline(MatrixView x, double* out, NormKind kind, std::size_t begin, std::size_t end) {
  normalize_rows_body(x, out, kind, begin, end);
}

}  // namespace

void Normalizer::transform_into(MatrixView x, double* out) const {
  const NormKind kind = norm;
  const bool avx2 = preprocessing_internal::has_avx2();
  // Each task copies its rows and scales them in place: one pass over the input.
  preprocessing_internal::for_row_chunks(x.rows, [&](std::size_t begin, std::size_t end) {
    if (avx2) {
      normalize_rows_avx2(x, out, kind, begin, end);
    } else {
      normalize_rows_baseline(x, out, kind, begin, end);
    }
  });
}

Matrix Binarizer::transform(MatrixView x) const {
  Matrix out(x.rows, x.cols);
  const double t = threshold;
  preprocessing_internal::for_row_chunks(x.rows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t j = 0; j < x.cols; ++j) out.data[i * x.cols + j] = x(i, j) > t ? 1.0 : 0.0;
  });
  return out;
}

}  // namespace rudivir::ml
