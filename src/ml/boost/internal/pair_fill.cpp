#include "ml/boost/internal/pair_fill.h"

#include <immintrin.h>

#include <bit>
#include <cstring>
#include <type_traits>

#include "ml/boost/internal/signed_probability.h"
#include "ml/core/cpu_features.h"

namespace rudivir::ml::boost_internal {

namespace {

template <typename V, bool kInOrder, bool kCount, bool kSigned, typename Index>
void baseline_pass(const std::uint8_t* col_a, const std::uint8_t* col_b, const Index* order, const double* gradients,
                   const double* hessians, std::size_t count, CompensatedSums<V>* a, CompensatedSums<V>* b,
                   std::uint32_t* counts_a, std::uint32_t* counts_b) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t s = kInOrder ? i : order[i];
    const V x = sample_values<V, kSigned>(gradients, hessians, i);
    const std::uint8_t ba = col_a[s];
    const std::uint8_t bb = col_b[s];
    a[ba].add(x);
    b[bb].add(x);
    if constexpr (kCount) {
      ++counts_a[ba];
      ++counts_b[bb];
    }
  }
}

template <typename V, bool kInOrder, bool kCount, bool kSigned, typename Index>
void baseline_pass_one(const std::uint8_t* col, const Index* order, const double* gradients, const double* hessians,
                       std::size_t count, CompensatedSums<V>* a, std::uint32_t* counts) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t b = col[kInOrder ? i : order[i]];
    a[b].add(sample_values<V, kSigned>(gradients, hessians, i));
    if constexpr (kCount) ++counts[b];
  }
}

// a + b, which keeps a's NaN where both are NaN (the processor keeps its first
// operand's), as sum_plus does for the baseline pass: the compiler takes an add
// of vectors as commutative and may put either operand first, which changes
// nothing but a NaN's sign or payload.
[[gnu::target("avx2")]] inline __m256d add_keeping_nan_of(__m256d a, __m256d b) {
  __m256d sum;
  asm("vaddpd %2, %1, %0" : "=x"(sum) : "x"(a), "x"(b));
  return sum;
}

// The step of V Pair with x = (gradient, hessian, gradient, hessian).
[[gnu::target("avx2")]] [[gnu::always_inline]] inline void avx2_pair_step(char* ca, char* cb, __m256d x) {
  double* a = reinterpret_cast<double*>(ca);
  double* b = reinterpret_cast<double*>(cb);
  const __m256d va = _mm256_load_pd(a);
  const __m256d vb = _mm256_load_pd(b);
  const __m256d sum = _mm256_permute2f128_pd(va, vb, 0x20);
  const __m256d comp = _mm256_permute2f128_pd(va, vb, 0x31);
  const __m256d y = _mm256_sub_pd(x, comp);
  const __m256d t = add_keeping_nan_of(sum, y);
  const __m256d c = _mm256_sub_pd(_mm256_sub_pd(t, sum), y);
  _mm256_store_pd(a, _mm256_permute2f128_pd(t, c, 0x20));
  _mm256_store_pd(b, _mm256_permute2f128_pd(t, c, 0x31));
}

// The steps' x (see avx2_pair_step) of four samples from their signed
// probabilities: binary_values on four lanes at once, the same operations lane by
// lane.
[[gnu::target("avx2")]] [[gnu::always_inline]] inline void avx2_binary_values(const double* c, __m256d* x) {
  const __m256d v = _mm256_loadu_pd(c);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d p = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
  const __m256d y = _mm256_blendv_pd(_mm256_setzero_pd(), one, v);
  const __m256d g = _mm256_sub_pd(p, y);
  const __m256d h = _mm256_max_pd(_mm256_set1_pd(1e-15), _mm256_mul_pd(p, _mm256_sub_pd(one, p)));
  const __m256d even = _mm256_unpacklo_pd(g, h);
  const __m256d odd = _mm256_unpackhi_pd(g, h);
  x[0] = _mm256_permute2f128_pd(even, even, 0x00);
  x[1] = _mm256_permute2f128_pd(odd, odd, 0x00);
  x[2] = _mm256_permute2f128_pd(even, even, 0x11);
  x[3] = _mm256_permute2f128_pd(odd, odd, 0x11);
}

// avx2_binary_values of the eight samples at c.
[[gnu::target("avx2")]] [[gnu::always_inline]] inline void avx2_binary_values_of_eight(const double* c, __m256d* x) {
  avx2_binary_values(c, x);
  avx2_binary_values(c + 4, x + 4);
}

