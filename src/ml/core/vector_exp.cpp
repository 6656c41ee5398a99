#include "ml/core/vector_exp.h"

#include "ml/core/internal/exp_lanes.h"
#include "ml/core/vector_loop.h"

namespace rudivir::ml {

namespace {

// Four values at once: e^x = 2^k · (1 + expm1(r)), the leading 1 added last, to
// the small remainder.
[[gnu::always_inline]] inline void exp_lanes(const Lanes* x, Lanes* result) {
  const Lanes clamped = *x < -746.0 ? Lanes{} - 746.0 : (*x > 710.0 ? Lanes{} + 710.0 : *x);
  Lanes n, em1;
  LaneMask k;
  internal::exp_parts(&clamped, &n, &k, &em1);
  const Lanes p = 1.0 + em1;
  // 2^k in two factors near the ends of the range, so that each stays a normal
  // number and only the last product rounds (into the subnormals or to +inf).
  const LaneMask low = k < -1000, high = k > 1000;
  k = low ? k + 200 : (high ? k - 200 : k);
  const Lanes scale = __builtin_bit_cast(Lanes, (k + 1023) << 52);
  const Lanes extra = low ? Lanes{} + 0x1p-200 : (high ? Lanes{} + 0x1p200 : Lanes{} + 1.0);
  *result = p * scale * extra;
}

}  // namespace

double vector_exp(double x) { return internal::one_through_lanes<exp_lanes>(x); }

RUDIVIR_VECTOR_LOOP void vector_exp_in_place(double* values, std::size_t n) {
  internal::in_place_through_lanes<exp_lanes>(values, n);
}

}  // namespace rudivir::ml
