#include "ml/svm/internal/kernel_exp.h"

#include <cstring>

namespace rudivir::ml::svm_internal {

namespace {

// The row form gets an AVX2 version chosen at load time; sanitizer runtimes start
// only after such choices are made, so sanitized builds keep one version. Both
// versions run the same element-wise operations (no fused multiply-adds), so a
// value's bits never depend on the version or on its neighbours.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define RUDIVIR_EXP_LOOP
#else
#define RUDIVIR_EXP_LOOP [[gnu::target_clones("avx2", "default")]]
#endif

using Lanes = double __attribute__((vector_size(32)));
using Bits = long long __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 4;

constexpr double kLog2e = 1.4426950408889634;
// ln 2 = kLn2High + kLn2Low, the high part with enough trailing zero bits that
// n·kLn2High is exact for every n reached here.
constexpr double kLn2High = 6.93147180369123816490e-01;
constexpr double kLn2Low = 1.90821492927058770002e-10;
// Adding 1.5·2^52 rounds to an integer held in the low bits of the sum.
constexpr double kShifter = 6755399441055744.0;

// Four values at once. Vectors pass by pointer: their by-value ABI differs
// between the two versions of the row loop.
[[gnu::always_inline]] inline void exp_lanes(const Lanes* x, Lanes* result) {
  const Lanes shifter = Lanes{} + kShifter;
  const Lanes clamped = *x < -746.0 ? Lanes{} - 746.0 : (*x > 710.0 ? Lanes{} + 710.0 : *x);
  const Lanes shifted = clamped * kLog2e + shifter;
  const Lanes n = shifted - shifter;
  const Lanes r = (clamped - n * kLn2High) - n * kLn2Low;
  Lanes p = Lanes{} + 1.0 / 6227020800.0;
  p = p * r + 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  // 2^n in two factors near the ends of the range, so that each stays a normal
  // number and only the last product rounds (into the subnormals or to +inf).
  Bits k = __builtin_bit_cast(Bits, shifted) - __builtin_bit_cast(Bits, shifter);
  const Bits low = k < -1000, high = k > 1000;
  k = low ? k + 200 : (high ? k - 200 : k);
  const Lanes scale = __builtin_bit_cast(Lanes, (k + 1023) << 52);
  const Lanes extra = low ? Lanes{} + 0x1p-200 : (high ? Lanes{} + 0x1p200 : Lanes{} + 1.0);
  *result = p * scale * extra;
}

}  // namespace

double kernel_exp(double x) {
  const Lanes in = Lanes{} + x;
  Lanes out;
  exp_lanes(&in, &out);
  return out[0];
}

RUDIVIR_EXP_LOOP void rbf_finish(double* values, std::size_t n, double gamma) {
  std::size_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    Lanes v;
    std::memcpy(&v, values + j, sizeof v);
    const Lanes in = -(gamma * v);
    Lanes out;
    exp_lanes(&in, &out);
    std::memcpy(values + j, &out, sizeof out);
  }
  for (; j < n; ++j) values[j] = kernel_exp(-(gamma * values[j]));
}

}  // namespace rudivir::ml::svm_internal
