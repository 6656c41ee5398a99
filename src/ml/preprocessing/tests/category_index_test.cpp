/*
 * Checks the category index against a plain binary search over the same sorted columns. One index
 * is built over all the columns together, then probed at each category, at its neighbours and at
 * fixed values near zero and the integer limits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "ml/preprocessing/internal/category_index.h"

namespace rudivir::ml::preprocessing_internal {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The expected answer: the offset of value in the ascending list, or kUnknown. In {-3, -1, 4, 9,
// 60}, 4 gives 2 and 5 gives kUnknown.
std::size_t reference_position(const std::vector<std::int64_t>& sorted, std::int64_t value) {
  auto at = std::lower_bound(sorted.begin(), sorted.end(), value);
  return at != sorted.end() && *at == value ? static_cast<std::size_t>(at - sorted.begin()) : kUnknown;
}

TEST(CategoryIndex, EveryColumnKindAgreesWithASortedSearch) {
  // Short ranges (tabulated, with gaps and negatives), spread-out values
  // (searched), the saturated extremes, one category and none.
  std::vector<std::vector<std::int64_t>> columns = {
      {0, 1, 2, 3, 4, 5, 6, 7},
      {-3, -1, 4, 9, 60},
      {-1000000, 0, 1000000},
      {kMin, 5, kMax},
      {kMin, kMin + 1},
      {kMax - 2, kMax},
      {42},
      {},
  };
  std::vector<std::int64_t> spread;  // many categories far apart: a search of several halvings
  // Gives -7, 993, 3993 and so on up to 89400993, ascending as the reference search needs.
  for (std::int64_t k = 0; k < 300; ++k) spread.push_back(k * k * 1000 - 7);
  columns.push_back(spread);
  const CategoryIndex index(columns);

  for (std::size_t j = 0; j < columns.size(); ++j) {
    std::vector<std::int64_t> probes = {kMin, kMin + 1, -1, 0, 1, 8, 61, kMax - 1, kMax};
    for (const std::int64_t v : columns[j]) {
      probes.push_back(v);
      // Stepping past either integer limit would be signed overflow, which is undefined, so the
      // limits get one neighbour only.
      if (v != kMin) probes.push_back(v - 1);
      if (v != kMax) probes.push_back(v + 1);
    }
    for (const std::int64_t v : probes) {
      EXPECT_EQ(index.position(j, v), reference_position(columns[j], v)) << "column " << j << " value " << v;
    }
  }
}

}  // namespace
}  // namespace rudivir::ml::preprocessing_internal
