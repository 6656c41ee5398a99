// The sorted category lists the encoders look values up in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace rudivir::ml::preprocessing_internal {

inline constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();

// The position of `value` in an ascending list, or kUnknown.
inline std::size_t position_of(const std::vector<std::int64_t>& sorted, std::int64_t value) {
  auto at = std::lower_bound(sorted.begin(), sorted.end(), value);
  if (at == sorted.end() || *at != value) return kUnknown;
  return static_cast<std::size_t>(at - sorted.begin());
}

// Ascending and distinct.
inline std::vector<std::int64_t> distinct_sorted(std::vector<std::int64_t> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

}  // namespace rudivir::ml::preprocessing_internal
