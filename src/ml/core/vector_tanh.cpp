#include "ml/core/vector_tanh.h"

#include "ml/core/internal/exp_lanes.h"
#include "ml/core/vector_loop.h"

namespace rudivir::ml {

namespace {

// tanh(a) for a >= 20 is 1 in double precision.
constexpr double kSaturates = 20.0;

// Four values at once. With x = −2|u| = k·ln 2 + r: E = expm1(r) when k = 0, else
// 2^k·(1 + expm1(r)) − 1 (there E is not small, so nothing cancels).
[[gnu::always_inline]] inline void tanh_lanes(const Lanes* u, Lanes* result) {
  const LaneMask sign_bit = LaneMask{} + static_cast<long long>(0x8000000000000000ULL);
  const LaneMask bits = __builtin_bit_cast(LaneMask, *u);
  const LaneMask sign = bits & sign_bit;
  const Lanes a = __builtin_bit_cast(Lanes, bits & ~sign_bit);
  const Lanes x = -2.0 * (a < kSaturates ? a : Lanes{} + kSaturates);  // NaN lanes: put back below
  Lanes k, em1;
  LaneMask k_bits;
  internal::exp_parts(&x, &k, &k_bits, &em1);
  const Lanes scale = __builtin_bit_cast(Lanes, (k_bits + 1023) << 52);  // k >= −58
  const Lanes e = k == 0.0 ? em1 : scale * (1.0 + em1) - 1.0;
  const Lanes t = (0.0 - e) / (2.0 + e);  // 0 − e keeps tanh(0) = +0
  const Lanes signed_t = __builtin_bit_cast(Lanes, __builtin_bit_cast(LaneMask, t) | sign);
  *result = *u != *u ? *u : signed_t;
}

}  // namespace

double vector_tanh(double x) { return internal::one_through_lanes<tanh_lanes>(x); }

RUDIVIR_VECTOR_LOOP void vector_tanh_in_place(double* values, std::size_t n) {
  internal::in_place_through_lanes<tanh_lanes>(values, n);
}

}  // namespace rudivir::ml
