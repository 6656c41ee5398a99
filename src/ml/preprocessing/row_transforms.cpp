#include "ml/preprocessing/row_transforms.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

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

// The norm of a row, accumulated value by value in column order.
template <NormKind Kind>
constexpr double kNormStart = Kind == NormKind::L1 ? -0.0 : 0.0;

template <NormKind Kind>
[[gnu::always_inline]] inline double accumulate(double norm, double value) {
  if constexpr (Kind == NormKind::L1) {
    return norm + std::abs(value);
  } else if constexpr (Kind == NormKind::L2) {
    return norm + value * value;
  } else {
    return std::max(norm, std::abs(value));
  }
}

// Rows [i, i + Block) copied into out and scaled there by their norm. The norms
// of a block are summed side by side, column by column: each row's sum keeps its
// own order, and the rows' chains of additions overlap instead of waiting on
// each other.
template <NormKind Kind, std::size_t Block>
[[gnu::always_inline]] inline void normalize_block(MatrixView x, double* out, std::size_t i) {
  const std::size_t d = x.cols;
  double norms[Block];
  for (std::size_t b = 0; b < Block; ++b) norms[b] = kNormStart<Kind>;
  for (std::size_t j = 0; j < d; ++j) {
    for (std::size_t b = 0; b < Block; ++b) {
      const double value = x(i + b, j);
      out[(i + b) * d + j] = value;
      norms[b] = accumulate<Kind>(norms[b], value);
    }
  }
  for (std::size_t b = 0; b < Block; ++b) {
    const double norm = Kind == NormKind::L2 ? std::sqrt(norms[b]) : norms[b];
    double* row = out + (i + b) * d;
    if (norm > 0.0)
      for (std::size_t j = 0; j < d; ++j) row[j] /= norm;
  }
}

template <NormKind Kind>
[[gnu::always_inline]] inline void normalize_rows_of(MatrixView x, double* out, std::size_t begin, std::size_t end) {
  constexpr std::size_t kBlock = 4;
  std::size_t i = begin;
  for (; i + kBlock <= end; i += kBlock) normalize_block<Kind, kBlock>(x, out, i);
  for (; i < end; ++i) normalize_block<Kind, 1>(x, out, i);
}

// Rows [begin, end) of x copied into out and scaled there by their norm.
[[gnu::always_inline]] inline void normalize_rows_body(MatrixView x, double* out, NormKind kind, std::size_t begin,
                                                       std::size_t end) {
  switch (kind) {
    case NormKind::L1:
      normalize_rows_of<NormKind::L1>(x, out, begin, end);
      break;
    case NormKind::L2:
      normalize_rows_of<NormKind::L2>(x, out, begin, end);
      break;
    case NormKind::Max:
      normalize_rows_of<NormKind::Max>(x, out, begin, end);
      break;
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