// One sample's step into the cells at ca (feature a's) and cb (feature b's),
// with its gradient at g and its hessian at h (V Pair; kSigned: its signed
// probability at g).
//
// V Pair: a cell is its two sums, then their two compensations (32 bytes,
// aligned). The lanes hold (gradient, hessian) of feature a, then of feature b:
// one load of each cell, a lane swap into sums and compensations, the step, the
// swap back, one store of each cell.
//
// V double: a cell is its sum, then its compensation. The lanes hold (sum,
// compensation) of a, then of b; with x in every lane and the lanes of each pair
// swapped, lane 0 of each pair runs the step (y = x - c; t = S + y; c = (t - S) -
// y) while lane 1 computes what is dropped, and the results' lanes 0 are put back
// side by side.
template <typename V, bool kSigned>
[[gnu::target("avx2")]] [[gnu::always_inline]] inline void avx2_step(char* ca, char* cb, const double* g,
                                                                     const double* h) {
  if constexpr (std::is_same_v<V, double>) {
    double* a = reinterpret_cast<double*>(ca);
    double* b = reinterpret_cast<double*>(cb);
    const __m256d x = _mm256_broadcast_sd(g);
    const __m256d v = _mm256_loadu2_m128d(b, a);
    const __m256d y = _mm256_sub_pd(x, _mm256_permute_pd(v, 0b0101));
    const __m256d t = add_keeping_nan_of(v, y);
    const __m256d c = _mm256_sub_pd(_mm256_sub_pd(t, v), y);
    _mm256_storeu2_m128d(b, a, _mm256_unpacklo_pd(t, c));
  } else {
    __m128d x2;
    if constexpr (kSigned) {
      x2 = binary_values(*g);
    } else {
      x2 = _mm_set_pd(*h, *g);
    }
    avx2_pair_step(ca, cb, _mm256_set_m128d(x2, x2));
  }
}

// log2 of the size of V's cell.
template <typename V>
inline constexpr unsigned kCellShift = std::countr_zero(sizeof(CompensatedSums<V>));

// Bin k of eight read in one load, times the size of V's cell: the cell's offset.
template <typename V>
[[gnu::always_inline]] inline std::size_t cell_offset(std::uint64_t bins, unsigned k) {
  constexpr unsigned kShift = kCellShift<V>;
  constexpr std::uint64_t kOffsetMask = std::uint64_t{255} << kShift;
  return static_cast<std::size_t>((k * 8 < kShift ? bins << (kShift - k * 8) : bins >> (k * 8 - kShift)) &
                                  kOffsetMask);
}

// Counts the sample of the cell at `offset` (see cell_offset): the count's offset
// is the cell's, scaled to four bytes a count.
template <typename V>
[[gnu::always_inline]] inline void count_at(std::uint32_t* counts, std::size_t offset) {
  constexpr unsigned kShift = kCellShift<V>;
  ++*reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(counts) + (offset >> (kShift - 2)));
}

