// A value's place among the sorted distinct thresholds of one column: how many
// of them are below it. The place is found from the value's slot on a uniform
// grid over the middle of the thresholds' range: every threshold of a lower
// slot is below the value and every one of a higher slot above it, so only the
// few of its own slot are compared (all of them in one window of fixed width,
// or by a binary search where a slot holds more than the window).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rudivir::ml::ensemble_internal {

// Thresholds compared at once past the first of a slot's.
inline constexpr std::size_t kRankWindow = 16;

// One column's search: `cuts` its thresholds followed by kRankWindow +inf,
// first[s] the number of thresholds in the slots below s (slots + 1 entries).
// A value v is in slot min(max((v - base) * scale, 0), slots - 1) truncated,
// the arithmetic of doubles exactly as written, NaN in slot 0.
struct RankColumn {
  const double* cuts = nullptr;
  const std::uint32_t* first = nullptr;
  double base = 0.0, scale = 0.0, top = 0.0;  // top: slots - 1
};

// The grid of a column of `count` sorted distinct thresholds (none NaN):
// fills first (resized) and sets base, scale and top of `column`.
void make_rank_grid(const double* cuts, std::size_t count, RankColumn& column, std::vector<std::uint32_t>& first);

// For the groups [group_begin, group_end) of eight rows of one column (row i
// at values[i * stride]; lanes past row rows - 1 repeat it): each value's code
// (count << shift) | low, or all ones for NaN, lane l of group g at
// out[g * out_stride + l].
using RankCodes = void (*)(const RankColumn& column, const double* values, std::ptrdiff_t stride, std::size_t rows,
                           std::size_t group_begin, std::size_t group_end, unsigned shift, std::uint32_t low,
                           std::uint32_t* out, std::size_t out_stride);
// This processor's kernel, and the plain one of a processor without AVX2.
RankCodes rank_codes();
RankCodes plain_rank_codes();

}  // namespace rudivir::ml::ensemble_internal
