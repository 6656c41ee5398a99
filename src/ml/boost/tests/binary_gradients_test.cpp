#include "ml/boost/internal/binary_gradients.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ml/boost/internal/signed_probability.h"
#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

double ulp_of(double v) {
  return v == 0.0 || std::abs(v) < 0x1p-1022 ? 0x1p-1074 : std::ldexp(1.0, std::ilogb(v) - 52);
}

// Scores of every kind: both signs of zero and NaN, infinities, subnormals, the
// ends where e^−s overflows or leaves 1 + e^−s at 1, where p·(1 − p) meets 1e-15,
// then ordinary and wide random ones.
std::vector<double> scores() {
  std::vector<double> out = {0.0,    -0.0,    kInf,    -kInf,   kNaN,    -kNaN,   5e-324,  -5e-324,
                             1e-300, -1e-300, 709.78,  -709.78, -709.79, 745.2,   -745.2,  37.5,
                             -37.5,  36.0,    -36.0,   1e300,   -1e300,  1.0,     -1.0,    0.5,
                             -2.5,   -709.7827128933841, 34.538776394910684, -34.538776394910684};
  ChaChaRng rng = ChaChaRng::from_seed(17, 12);
  for (int i = 0; i < 4000; ++i) out.push_back(20.0 * standard_normal(rng));
  for (int i = 0; i < 2000; ++i) out.push_back(1500.0 * (uniform01(rng) - 0.5));
  return out;
}

std::vector<std::uint8_t> classes_of(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + i / 3) % 2);
  return out;
}

TEST(BinaryGradients, Avx2AndBaselineMakeTheSameBitsWhereverARowSits) {
  const std::vector<double> s = scores();
  const std::vector<std::uint8_t> second = classes_of(s.size());
  const bool avx2 = __builtin_cpu_supports("avx2");
  // Whole arrays and ragged ones that start and end between groups of four.
  for (const std::size_t skip : {0u, 1u, 3u}) {
    const std::size_t n = s.size() - skip - (skip == 1 ? 2 : 0);
    std::vector<double> g(n), h(n), g2(n), h2(n), g3(n), h3(n);
    boost_internal::binary_gradients_baseline(s.data() + skip, second.data() + skip, g.data(), h.data(), n);
    boost_internal::binary_gradients(s.data() + skip, second.data() + skip, g2.data(), h2.data(), n);
    if (avx2) boost_internal::binary_gradients_avx2(s.data() + skip, second.data() + skip, g3.data(), h3.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      double alone_g, alone_h;
      boost_internal::binary_gradients_baseline(s.data() + skip + i, second.data() + skip + i, &alone_g, &alone_h, 1);
      ASSERT_EQ(bits(g[i]), bits(alone_g)) << s[skip + i];
      ASSERT_EQ(bits(h[i]), bits(alone_h)) << s[skip + i];
      ASSERT_EQ(bits(g[i]), bits(g2[i])) << s[skip + i];
      ASSERT_EQ(bits(h[i]), bits(h2[i])) << s[skip + i];
      if (avx2) {
        ASSERT_EQ(bits(g[i]), bits(g3[i])) << s[skip + i];
        ASSERT_EQ(bits(h[i]), bits(h3[i])) << s[skip + i];
      }
    }
  }
  if (!avx2) GTEST_SKIP() << "no AVX2 here: the baseline version alone was checked";
}

