#include "ml/core/vector_exp.h"

#include <cstring>

#include "ml/core/vector_loop.h"

namespace rudivir::ml {

namespace {

constexpr double kLog2e = 1.4426950408889634;
// ln 2 = kLn2High + kLn2Low, the high part with enough trailing zero bits that
// n·kLn2High is exact for every n reached here.
constexpr double kLn2High = 6.93147180369123816490e-01;
constexpr double kLn2Low = 1.90821492927058770002e-10;
// Adding 1.5·2^52 rounds to an integer held in the low bits of the sum.
constexpr double kShifter = 6755399441055744.0;

// Four values at once.
[[gnu::always_inline]] inline void exp_lanes(const Lanes* x, Lanes* result) {
  const Lanes shifter = Lanes{} + kShifter;
  const Lanes clamped = *x < -746.0 ? Lanes{} - 746.0 : (*x > 710.0 ? Lanes{} + 710.0 : *x);
  const Lanes shifted = clamped * kLog2e + shifter;
  const Lanes n = shifted - shifter;
  const Lanes r = (clamped - n * kLn2High) - n * kLn2Low;
  // e^r = 1 + (r + r²·Σ_{k=2..13} r^(k−2)/k!), the sum by Estrin's scheme (pairs,
  // then pairs of pairs) so the chain of dependent operations stays short; the
  // leading 1 is added last, to the small remainder.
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
  const Lanes tail = (b0 + r4 * b1) + r8 * b2;
  const Lanes p = 1.0 + (r + r2 * tail);
  // 2^n in two factors near the ends of the range, so that each stays a normal
  // number and only the last product rounds (into the subnormals or to +inf).
  LaneMask k = __builtin_bit_cast(LaneMask, shifted) - __builtin_bit_cast(LaneMask, shifter);
  const LaneMask low = k < -1000, high = k > 1000;
  k = low ? k + 200 : (high ? k - 200 : k);
  const Lanes scale = __builtin_bit_cast(Lanes, (k + 1023) << 52);
  const Lanes extra = low ? Lanes{} + 0x1p-200 : (high ? Lanes{} + 0x1p200 : Lanes{} + 1.0);
  *result = p * scale * extra;
}

}  // namespace

double vector_exp(double x) {
  const Lanes in = Lanes{} + x;
  Lanes out;
  exp_lanes(&in, &out);
  return out[0];
}

RUDIVIR_VECTOR_LOOP void vector_exp_in_place(double* values, std::size_t n) {
  std::size_t j = 0;
  for (; j + kLaneCount <= n; j += kLaneCount) {
    Lanes in, out;
    std::memcpy(&in, values + j, sizeof in);
    exp_lanes(&in, &out);
    std::memcpy(values + j, &out, sizeof out);
  }
  for (; j < n; ++j) values[j] = vector_exp(values[j]);
}

}  // namespace rudivir::ml
