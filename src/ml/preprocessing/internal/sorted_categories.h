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

// Ascending and distinct. Labels and categories usually take few values, so the
// distinct ones are first gathered in a short ascending list (a rank by counting,
// no branch per comparison); only when more than kFewValues turn up is the whole
// list sorted instead.
inline std::vector<std::int64_t> distinct_sorted(std::vector<std::int64_t> values) {
  constexpr std::size_t kFewValues = 64;
  std::vector<std::int64_t> few;
  few.reserve(kFewValues);
  std::size_t i = 0;
  for (; i < values.size(); ++i) {
    const std::int64_t v = values[i];
    std::size_t rank = 0;
    for (const std::int64_t c : few) rank += c < v ? 1 : 0;
    if (rank < few.size() && few[rank] == v) continue;
    if (few.size() == kFewValues) break;
    few.insert(few.begin() + static_cast<std::ptrdiff_t>(rank), v);
  }
  if (i == values.size()) return few;
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

}  // namespace rudivir::ml::preprocessing_internal
