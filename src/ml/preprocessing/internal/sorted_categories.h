// The sorted category lists the encoders look values up in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "ml/core/cpu_features.h"

namespace rudivir::ml::preprocessing_internal {

inline constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();

// The distinct values met so far, ascending, in slots padded with the largest
// value so that a rank is a count over whole blocks of eight: no branch per
// comparison, and a fixed-length loop the compiler unrolls.
struct FewValues {
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::size_t kBlock = 8;
  std::int64_t slots[kCapacity + kBlock];
  std::size_t size = 0;

  FewValues() { std::fill(std::begin(slots), std::end(slots), std::numeric_limits<std::int64_t>::max()); }
};

// Gathers the distinct values of `values` into `few` until more than its
// capacity turn up; returns how many values were read (all of them when they fit).
[[gnu::always_inline]] inline std::size_t gather_few_body(const std::vector<std::int64_t>& values, FewValues& few) {
  std::size_t i = 0;
  for (; i < values.size(); ++i) {
    const std::int64_t v = values[i];
    std::size_t rank = 0;
    for (std::size_t start = 0; start < few.size; start += FewValues::kBlock) {
      std::size_t below = 0;
      for (std::size_t k = 0; k < FewValues::kBlock; ++k) below += few.slots[start + k] < v ? 1 : 0;
      rank += below;
    }
    if (rank < few.size && few.slots[rank] == v) continue;
    if (few.size == FewValues::kCapacity) break;
    std::copy_backward(few.slots + rank, few.slots + few.size, few.slots + few.size + 1);
    few.slots[rank] = v;
    ++few.size;
  }
  return i;
}

// Also compiled for AVX2 hardware, whose 64-bit comparisons are vector ones.
[[gnu::target("avx2")]] inline std::size_t gather_few_avx2(const std::vector<std::int64_t>& values, FewValues& few) {
  return gather_few_body(values, few);
}

inline std::size_t gather_few_baseline(const std::vector<std::int64_t>& values, FewValues& few) {
  return gather_few_body(values, few);
}

// Ascending and distinct. Labels and categories usually take few values, often
// whole numbers from a short range: values spanning no more integers than there
// are values are marked in a table of the range and read back in order; others
// are first gathered in a short ascending list, and only when more than its
// capacity turn up is the whole list sorted instead.
inline std::vector<std::int64_t> distinct_sorted(std::vector<std::int64_t> values) {
  if (values.empty()) return values;
  std::int64_t low = values[0];
  std::int64_t high = values[0];
  for (const std::int64_t v : values) {
    low = std::min(low, v);
    high = std::max(high, v);
  }
  // The distance as an unsigned difference: exact for any two int64 values.
  const std::uint64_t distance = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  if (distance < values.size()) {
    std::vector<unsigned char> seen(static_cast<std::size_t>(distance) + 1, 0);
    for (const std::int64_t v : values) seen[static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(low)] = 1;
    std::vector<std::int64_t> out;
    for (std::size_t k = 0; k < seen.size(); ++k)
      if (seen[k] != 0) out.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + k));
    return out;
  }
  FewValues few;
  const std::size_t read = has_avx2() ? gather_few_avx2(values, few) : gather_few_baseline(values, few);
  if (read == values.size()) return std::vector<std::int64_t>(few.slots, few.slots + few.size);
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

}  // namespace rudivir::ml::preprocessing_internal
