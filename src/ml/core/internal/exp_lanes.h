// The part of the exponential that the vectorised exp and tanh share, on four
// lanes, inlined into each caller's version: x = k·ln 2 + r with |r| <= ln 2 / 2
// (ln 2 in two parts), expm1(r) = r + r²·Σ_{i=2..13} r^(i−2)/i! by Estrin's
// scheme (the first omitted term is below 1e-17 of the result), and the loops
// that apply a four-lane function to an array or to one value with the same bits.
#pragma once

#include <cstddef>
#include <cstring>

#include "ml/core/vector_loop.h"

namespace rudivir::ml::internal {

inline constexpr double kLog2e = 1.4426950408889634;
// ln 2 = kLn2High + kLn2Low, the high part with enough trailing zero bits that
// k·kLn2High is exact for every k reached here.
inline constexpr double kLn2High = 6.93147180369123816490e-01;
inline constexpr double kLn2Low = 1.90821492927058770002e-10;
// Adding 1.5·2^52 rounds to an integer held in the low bits of the sum.
inline constexpr double kShifter = 6755399441055744.0;

// Σ_{i=2..13} r^(i−2)/i!, with r2 = r², on four lanes or on another width (V a
// vector of doubles).
template <typename V>
[[gnu::always_inline]] inline void expm1_series(const V* r_in, const V* r2_in, V* tail) {
  const V r = *r_in;
  const V r2 = *r2_in;
  const V r4 = r2 * r2;
  const V r8 = r4 * r4;
  const V a0 = 1.0 / 2.0 + r * (1.0 / 6.0);
  const V a1 = 1.0 / 24.0 + r * (1.0 / 120.0);
  const V a2 = 1.0 / 720.0 + r * (1.0 / 5040.0);
  const V a3 = 1.0 / 40320.0 + r * (1.0 / 362880.0);
  const V a4 = 1.0 / 3628800.0 + r * (1.0 / 39916800.0);
  const V a5 = 1.0 / 479001600.0 + r * (1.0 / 6227020800.0);
  const V b0 = a0 + r2 * a1;
  const V b1 = a2 + r2 * a3;
  const V b2 = a4 + r2 * a5;
  *tail = (b0 + r4 * b1) + r8 * b2;
}

// For |x| <= 746: k as a double and as an integer, and expm1(r).
[[gnu::always_inline]] inline void exp_parts(const Lanes* x, Lanes* k, LaneMask* k_bits, Lanes* em1) {
  const Lanes shifter = Lanes{} + kShifter;
  const Lanes shifted = *x * kLog2e + shifter;
  const Lanes n = shifted - shifter;
  const Lanes r = (*x - n * kLn2High) - n * kLn2Low;
  const Lanes r2 = r * r;
  Lanes tail;
  expm1_series(&r, &r2, &tail);
  *k = n;
  *k_bits = __builtin_bit_cast(LaneMask, shifted) - __builtin_bit_cast(LaneMask, shifter);
  *em1 = r + r2 * tail;
}

// p · 2^k for k from the reduction of an x in [-746, 710] (as a double and as an
// integer; V a vector of doubles, M the integers of its comparisons): in two
// factors near the ends of the range, so that each stays a normal number and
// only the last product rounds (into the subnormals or to +inf). The ends are
// found on the double, whose comparisons the baseline has in vector form.
template <typename V, typename M>
[[gnu::always_inline]] inline void times_power_of_two(const V* p, const V* n, const M* k_in, V* result) {
  const M low = *n < -1000.0, high = *n > 1000.0;
  const M k = low ? *k_in + 200 : (high ? *k_in - 200 : *k_in);
  const V scale = __builtin_bit_cast(V, (k + 1023) << 52);
  const V extra = low ? V{} + 0x1p-200 : (high ? V{} + 0x1p200 : V{} + 1.0);
  *result = *p * scale * extra;
}

// f on one value, through the lanes.
template <void (*F)(const Lanes*, Lanes*)>
double one_through_lanes(double x) {
  const Lanes in = Lanes{} + x;
  Lanes out;
  F(&in, &out);
  return out[0];
}

// values[j] = f(values[j]) for j below n, four at a time, the rest one by one
// through the same lanes; for the body of a RUDIVIR_VECTOR_LOOP function.
template <void (*F)(const Lanes*, Lanes*)>
[[gnu::always_inline]] inline void in_place_through_lanes(double* values, std::size_t n) {
  std::size_t j = 0;
  for (; j + kLaneCount <= n; j += kLaneCount) {
    Lanes in, out;
    std::memcpy(&in, values + j, sizeof in);
    F(&in, &out);
    std::memcpy(values + j, &out, sizeof out);
  }
  for (; j < n; ++j) values[j] = one_through_lanes<F>(values[j]);
}

}  // namespace rudivir::ml::internal
