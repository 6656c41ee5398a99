#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ml/linear/internal/unit_log1p.h"

namespace rudivir::ml::linear_internal {
namespace {

// Within two units in the last place of the C library's log1p over the whole
// range, near both ends and the point where the reduction switches (1 + v = √2).
TEST(UnitLog1p, WithinTwoUlpOfTheLibrary) {
  std::vector<double> values;
  for (double v = 0.0; v <= 1.0; v += 1.0 / 65537.0) values.push_back(v);
  for (double v = 1e-300; v < 1e-3; v *= 1.37) values.push_back(v);
  for (double v = 0.41421356237309; v < 0.414213562373096; v += 1e-16) values.push_back(v);
  values.push_back(1.0);
  for (double v : values) {
    const double want = std::log1p(v);
    const double got = unit_log1p(v);
    // ilogb(0) is INT_MIN: zero has no unit in the last place to scale.
    const double ulp = want == 0.0 ? 0.0 : std::ldexp(1.0, std::ilogb(want) - 52);
    ASSERT_LE(std::abs(got - want), 2.0 * ulp + 1e-320) << v;
  }
  EXPECT_EQ(unit_log1p(0.0), 0.0);
  EXPECT_EQ(unit_log1p(1e-30), 1e-30);
  EXPECT_TRUE(std::isnan(unit_log1p(std::numeric_limits<double>::quiet_NaN())));
}

// Each value's bits are the same in an array of any length, at any place in it.
TEST(UnitLog1p, ArraysGiveTheBitsOfSingleValues) {
  for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 17u}) {
    std::vector<double> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = std::fmod(0.123 * static_cast<double>(i * i + 1), 1.0);
    std::vector<double> out = values;
    unit_log1p_in_place(out.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const double one = unit_log1p(values[i]);
      EXPECT_EQ(std::memcmp(&one, &out[i], sizeof one), 0) << n << " " << i;
    }
  }
}

}  // namespace
}  // namespace rudivir::ml::linear_internal
