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
  internal::times_power_of_two(&p, &n, &k, result);
}

}  // namespace

double vector_exp(double x) { return internal::one_through_lanes<exp_lanes>(x); }

RUDIVIR_VECTOR_LOOP void vector_exp_in_place(double* values, std::size_t n) {
  internal::in_place_through_lanes<exp_lanes>(values, n);
}

}  // namespace rudivir::ml
