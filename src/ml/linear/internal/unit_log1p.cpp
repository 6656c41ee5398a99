#include "ml/linear/internal/unit_log1p.h"

#include "ml/core/internal/exp_lanes.h"
#include "ml/core/vector_loop.h"

namespace rudivir::ml::linear_internal {

namespace {

// 1/3, 1/5, …, 1/25: the series of atanh(s)/s − 1 in powers of s².
constexpr std::size_t kTerms = 12;
constexpr double kOddReciprocals[kTerms] = {1.0 / 3,  1.0 / 5,  1.0 / 7,  1.0 / 9,  1.0 / 11, 1.0 / 13,
                                            1.0 / 15, 1.0 / 17, 1.0 / 19, 1.0 / 21, 1.0 / 23, 1.0 / 25};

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
  // Σ_{i=1..12} s2^(i−1)/(2i + 1) by Horner's rule, from the smallest term.
  Lanes tail = Lanes{} + kOddReciprocals[kTerms - 1];
  for (std::size_t i = kTerms - 1; i-- > 0;) tail = kOddReciprocals[i] + s2 * tail;
  const Lanes ln_m = 2.0 * s + (2.0 * s) * (s2 * tail);
  *result = k * internal::kLn2High + (ln_m + (k * internal::kLn2Low + correction));
}

}  // namespace

double unit_log1p(double v) { return internal::one_through_lanes<log1p_lanes>(v); }

RUDIVIR_VECTOR_LOOP void unit_log1p_in_place(double* values, std::size_t n) {
  internal::in_place_through_lanes<log1p_lanes>(values, n);
}

}  // namespace rudivir::ml::linear_internal
