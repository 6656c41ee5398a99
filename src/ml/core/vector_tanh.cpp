#include "ml/core/vector_tanh.h"

#include <cstring>

#include "ml/core/vector_loop.h"

namespace rudivir::ml {

namespace {

constexpr double kOneOverLn2 = 1.4426950408889634;
// ln 2 = kLn2High + kLn2Low, the high part with enough trailing zero bits that
// k·kLn2High is exact for every k reached here.
constexpr double kLn2High = 6.93147180369123816490e-01;
constexpr double kLn2Low = 1.90821492927058770002e-10;
// Adding 1.5·2^52 rounds to an integer held in the low bits of the sum.
constexpr double kShifter = 6755399441055744.0;
// tanh(a) for a >= 20 is 1 in double precision.
constexpr double kSaturates = 20.0;

// Four values at once. With x = −2|u| = k·ln 2 + r, |r| <= ln 2 / 2: expm1(r) =
// r + r²·Σ_{i=0..12} r^i/(i+2)! (the first omitted term is below 1e-19), the sum
// by Estrin's scheme so the chain of dependent operations stays short; then
// E = 2^k·(1 + expm1(r)) − 1 when k < 0 (there E is not small, so nothing cancels).
[[gnu::always_inline]] inline void tanh_lanes(const Lanes* u, Lanes* result) {
  const LaneMask sign_bit = LaneMask{} + static_cast<long long>(0x8000000000000000ULL);
  const LaneMask bits = __builtin_bit_cast(LaneMask, *u);
  const LaneMask sign = bits & sign_bit;
  const Lanes a = __builtin_bit_cast(Lanes, bits & ~sign_bit);
  const Lanes x = -2.0 * (a < kSaturates ? a : Lanes{} + kSaturates);  // NaN lanes: put back below
  const Lanes shifter = Lanes{} + kShifter;
  const Lanes shifted = x * kOneOverLn2 + shifter;
  const Lanes k = shifted - shifter;
  const Lanes r = (x - k * kLn2High) - k * kLn2Low;
  const Lanes r2 = r * r;
  const Lanes r4 = r2 * r2;
  const Lanes r8 = r4 * r4;
  const Lanes a0 = 1.0 / 2.0 + r * (1.0 / 6.0);
  const Lanes a1 = 1.0 / 24.0 + r * (1.0 / 120.0);
  const Lanes a2 = 1.0 / 720.0 + r * (1.0 / 5040.0);
  const Lanes a3 = 1.0 / 40320.0 + r * (1.0 / 362880.0);
  const Lanes a4 = 1.0 / 3628800.0 + r * (1.0 / 39916800.0);
  const Lanes a5 = 1.0 / 479001600.0 + r * (1.0 / 6227020800.0);
  const Lanes b0 = a0 + r2 * a1;
  const Lanes b1 = a2 + r2 * a3;
  const Lanes b2 = a4 + r2 * a5;
  const Lanes tail = (b0 + r4 * b1) + r8 * (b2 + r4 * (1.0 / 87178291200.0));
  const Lanes em1 = r + r2 * tail;
  // 2^k from k's bits (k >= −58 here): k + 1023 in the exponent field.
  const LaneMask exponent = __builtin_bit_cast(LaneMask, shifted) - __builtin_bit_cast(LaneMask, shifter);
  const Lanes scale = __builtin_bit_cast(Lanes, (exponent + 1023) << 52);
  const Lanes e = k == 0.0 ? em1 : scale * (1.0 + em1) - 1.0;
  const Lanes t = (0.0 - e) / (2.0 + e);  // 0 − e keeps tanh(0) = +0
  const Lanes signed_t = __builtin_bit_cast(Lanes, __builtin_bit_cast(LaneMask, t) | sign);
  *result = *u != *u ? *u : signed_t;
}

}  // namespace

double vector_tanh(double x) {
  const Lanes in = Lanes{} + x;
  Lanes out;
  tanh_lanes(&in, &out);
  return out[0];
}

RUDIVIR_VECTOR_LOOP void vector_tanh_in_place(double* values, std::size_t n) {
  std::size_t j = 0;
  for (; j + kLaneCount <= n; j += kLaneCount) {
    Lanes in, out;
    std::memcpy(&in, values + j, sizeof in);
    tanh_lanes(&in, &out);
    std::memcpy(values + j, &out, sizeof out);
  }
  for (; j < n; ++j) values[j] = vector_tanh(values[j]);
}

}  // namespace rudivir::ml