// The AVX2 pass. Samples in place read eight bins of each column in one load and
// take each cell's offset from it by a shift and a mask: two loads fewer a sample,
// in a loop that its loads, stores and vector steps bound. Signed probabilities
// are decoded four at a time.
template <typename V, bool kInOrder, bool kCount, bool kSigned, typename Index>
[[gnu::target("avx2")]] void avx2_pass(const std::uint8_t* col_a, const std::uint8_t* col_b, const Index* order,
                                       const double* gradients, const double* hessians, std::size_t count,
                                       CompensatedSums<V>* a, CompensatedSums<V>* b, std::uint32_t* counts_a,
                                       std::uint32_t* counts_b) {
  constexpr unsigned kShift = kCellShift<V>;
  char* cells_a = reinterpret_cast<char*>(a);
  char* cells_b = reinterpret_cast<char*>(b);
  std::size_t i = 0;
  if constexpr (kInOrder) {
    for (; i + 8 <= count; i += 8) {
      std::uint64_t bins_a;
      std::uint64_t bins_b;
      std::memcpy(&bins_a, col_a + i, sizeof bins_a);
      std::memcpy(&bins_b, col_b + i, sizeof bins_b);
      // Signed probabilities: the eight samples' values four at a time.
      __m256d x[8];
      if constexpr (kSigned) avx2_binary_values_of_eight(gradients + i, x);
#pragma GCC unroll 8
      for (unsigned k = 0; k < 8; ++k) {
        const std::size_t at_a = cell_offset<V>(bins_a, k);
        const std::size_t at_b = cell_offset<V>(bins_b, k);
        if constexpr (kSigned) {
          avx2_pair_step(cells_a + at_a, cells_b + at_b, x[k]);
        } else {
          avx2_step<V, false>(cells_a + at_a, cells_b + at_b, gradients + i + k,
                              std::is_same_v<V, double> ? nullptr : hessians + i + k);
        }
        if constexpr (kCount) {
          count_at<V>(counts_a, at_a);
          count_at<V>(counts_b, at_b);
        }
      }
    }
  }
  if constexpr (kSigned) {
    for (; i + 4 <= count; i += 4) {
      __m256d x[4];
      avx2_binary_values(gradients + i, x);
#pragma GCC unroll 4
      for (unsigned k = 0; k < 4; ++k) {
        const std::size_t s = kInOrder ? i + k : order[i + k];
        const std::uint8_t ba = col_a[s];
        const std::uint8_t bb = col_b[s];
        avx2_pair_step(cells_a + (std::size_t{ba} << kShift), cells_b + (std::size_t{bb} << kShift), x[k]);
        if constexpr (kCount) {
          ++counts_a[ba];
          ++counts_b[bb];
        }
      }
    }
  }
  for (; i < count; ++i) {
    const std::size_t s = kInOrder ? i : order[i];
    const std::uint8_t ba = col_a[s];
    const std::uint8_t bb = col_b[s];
    avx2_step<V, kSigned>(cells_a + (std::size_t{ba} << kShift), cells_b + (std::size_t{bb} << kShift),
                          gradients + i, std::is_same_v<V, double> || kSigned ? nullptr : hessians + i);
    if constexpr (kCount) {
      ++counts_a[ba];
      ++counts_b[bb];
    }
  }
}

[[gnu::target("avx2")]] inline __m128d add_keeping_nan_of(__m128d a, __m128d b) {
  __m128d sum;
  asm("vaddpd %2, %1, %0" : "=x"(sum) : "x"(a), "x"(b));
  return sum;
}

// One sample's step into the cell at c with x: V Pair, x = (gradient, hessian)
// into the cell's sums and then their compensations; V double, x the gradient in
// both lanes into the cell's sum and compensation, lane 0 running the step (as
// avx2_step's pairs of lanes do).
template <typename V>
[[gnu::target("avx2")]] [[gnu::always_inline]] inline void avx2_step_one(char* c, __m128d x) {
  double* cell = reinterpret_cast<double*>(c);
  if constexpr (std::is_same_v<V, double>) {
    const __m128d v = _mm_load_pd(cell);
    const __m128d y = _mm_sub_pd(x, _mm_permute_pd(v, 0b01));
    const __m128d t = add_keeping_nan_of(v, y);
    _mm_store_pd(cell, _mm_unpacklo_pd(t, _mm_sub_pd(_mm_sub_pd(t, v), y)));
  } else {
    const __m128d sum = _mm_load_pd(cell);
    const __m128d y = _mm_sub_pd(x, _mm_load_pd(cell + 2));
    const __m128d t = add_keeping_nan_of(sum, y);
    _mm_store_pd(cell, t);
    _mm_store_pd(cell + 2, _mm_sub_pd(_mm_sub_pd(t, sum), y));
  }
}

// Sample i's x for avx2_step_one.
template <typename V, bool kSigned>
[[gnu::target("avx2")]] [[gnu::always_inline]] inline __m128d one_x(const double* g, const double* h, std::size_t i) {
  if constexpr (std::is_same_v<V, double>) {
    return _mm_loaddup_pd(g + i);
  } else if constexpr (kSigned) {
    return binary_values(g[i]);
  } else {
    return _mm_set_pd(h[i], g[i]);
  }
}

