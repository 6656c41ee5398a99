/*
 * Codes each value of a column by how many sorted thresholds lie below it, with the count shifted
 * above a caller's low bits. make_rank_grid lays a uniform grid over the thresholds and records
 * where each slot starts; a kernel then finds a value's slot and compares only within it. Grid and
 * kernels must share one slot arithmetic, or a threshold could be counted on the wrong side.
 * make_rank_grid leaves the column's cuts and first pointers alone, so the caller sets them before
 * running a kernel.
 */
#include "ml/ensemble/internal/rank_codes.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace rudivir::ml::ensemble_internal {
namespace {

constexpr std::size_t kLanes = 8;

// A value's slot; the kernels below compute the same operations lane-wise
// (max and min there take the second operand unless the first is above and
// below it, as here, so NaN lands in slot 0).
inline std::size_t slot_of(const RankColumn& column, double value) {
  double t = (value - column.base) * column.scale;
  // Clamping comes before the cast because converting an out-of-range double to int32 is
  // undefined. With base 2, scale 4 and top 7, the value 3.3 gives 5.2 and slot 5, while 10 gives
  // 32 and slot 7.
  t = t > 0.0 ? t : 0.0;
  t = t < column.top ? t : column.top;
  return static_cast<std::size_t>(static_cast<std::int32_t>(t));
}

// The thresholds below `value` from its slot's first one on, where the slot
// holds more than the window: they are sorted, and every one past the slot is
// above the value.
inline std::size_t count_by_search(const double* cuts, std::size_t from, std::size_t to, double value) {
  // Cuts before `from` are below the value and those at `to` or later are not, so the result is an
  // index into the whole column and already counts the lower slots.
  while (from < to) {
    const std::size_t mid = from + (to - from) / 2;
    if (cuts[mid] < value) {
      from = mid + 1;
    } else {
      to = mid;
    }
  }
  return from;
}

inline std::uint32_t code_of(double value, std::size_t below, unsigned shift, std::uint32_t low) {
  // With shift 8, low 5 and three thresholds below, the code is 3 * 256 + 5 = 773. `low` must fit
  // in `shift` bits, or it would mix with the count.
  return std::isnan(value) ? ~std::uint32_t{0} : (static_cast<std::uint32_t>(below) << shift) | low;
}

void codes_plain(const RankColumn& column, const double* values, std::ptrdiff_t stride, std::size_t rows,
                 std::size_t group_begin, std::size_t group_end, unsigned shift, std::uint32_t low, std::uint32_t* out,
                 std::size_t out_stride) {
  for (std::size_t g = group_begin; g < group_end; ++g) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      // With 10 rows, lanes 2 to 7 of group 1 repeat row 9. `rows` must not be 0 here, since rows
      // - 1 would wrap.
      const std::size_t i = std::min(g * kLanes + l, rows - 1);
      const double value = values[static_cast<std::ptrdiff_t>(i) * stride];
      const std::size_t s = slot_of(column, value);
      const std::size_t first = column.first[s], last = column.first[s + 1];
      std::size_t below = first;
      if (last - first <= kRankWindow) {
        // All 16 entries are compared even if the slot holds fewer: the extra ones are higher
        // thresholds or the +inf padding, so they add nothing.
        for (std::size_t k = 0; k < kRankWindow; ++k) below += column.cuts[first + k] < value ? 1 : 0;
      } else {
        below = count_by_search(column.cuts, first, last, value);
      }
      out[g * out_stride + l] = code_of(value, below, shift, low);
    }
  }
}

