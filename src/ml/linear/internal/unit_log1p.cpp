#include "ml/linear/internal/unit_log1p.h"

#include "ml/core/internal/exp_lanes.h"
#include "ml/core/vector_loop.h"

namespace rudivir::ml::linear_internal {

namespace {

[[gnu::always_inline]] inline void log1p_lanes(const Lanes* v, Lanes* result) {
  const Lanes one = Lanes{} + 1.0;
  const Lanes u = *v + one;
  // The part of v that 1 + v lost, relative to u: ln(u + δ) = ln u + δ/u to
  // first order, and δ is below half an ulp of u.
  const Lanes correction = (*v - (u - one)) / u;
  const LaneMask big = u > 1.4142135623730951;
  const Lanes m = big ? u * 0.5 : u;
  const Lanes k = big ? one : Lanes{};
  const Lanes f = m - one;  // exact: m is within a factor 2 of 1
  const Lanes s = f / (f + 2.0);
  const Lanes s2 = s * s;
  const Lanes s4 = s2 * s2;
  const Lanes s8 = s4 * s4;
  // Σ_{i=1..12} s2^(i−1)/(2i + 1) by Estrin's scheme.
  const Lanes a0 = 1.0 / 3.0 + s2 * (1.0 / 5.0);
  const Lanes a1 = 1.0 / 7.0 + s2 * (1.0 / 9.0);
  const Lanes a2 = 1.0 / 11.0 + s2 * (1.0 / 13.0);
  const Lanes a3 = 1.0 / 15.0 + s2 * (1.0 / 17.0);
  const Lanes a4 = 1.0 / 19.0 + s2 * (1.0 / 21.0);
  const Lanes a5 = 1.0 / 23.0 + s2 * (1.0 / 25.0);
  const Lanes b0 = a0 + s4 * a1;
  const Lanes b1 = a2 + s4 * a3;
  const Lanes b2 = a4 + s4 * a5;
  const Lanes tail = (b0 + s8 * b1) + (s8 * s8) * b2;
  const Lanes ln_m = 2.0 * s + (2.0 * s) * (s2 * tail);
  *result = k * internal::kLn2High + (ln_m + (k * internal::kLn2Low + correction));
}

}  // namespace

double unit_log1p(double v) { return internal::one_through_lanes<log1p_lanes>(v); }

RUDIVIR_VECTOR_LOOP void unit_log1p_in_place(double* values, std::size_t n) {
  internal::in_place_through_lanes<log1p_lanes>(values, n);
}

}  // namespace rudivir::ml::linear_internal
