// Float to integer conversion that never reaches undefined behaviour: the value is
// truncated toward zero, NaN becomes 0, and anything outside the target type's range
// is clamped to its nearest bound. Every float-to-index or float-to-label conversion
// in the ML code goes through here instead of a bare cast.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace rudivir::ml {

template <std::integral Int>
constexpr Int saturating_cast(double value) noexcept {
  if (std::isnan(value)) return 0;
  constexpr Int lo = std::numeric_limits<Int>::min();
  constexpr Int hi = std::numeric_limits<Int>::max();
  // The bounds as doubles: lo is exact (0 or a power of two); hi + 1 is a power of
  // two, so "value >= hi + 1" is the exact test for overflow.
  constexpr double lo_d = static_cast<double>(lo);
  constexpr double hi_plus_one = static_cast<double>(hi / 2 + 1) * 2.0;
  if (value <= lo_d) return lo;
  if (value >= hi_plus_one) return hi;
  return static_cast<Int>(value);
}

}  // namespace rudivir::ml
