/*
 * Tests a vectorised exp against the long double exp, the library's double exp and exact expected
 * bits. Two wrappers run the same lane function over an array in place, one built for the baseline
 * target and one for AVX2. A shared argument list feeds the accuracy test and the comparison of
 * the two builds, while the limits and special values go through the lane function directly. Array
 * lengths must be multiples of kLaneCount, since the wrappers leave a shorter tail untouched.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ml/core/internal/precise_exp_lanes.h"

namespace rudivir::ml {
namespace {

// The same lanes in the two versions a caller compiles: the baseline one and the
// AVX2 one.
void exp_baseline(double* values, std::size_t n) {
  for (std::size_t j = 0; j + kLaneCount <= n; j += kLaneCount) {
    Lanes in, out;
    // Copying with memcpy asks no more than a double's alignment of values, which a load through a
    // Lanes pointer might not.
    std::memcpy(&in, values + j, sizeof in);
    internal::precise_exp_lanes(&in, &out);
    std::memcpy(values + j, &out, sizeof out);
  }
}

// Callable only on a CPU with AVX2; the caller has to check that first.
[[gnu::target("avx2")]] void exp_avx2(double* values, std::size_t n) {
  for (std::size_t j = 0; j + kLaneCount <= n; j += kLaneCount) {
    Lanes in, out;
    std::memcpy(&in, values + j, sizeof in);
    internal::precise_exp_lanes(&in, &out);
    std::memcpy(values + j, &out, sizeof out);
  }
}

// The distance of got from the exact value, in units of the last place of the
// double nearest it (subnormals: 2^-1074).
long double ulps_from(double got, long double exact) {
  const double nearest = static_cast<double>(exact);
  // A double has 53 significant bits, so its last place lies 52 below its exponent: 1.0 gives
  // 2^-52. Zero is handled apart because ilogb(0) is a huge negative sentinel, and subtracting 52
  // from it would overflow.
  const int exponent = nearest == 0.0 ? -1074 : std::max(std::ilogb(nearest) - 52, -1074);
  return std::fabs(static_cast<long double>(got) - exact) / std::ldexp(1.0L, exponent);
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Arguments across the whole range that gives a finite nonzero result, small ones
// at many scales, and the ends: the largest finite result, the smallest
// subnormal, the first subnormal and the binade below it.
std::vector<double> arguments() {
  std::vector<double> out;
  constexpr std::size_t kSteps = 1'000'000;
  for (std::size_t i = 0; i <= kSteps; ++i) out.push_back(-745.13 + 1454.91 * static_cast<double>(i) / kSteps);
  for (int e = 0; e < 60; ++e) {
    for (const double m : {0.123456789, -0.987654321, 0.5, -0.34657359027997264})
      out.push_back(std::ldexp(m, -e));
  }
  for (const double x : {709.782712893384, -745.1332191019411, -708.39641853226408, -709.08956571282405,
                         709.08956571282405, 0.34657359027997264})
    out.push_back(x);
  while (out.size() % kLaneCount != 0) out.push_back(0.0);
  return out;
}

TEST(PreciseExp, WithinAnUlpOfTheExactValueAndOfTheLibrary) {
  const std::vector<double> xs = arguments();
  std::vector<double> got = xs;
  exp_baseline(got.data(), got.size());
  long double worst_normal = 0, worst_subnormal = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const long double exact = std::exp(static_cast<long double>(xs[i]));
    const long double ulps = ulps_from(got[i], exact);
    if (exact >= 0x1p-1022L) {
      worst_normal = std::max(worst_normal, ulps);
    } else {
      worst_subnormal = std::max(worst_subnormal, ulps);
    }
    ASSERT_LE(ulps, 0.8L) << xs[i];
    const double library = std::exp(xs[i]);
    // The tolerance is one unit in the last place of the library's result. Below 2^-1022 the
    // spacing stays at 2^-1074; for a result of 2^-1060 the ilogb formula would ask for 2^-1112,
    // which ldexp rounds to 0.
    ASSERT_LE(std::abs(got[i] - library), library < 0x1p-1022 ? 0x1p-1074 : std::ldexp(1.0, std::ilogb(library) - 52))
        << xs[i];
  }
  EXPECT_LE(worst_normal, 0.75L);
  EXPECT_LE(worst_subnormal, 0.8L);
}

TEST(PreciseExp, EndsAndSpecialValuesAreExact) {
  struct Case {
    double x, want;
  };
  const double least = std::numeric_limits<double>::denorm_min();
  const Case cases[] = {
      {0.0, 1.0},
      {-0.0, 1.0},
      {least, 1.0},
      {-least, 1.0},
      {1e-300, 1.0},
      {std::log(2.0), 2.0},
      {-std::log(2.0), 0.5},
      {709.782712893384, std::exp(709.782712893384)},  // the largest finite result
      {709.7827128933841, kInf},
      {710.0, kInf},
      {1e300, kInf},
      {kInf, kInf},
      {-745.1332191019411, least},
      {-745.1332191019412, 0.0},
      {-746.0, 0.0},
      {-1e300, 0.0},
      {-kInf, 0.0},
  };
  for (const Case& c : cases) {
    Lanes in = Lanes{} + c.x, out;
    internal::precise_exp_lanes(&in, &out);
    // Bits tell 0.0 from -0.0, so a result that underflows must be positive zero.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(out[0]), std::bit_cast<std::uint64_t>(c.want)) << c.x;
  }
  // Any NaN will do as a result: its sign and payload are not compared here.
  for (const double nan : {kNaN, -kNaN}) {
    Lanes in = Lanes{} + nan, out;
    internal::precise_exp_lanes(&in, &out);
    EXPECT_TRUE(std::isnan(out[0]));
  }
}

TEST(PreciseExp, BaselineAndAvx2VersionsMakeTheSameBits) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 here";
  std::vector<double> xs = arguments();
  for (const double x : {kNaN, -kNaN, kInf, -kInf, 0.0, -0.0, 1e300, -1e300, 800.0, -800.0, 5e-324, -5e-324})
    xs.push_back(x);
  while (xs.size() % kLaneCount != 0) xs.push_back(1.0);
  std::vector<double> baseline = xs, avx2 = xs;
  exp_baseline(baseline.data(), baseline.size());
  exp_avx2(avx2.data(), avx2.size());
  // Comparing bits makes NaN results count too: they must agree in sign and payload, while ==
  // would call them unequal.
  for (std::size_t i = 0; i < xs.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint64_t>(baseline[i]), std::bit_cast<std::uint64_t>(avx2[i])) << xs[i];
}

}  // namespace
}  // namespace rudivir::ml
