// A two-class row's gradient and hessian in one double: the row's probability p
// of the second class, its sign bit set when the row is of that class. The
// gradient p − y and the hessian max(p·(1 − p), 1e-15) follow from it by the
// operations binary_gradients makes them with, so bit for bit, and a growth that
// moves rows between buffers moves this one value a row instead of those two.
// A fit's scores stay finite, so p is never NaN, the one value whose sign would be
// its own.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "ml/boost/internal/compensated_cell.h"

namespace rudivir::ml::boost_internal {

inline constexpr std::uint64_t kSecondClassBit = std::uint64_t{1} << 63;

// The gradient (lane 0) and hessian (lane 1) of a row from its signed probability,
// in vector registers alone.
[[gnu::always_inline]] inline Pair binary_values(double signed_probability) {
#if defined(__x86_64__)
  const __m128d v = _mm_set_sd(signed_probability);
  const __m128d p = _mm_andnot_pd(_mm_set_sd(-0.0), v);
  // All ones where the sign bit is set: the high half of lane 0 spread, shifted in.
  const __m128i set = _mm_srai_epi32(_mm_shuffle_epi32(_mm_castpd_si128(v), 0x55), 31);
  const __m128d y = _mm_and_pd(_mm_castsi128_pd(set), _mm_set_sd(1.0));
  const __m128d h = _mm_mul_sd(p, _mm_sub_sd(_mm_set_sd(1.0), p));
  // 1e-15 > h ? 1e-15 : h, which keeps a NaN h.
  return _mm_unpacklo_pd(_mm_sub_sd(p, y), _mm_max_sd(_mm_set_sd(1e-15), h));
#else
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(signed_probability);
  const double p = std::bit_cast<double>(bits & ~kSecondClassBit);
  const double y = (bits & kSecondClassBit) != 0 ? 1.0 : 0.0;
  const double h = p * (1.0 - p);
  return Pair{p - y, h < 1e-15 ? 1e-15 : h};
#endif
}

// Sample i's step (see sample_step): with kSigned (V Pair), `gradients` holds the
// samples' signed probabilities and `hessians` is unused.
template <typename V, bool kSigned>
[[gnu::always_inline]] inline V sample_values(const double* gradients, const double* hessians, std::size_t i) {
  if constexpr (kSigned) {
    static_assert(std::is_same_v<V, Pair>);
    return binary_values(gradients[i]);
  } else {
    return sample_step<V>(gradients, hessians, i);
  }
}

}  // namespace rudivir::ml::boost_internal