// Against p = 1 / (1 + std::exp(−s)), g = p − y, h = max(p·(1 − p), 1e-15): p
// within 4 ulps (the exponentials differ by at most one, which 1 + e^−s may round
// to two of e^−s's when e^−s is near 2^53), g and h within 3 ulps of the larger of
// p and themselves (g and h cancel where p is near 1: their own last places are
// finer than p's).
TEST(BinaryGradients, CloseToTheScalarFormula) {
  const std::vector<double> s = scores();
  const std::vector<std::uint8_t> second = classes_of(s.size());
  std::vector<double> g(s.size()), h(s.size()), p(s.size()), unused(s.size());
  const std::vector<std::uint8_t> first(s.size(), 0);
  boost_internal::binary_gradients(s.data(), second.data(), g.data(), h.data(), s.size());
  boost_internal::binary_gradients(s.data(), first.data(), p.data(), unused.data(), s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double want_p = 1.0 / (1.0 + std::exp(-s[i]));
    const double y = second[i] != 0 ? 1.0 : 0.0;
    const double want_g = want_p - y;
    const double want_h = std::max(want_p * (1.0 - want_p), 1e-15);
    if (std::isnan(s[i])) {
      EXPECT_TRUE(std::isnan(p[i]) && std::isnan(g[i]) && std::isnan(h[i])) << i;
      continue;
    }
    EXPECT_LE(std::abs(p[i] - want_p), 4 * ulp_of(want_p)) << s[i];
    EXPECT_LE(std::abs(g[i] - want_g), 3 * std::max(ulp_of(want_p), ulp_of(want_g))) << s[i];
    EXPECT_LE(std::abs(h[i] - want_h), 3 * std::max(ulp_of(want_p), ulp_of(want_h))) << s[i];
    EXPECT_GE(h[i], 1e-15) << s[i];
  }
  // The ends exactly: p is 1 once e^−s is below half an ulp of 1, 0 once it overflows.
  struct End {
    double s, p;
  };
  for (const End e : {End{kInf, 1.0}, End{745.2, 1.0}, End{37.5, 1.0}, End{-kInf, 0.0}, End{-709.79, 0.0},
                      End{0.0, 0.5}, End{-0.0, 0.5}}) {
    double got_p, got_h;
    const std::uint8_t zero = 0;
    boost_internal::binary_gradients(&e.s, &zero, &got_p, &got_h, 1);
    EXPECT_EQ(bits(got_p), bits(e.p)) << e.s;
    EXPECT_EQ(got_h, e.p == 0.5 ? 0.25 : 1e-15) << e.s;
  }
}

// The signed probabilities give each row's gradient and hessian bit for bit, in
// every version and wherever a row sits, and their sign is the row's class. (A NaN
// score gives NaN values, whose sign the encoding does not keep.)
TEST(BinaryGradients, SignedProbabilitiesGiveTheGradientsAndHessians) {
  const std::vector<double> s = scores();
  const std::vector<std::uint8_t> second = classes_of(s.size());
  const std::vector<std::uint8_t> first(s.size(), 0);
  std::vector<double> p(s.size()), unused(s.size());
  boost_internal::binary_gradients(s.data(), first.data(), p.data(), unused.data(), s.size());
  using Version = void (*)(const double*, const std::uint8_t*, double*, double*, std::size_t, double*);
  std::vector<Version> versions = {boost_internal::binary_gradients_baseline, boost_internal::binary_gradients};
  if (__builtin_cpu_supports("avx2")) versions.push_back(boost_internal::binary_gradients_avx2);
  for (const Version version : versions) {
    for (const std::size_t skip : {0u, 3u}) {
      const std::size_t n = s.size() - skip;
      std::vector<double> g(n), h(n), c(n);
      version(s.data() + skip, second.data() + skip, g.data(), h.data(), n, c.data());
      for (std::size_t i = 0; i < n; ++i) {
        const boost_internal::Pair v = boost_internal::binary_values(c[i]);
        if (std::isnan(s[skip + i])) {
          EXPECT_TRUE(std::isnan(v[0]) && std::isnan(v[1])) << i;
          continue;
        }
        ASSERT_EQ(bits(v[0]), bits(g[i])) << s[skip + i];
        ASSERT_EQ(bits(v[1]), bits(h[i])) << s[skip + i];
        ASSERT_EQ(std::signbit(c[i]), second[skip + i] != 0) << s[skip + i];
        ASSERT_EQ(bits(std::abs(c[i])), bits(p[skip + i])) << s[skip + i];
      }
    }
  }
}

}  // namespace
}  // namespace rudivir::ml