// avx2_pass for one feature, eight bins a load in place, signed probabilities
// four at a time.
template <typename V, bool kInOrder, bool kCount, bool kSigned, typename Index>
[[gnu::target("avx2")]] void avx2_pass_one(const std::uint8_t* col, const Index* order, const double* gradients,
                                           const double* hessians, std::size_t count, CompensatedSums<V>* a,
                                           std::uint32_t* counts) {
  constexpr unsigned kShift = kCellShift<V>;
  char* cells = reinterpret_cast<char*>(a);
  std::size_t i = 0;
  if constexpr (kInOrder) {
    for (; i + 8 <= count; i += 8) {
      std::uint64_t bins;
      std::memcpy(&bins, col + i, sizeof bins);
      __m256d x[8];
      if constexpr (kSigned) avx2_binary_values_of_eight(gradients + i, x);
#pragma GCC unroll 8
      for (unsigned k = 0; k < 8; ++k) {
        const std::size_t at = cell_offset<V>(bins, k);
        if constexpr (kSigned) {
          avx2_step_one<V>(cells + at, _mm256_castpd256_pd128(x[k]));
        } else {
          avx2_step_one<V>(cells + at, one_x<V, false>(gradients, hessians, i + k));
        }
        if constexpr (kCount) count_at<V>(counts, at);
      }
    }
  }
  if constexpr (kSigned) {
    for (; i + 4 <= count; i += 4) {
      __m256d x[4];
      avx2_binary_values(gradients + i, x);
#pragma GCC unroll 4
      for (unsigned k = 0; k < 4; ++k) {
        const std::uint8_t b = col[kInOrder ? i + k : order[i + k]];
        avx2_step_one<V>(cells + (std::size_t{b} << kShift), _mm256_castpd256_pd128(x[k]));
        if constexpr (kCount) ++counts[b];
      }
    }
  }
  for (; i < count; ++i) {
    const std::uint8_t b = col[kInOrder ? i : order[i]];
    avx2_step_one<V>(cells + (std::size_t{b} << kShift), one_x<V, kSigned>(gradients, hessians, i));
    if constexpr (kCount) ++counts[b];
  }
}

static_assert(sizeof(CompensatedSums<double>) == 2 * sizeof(double) && alignof(CompensatedSums<Pair>) == 32 &&
              sizeof(CompensatedSums<Pair>) == 4 * sizeof(double));

// kind.template operator()<kInOrder, kCount, kSigned>() for a pass over samples in
// place (or not), counted (or not), of signed probabilities (V Pair without
// hessians) or not.
template <typename V, typename Kind>
void with_pass_kind(bool in_order, bool counted, const double* hessians, const Kind& kind) {
  const auto values = [&]<bool kInOrder, bool kCount>() {
    if constexpr (std::is_same_v<V, Pair>) {
      if (hessians == nullptr) {
        kind.template operator()<kInOrder, kCount, true>();
        return;
      }
    }
    kind.template operator()<kInOrder, kCount, false>();
  };
  if (in_order) {
    counted ? values.template operator()<true, true>() : values.template operator()<true, false>();
  } else {
    counted ? values.template operator()<false, true>() : values.template operator()<false, false>();
  }
}

// The baseline or the AVX2 pass of two features.
template <bool kAvx2, typename V, typename Index>
void run_pass(const std::uint8_t* col_a, const std::uint8_t* col_b, const Index* order, const double* gradients,
              const double* hessians, std::size_t count, CompensatedSums<V>* a, CompensatedSums<V>* b,
              std::uint32_t* counts_a, std::uint32_t* counts_b) {
  with_pass_kind<V>(order == nullptr, counts_a != nullptr, hessians, [&]<bool kInOrder, bool kCount, bool kSigned>() {
    if constexpr (kAvx2) {
      avx2_pass<V, kInOrder, kCount, kSigned>(col_a, col_b, order, gradients, hessians, count, a, b, counts_a,
                                              counts_b);
    } else {
      baseline_pass<V, kInOrder, kCount, kSigned>(col_a, col_b, order, gradients, hessians, count, a, b, counts_a,
                                                  counts_b);
    }
  });
}

// The baseline or the AVX2 pass of one feature.
template <bool kAvx2, typename V, typename Index>
void run_pass_one(const std::uint8_t* col, const Index* order, const double* gradients, const double* hessians,
                  std::size_t count, CompensatedSums<V>* a, std::uint32_t* counts) {
  with_pass_kind<V>(order == nullptr, counts != nullptr, hessians, [&]<bool kInOrder, bool kCount, bool kSigned>() {
    if constexpr (kAvx2) {
      avx2_pass_one<V, kInOrder, kCount, kSigned>(col, order, gradients, hessians, count, a, counts);
    } else {
      baseline_pass_one<V, kInOrder, kCount, kSigned>(col, order, gradients, hessians, count, a, counts);
    }
  });
}

}  // namespace

template <typename V, typename Index>
void fill_one_baseline(const std::uint8_t* col, const Index* order, const double* gradients, const double* hessians,
                       std::size_t count, CompensatedSums<V>* a, std::uint32_t* counts) {
  run_pass_one<false>(col, order, gradients, hessians, count, a, counts);
}

