/*
 * Checks a conversion from double to integer types that drops the fraction and clamps what the
 * target can't hold, where a plain cast would be undefined behaviour.
 */
#include "ml/core/saturating_cast.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace rudivir::ml {
namespace {

TEST(SaturatingCast, TruncatesTowardZeroAndClamps) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    std::int64_t out;
  };
  // 2^63 is the delicate input: the int64 maximum, 2^63 - 1, rounds up to 2^63 as a double, so a
  // check for being greater than the maximum would let it through. NaN has no nearest integer and
  // gives 0.
  const Case cases[] = {
      {1.9, 1},
      {-1.9, -1},
      {-0.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {inf, std::numeric_limits<std::int64_t>::max()},
      {-inf, std::numeric_limits<std::int64_t>::min()},
      {9.3e18, std::numeric_limits<std::int64_t>::max()},
      {9223372036854775808.0, std::numeric_limits<std::int64_t>::max()},
      {9223372036854774784.0, 9223372036854774784LL},  // largest double below 2^63
      {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_cast<std::int64_t>(c.in), c.out) << c.in;
}

TEST(SaturatingCast, UnsignedAndNarrowTargets) {
  EXPECT_EQ(saturating_cast<std::size_t>(-3.5), 0u);
  EXPECT_EQ(saturating_cast<std::size_t>(1e300), std::numeric_limits<std::size_t>::max());
  // 255.99 fits once truncated while 256.0 has to be clamped; both end at 255.
  EXPECT_EQ(saturating_cast<std::uint8_t>(255.99), 255);
  EXPECT_EQ(saturating_cast<std::uint8_t>(256.0), 255);
  EXPECT_EQ(saturating_cast<std::int32_t>(-2147483649.0), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483647.5), 2147483647);
}

}  // namespace
}  // namespace rudivir::ml
