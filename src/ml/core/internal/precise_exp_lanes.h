// The exponential on four lanes to within 0.8 ulp of the correctly rounded value
// (about 0.51 where the result is a normal number; vector_exp's is within about
// 1.03): the reduction of exp_lanes.h, x = k·ln 2 + r, with r kept in two parts
// r + c, and 1 + expm1(r + c) summed with the rounding error of 1 + r, so that
// only the last addition rounds by a sizable amount. Inlined into each caller's
// version; every lane's operations are the scalar ones, without fused
// multiply-adds, so the baseline and AVX2 versions give the same bits. exp(±0) = 1
// exactly, arguments below -745.14 give 0 (above it the results underflow
// gradually), above 709.79 +inf, and NaN stays NaN.
#pragma once

#include "ml/core/internal/exp_lanes.h"
#include "ml/core/vector_loop.h"

namespace rudivir::ml::internal {

// On four lanes (Lanes) or on another width: V a vector of doubles.
template <typename V>
[[gnu::always_inline]] inline void precise_exp_lanes(const V* x_in, V* result) {
  using Mask = decltype(*x_in < 0.0);
  const V x = *x_in < -746.0 ? V{} - 746.0 : (*x_in > 710.0 ? V{} + 710.0 : *x_in);
  const V shifter = V{} + kShifter;
  const V shifted = x * kLog2e + shifter;
  const V n = shifted - shifter;
  // x − n·ln 2 = r + c: n·kLn2High and hi are exact, c what r = hi − lo drops.
  const V hi = x - n * kLn2High;
  const V lo = n * kLn2Low;
  const V r = hi - lo;
  const V c = (hi - r) - lo;
  const V r2 = r * r;
  V tail;
  expm1_series(&r, &r2, &tail);
  // e^(r + c) = 1 + r + (c + r·c + r²·tail) to far below an ulp; 1 + r as the
  // rounded sum and its exact error.
  const V sum = 1.0 + r;
  const V sum_error = (1.0 - sum) + r;
  const V p = sum + (sum_error + (c + (r * c + r2 * tail)));
  const Mask k = __builtin_bit_cast(Mask, shifted) - __builtin_bit_cast(Mask, shifter);
  times_power_of_two(&p, &n, &k, result);
}

}  // namespace rudivir::ml::internal