// Only this function is compiled for AVX2, so it may be called only once the processor is known to
// support it.
[[gnu::target("avx2,popcnt")]] void codes_avx2(const RankColumn& column, const double* values, std::ptrdiff_t stride,
                                               std::size_t rows, std::size_t group_begin, std::size_t group_end,
                                               unsigned shift, std::uint32_t low, std::uint32_t* out,
                                               std::size_t out_stride) {
  static_assert(kRankWindow == 16);
  const __m256d base = _mm256_set1_pd(column.base), scale = _mm256_set1_pd(column.scale);
  const __m256d top = _mm256_set1_pd(column.top), zero = _mm256_setzero_pd();
  for (std::size_t g = group_begin; g < group_end; ++g) {
    alignas(32) double lane[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
      const std::size_t i = std::min(g * kLanes + l, rows - 1);
      lane[l] = values[static_cast<std::ptrdiff_t>(i) * stride];
    }
    alignas(16) std::int32_t slot[kLanes];
    for (std::size_t h = 0; h < kLanes; h += 4) {
      __m256d t = _mm256_mul_pd(_mm256_sub_pd(_mm256_load_pd(lane + h), base), scale);
      t = _mm256_min_pd(_mm256_max_pd(t, zero), top);
      _mm_store_si128(reinterpret_cast<__m128i*>(slot + h), _mm256_cvttpd_epi32(t));
    }
    for (std::size_t l = 0; l < kLanes; ++l) {
      const double value = lane[l];
      const auto s = static_cast<std::size_t>(slot[l]);
      const std::size_t first = column.first[s], last = column.first[s + 1];
      std::size_t below;
      if (last - first <= kRankWindow) {
        const double* window = column.cuts + first;
        const __m256d v = _mm256_set1_pd(value);
        // Each comparison yields four bits, placed side by side; three thresholds below the value
        // give mask 0b111 and a count of 3. NaN compares false throughout.
        const unsigned mask =
            static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(window), v, _CMP_LT_OQ))) |
            static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(window + 4), v, _CMP_LT_OQ))) << 4 |
            static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(window + 8), v, _CMP_LT_OQ))) << 8 |
            static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(window + 12), v, _CMP_LT_OQ))) << 12;
        below = first + static_cast<std::size_t>(std::popcount(mask));
      } else {
        below = count_by_search(column.cuts, first, last, value);
      }
      out[g * out_stride + l] = code_of(value, below, shift, low);
    }
  }
}

}  // namespace

void make_rank_grid(const double* cuts, std::size_t count, RankColumn& column, std::vector<std::uint32_t>& first) {
  std::size_t slots = 1;
  column.base = 0.0;
  column.scale = 0.0;
  // The grid spans the thresholds but the outer thousandth on either side, a
  // slot for about every four of them; the outer ones share the end slots.
  if (count > kRankWindow) {
    const std::size_t outer = count >> 10;
    const double lo = cuts[outer], hi = cuts[count - 1 - outer];
    const std::size_t want = std::bit_ceil(count / 4);
    const double scale = static_cast<double>(want) / (hi - lo);
    // A range too wide or too narrow for a finite positive scale keeps the single slot, which the
    // kernels then search by halving.
    if (std::isfinite(lo) && std::isfinite(hi) && hi > lo && std::isfinite(scale) && scale > 0.0) {
      slots = want;
      column.base = lo;
      column.scale = scale;
    }
  }
  // Must be set before the loop below, as slot_of clamps to it.
  column.top = static_cast<double>(slots - 1);
  first.assign(slots + 1, 0);
  // The slots of sorted thresholds do not decrease.
  std::size_t c = 0;
  // Slots 0, 0, 2 for three thresholds give first = 0, 2, 2, 3: an empty slot starts where the
  // next one does.
  for (std::size_t s = 0; s < slots; ++s) {
    first[s] = static_cast<std::uint32_t>(c);
    while (c < count && slot_of(column, cuts[c]) == s) ++c;
  }
  first[slots] = static_cast<std::uint32_t>(count);
}

RankCodes rank_codes() {
  // The processor is checked once, on the first call.
  static const RankCodes kernel = __builtin_cpu_supports("avx2") ? &codes_avx2 : &codes_plain;
  return kernel;
}

RankCodes plain_rank_codes() { return &codes_plain; }

}  // namespace rudivir::ml::ensemble_internal