template <typename V, typename Index>
void fill_one_avx2(const std::uint8_t* col, const Index* order, const double* gradients, const double* hessians,
                   std::size_t count, CompensatedSums<V>* a, std::uint32_t* counts) {
  run_pass_one<true>(col, order, gradients, hessians, count, a, counts);
}

template <typename V, typename Index>
void fill_one(const std::uint8_t* col, const Index* order, const double* gradients, const double* hessians,
              std::size_t count, CompensatedSums<V>* a, std::uint32_t* counts) {
  if (has_avx2()) {
    fill_one_avx2(col, order, gradients, hessians, count, a, counts);
  } else {
    fill_one_baseline(col, order, gradients, hessians, count, a, counts);
  }
}

template <typename V, typename Index>
void fill_two_baseline(const std::uint8_t* col_a, const std::uint8_t* col_b, const Index* order,
                       const double* gradients, const double* hessians, std::size_t count, CompensatedSums<V>* a,
                       CompensatedSums<V>* b, std::uint32_t* counts_a, std::uint32_t* counts_b) {
  run_pass<false>(col_a, col_b, order, gradients, hessians, count, a, b, counts_a, counts_b);
}

template <typename V, typename Index>
void fill_two_avx2(const std::uint8_t* col_a, const std::uint8_t* col_b, const Index* order, const double* gradients,
                   const double* hessians, std::size_t count, CompensatedSums<V>* a, CompensatedSums<V>* b,
                   std::uint32_t* counts_a, std::uint32_t* counts_b) {
  run_pass<true>(col_a, col_b, order, gradients, hessians, count, a, b, counts_a, counts_b);
}

template <typename V, typename Index>
void fill_two(const std::uint8_t* col_a, const std::uint8_t* col_b, const Index* order, const double* gradients,
              const double* hessians, std::size_t count, CompensatedSums<V>* a, CompensatedSums<V>* b,
              std::uint32_t* counts_a, std::uint32_t* counts_b) {
  if (has_avx2()) {
    fill_two_avx2(col_a, col_b, order, gradients, hessians, count, a, b, counts_a, counts_b);
  } else {
    fill_two_baseline(col_a, col_b, order, gradients, hessians, count, a, b, counts_a, counts_b);
  }
}

#define RUDIVIR_FILL_TWO(V, Index)                                                                               \
  template void fill_two_baseline<V, Index>(const std::uint8_t*, const std::uint8_t*, const Index*, const double*, \
                                            const double*, std::size_t, CompensatedSums<V>*, CompensatedSums<V>*, \
                                            std::uint32_t*, std::uint32_t*);                                      \
  template void fill_two_avx2<V, Index>(const std::uint8_t*, const std::uint8_t*, const Index*, const double*,     \
                                        const double*, std::size_t, CompensatedSums<V>*, CompensatedSums<V>*,     \
                                        std::uint32_t*, std::uint32_t*);                                      \
  template void fill_two<V, Index>(const std::uint8_t*, const std::uint8_t*, const Index*, const double*,          \
                                   const double*, std::size_t, CompensatedSums<V>*, CompensatedSums<V>*,          \
                                   std::uint32_t*, std::uint32_t*);
RUDIVIR_FILL_TWO(double, std::uint32_t)
RUDIVIR_FILL_TWO(double, std::size_t)
RUDIVIR_FILL_TWO(Pair, std::uint32_t)
RUDIVIR_FILL_TWO(Pair, std::size_t)
#undef RUDIVIR_FILL_TWO

#define RUDIVIR_FILL_ONE(V, Index)                                                                                \
  template void fill_one_baseline<V, Index>(const std::uint8_t*, const Index*, const double*, const double*,       \
                                            std::size_t, CompensatedSums<V>*, std::uint32_t*);                    \
  template void fill_one_avx2<V, Index>(const std::uint8_t*, const Index*, const double*, const double*,           \
                                        std::size_t, CompensatedSums<V>*, std::uint32_t*);                        \
  template void fill_one<V, Index>(const std::uint8_t*, const Index*, const double*, const double*, std::size_t,   \
                                   CompensatedSums<V>*, std::uint32_t*);
RUDIVIR_FILL_ONE(double, std::uint32_t)
RUDIVIR_FILL_ONE(double, std::size_t)
RUDIVIR_FILL_ONE(Pair, std::uint32_t)
RUDIVIR_FILL_ONE(Pair, std::size_t)
#undef RUDIVIR_FILL_ONE

}  // namespace rudivir::ml::boost_internal
