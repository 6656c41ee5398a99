#include "ml/preprocessing/row_transforms.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "ml/preprocessing/internal/columns.h"
#include "ml/preprocessing/internal/map_rows.h"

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

// Four rows' norms on AVX2 hardware, from contiguous rows: four columns at a time
// are transposed so that lane b holds row b, and each lane adds its row's values
// in column order, so every norm is the one the scalar loop gives.
template <NormKind Kind>
[[gnu::target("avx2")]] inline __m256d accumulate4(__m256d norms, __m256d values) {
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), values);
  if constexpr (Kind == NormKind::L1) {
    return _mm256_add_pd(norms, magnitude);
  } else if constexpr (Kind == NormKind::L2) {
    return _mm256_add_pd(norms, _mm256_mul_pd(values, values));
  } else {
    // The larger, the running norm on ties and NaN (as std::max(norm, value)).
    return _mm256_max_pd(magnitude, norms);
  }
}

template <NormKind Kind>
[[gnu::target("avx2")]] inline void four_norms_avx2(const double* const rows[4], std::size_t d, double* norms) {
  __m256d acc = _mm256_set1_pd(kNormStart<Kind>);
  std::size_t j = 0;
  for (; j + 4 <= d; j += 4) {
    const __m256d r0 = _mm256_loadu_pd(rows[0] + j);
    const __m256d r1 = _mm256_loadu_pd(rows[1] + j);
    const __m256d r2 = _mm256_loadu_pd(rows[2] + j);
    const __m256d r3 = _mm256_loadu_pd(rows[3] + j);
    const __m256d even01 = _mm256_unpacklo_pd(r0, r1);  // r0[j] r1[j] r0[j+2] r1[j+2]
    const __m256d odd01 = _mm256_unpackhi_pd(r0, r1);
    const __m256d even23 = _mm256_unpacklo_pd(r2, r3);
    const __m256d odd23 = _mm256_unpackhi_pd(r2, r3);
    acc = accumulate4<Kind>(acc, _mm256_permute2f128_pd(even01, even23, 0x20));  // column j
    acc = accumulate4<Kind>(acc, _mm256_permute2f128_pd(odd01, odd23, 0x20));    // j + 1
    acc = accumulate4<Kind>(acc, _mm256_permute2f128_pd(even01, even23, 0x31));  // j + 2
    acc = accumulate4<Kind>(acc, _mm256_permute2f128_pd(odd01, odd23, 0x31));    // j + 3
  }
  _mm256_storeu_pd(norms, acc);
  for (; j < d; ++j)
    for (std::size_t b = 0; b < 4; ++b) norms[b] = accumulate<Kind>(norms[b], rows[b][j]);
}

// Rows [i, i + Block) of x scaled into out by their norms. The norms of a block
// are summed side by side, column by column: each row's sum keeps its own order,
// and the rows' chains of additions overlap instead of waiting on each other.
// Columns `step` apart (1: contiguous rows, which the compiler vectorises).
template <bool Avx2, NormKind Kind, std::size_t Block, std::ptrdiff_t Fixed>
[[gnu::always_inline]] inline void normalize_block(MatrixView x, double* __restrict out, std::size_t i) {
  const std::size_t d = x.cols;
  const std::ptrdiff_t step = Fixed != 0 ? Fixed : x.col_stride;
  const double* rows[Block];
  for (std::size_t b = 0; b < Block; ++b) rows[b] = x.data + static_cast<std::ptrdiff_t>(i + b) * x.row_stride;
  double norms[Block];
  if constexpr (Avx2 && Fixed == 1 && Block % 4 == 0) {
    for (std::size_t b = 0; b < Block; b += 4) four_norms_avx2<Kind>(rows + b, d, norms + b);
  } else {
    for (std::size_t b = 0; b < Block; ++b) norms[b] = kNormStart<Kind>;
    for (std::size_t j = 0; j < d; ++j) {
      const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(j) * step;
      for (std::size_t b = 0; b < Block; ++b) norms[b] = accumulate<Kind>(norms[b], rows[b][at]);
    }
  }
  for (std::size_t b = 0; b < Block; ++b) {
    const double norm = Kind == NormKind::L2 ? std::sqrt(norms[b]) : norms[b];
    const double* __restrict in = rows[b];
    double* __restrict row = out + (i + b) * d;
    if (norm > 0.0) {
      for (std::size_t j = 0; j < d; ++j) row[j] = in[static_cast<std::ptrdiff_t>(j) * step] / norm;
    } else {
      for (std::size_t j = 0; j < d; ++j) row[j] = in[static_cast<std::ptrdiff_t>(j) * step];
    }
  }
}

template <bool Avx2, NormKind Kind, std::ptrdiff_t Fixed>
[[gnu::always_inline]] inline void normalize_rows_of(MatrixView x, double* out, std::size_t begin, std::size_t end) {
  constexpr std::size_t kBlock = 8;
  std::size_t i = begin;
  for (; i + kBlock <= end; i += kBlock) normalize_block<Avx2, Kind, kBlock, Fixed>(x, out, i);
  for (; i < end; ++i) normalize_block<Avx2, Kind, 1, Fixed>(x, out, i);
}

template <bool Avx2, NormKind Kind>
[[gnu::always_inline]] inline void normalize_rows_of(MatrixView x, double* out, std::size_t begin, std::size_t end) {
  if (x.col_stride == 1) {
    normalize_rows_of<Avx2, Kind, 1>(x, out, begin, end);
  } else {
    normalize_rows_of<Avx2, Kind, 0>(x, out, begin, end);
  }
}

// Rows [begin, end) of x scaled into out by their norms.
template <bool Avx2>
[[gnu::always_inline]] inline void normalize_rows_body(MatrixView x, double* out, NormKind kind, std::size_t begin,
                                                       std::size_t end) {
  switch (kind) {
    case NormKind::L1:
      normalize_rows_of<Avx2, NormKind::L1>(x, out, begin, end);
      break;
    case NormKind::L2:
      normalize_rows_of<Avx2, NormKind::L2>(x, out, begin, end);
      break;
    case NormKind::Max:
      normalize_rows_of<Avx2, NormKind::Max>(x, out, begin, end);
      break;
  }
}

// Also compiled for AVX2 hardware (wider divisions); without FMA, so the squares
// and sums round as in the baseline build.
[[gnu::target("avx2")]] void normalize_rows_avx2(MatrixView x, double* out, NormKind kind, std::size_t begin,
                                                 std::size_t end) {
  normalize_rows_body<true>(x, out, kind, begin, end);
}

void normalize_rows_baseline(MatrixView x, double* out, NormKind kind, std::size_t begin, std::size_t end) {
  normalize_rows_body<false>(x, out, kind, begin, end);
}

}  // namespace

void Normalizer::transform_into(MatrixView x, double* out) const {
  const NormKind kind = norm;
  const bool avx2 = has_avx2();
  // Each task reads its rows twice (norms, then quotients) while they are in cache.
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
  transform_into(x, out.data.data());
  return out;
}

void Binarizer::transform_into(MatrixView x, double* out) const {
  const double t = threshold;
  preprocessing_internal::map_columns_into(x, out, [t](double v, std::size_t) { return v > t ? 1.0 : 0.0; });
}

}  // namespace rudivir::ml
