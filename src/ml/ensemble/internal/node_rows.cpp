#include "ml/ensemble/internal/node_rows.h"

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstring>

#include "ml/core/vector_loop.h"

namespace rudivir::ml::ensemble_internal {
namespace {

// A plain test at run time rather than an ifunc, which sanitizer builds cannot
// resolve.
bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

std::size_t left_masks_plain(const double* values, std::size_t count, double threshold, unsigned char* masks) {
  std::size_t lefts = 0;
  for (std::size_t b = 0; b * 4 < count; ++b) {
    unsigned mask = 0;
    for (std::size_t j = 0; j < 4 && b * 4 + j < count; ++j) mask |= (values[b * 4 + j] <= threshold ? 1U : 0U) << j;
    masks[b] = static_cast<unsigned char>(mask);
    lefts += static_cast<std::size_t>(std::popcount(mask));
  }
  return lefts;
}

[[gnu::target("avx2")]] std::size_t left_masks_avx2(const double* values, std::size_t count, double threshold,
                                                     unsigned char* masks) {
  const __m256d t = _mm256_set1_pd(threshold);
  std::size_t lefts = 0, b = 0;
  for (; b * 4 + 4 <= count; ++b) {
    const unsigned mask =
        static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(values + b * 4), t, _CMP_LE_OQ)));
    masks[b] = static_cast<unsigned char>(mask);
    lefts += static_cast<std::size_t>(std::popcount(mask));
  }
  if (b * 4 < count) lefts += left_masks_plain(values + b * 4, count - b * 4, threshold, masks + b);
  return lefts;
}

void split_plain(unsigned char* values, std::size_t count, const unsigned char* masks, std::size_t lefts,
                 unsigned char* spill) {
  // Each entry is written to both places and only its side's place advances
  // (no branch on the mark).
  std::size_t write = 0, spilled = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t left = (masks[i / 4] >> (i % 4)) & 1U;
    unsigned char entry[8];
    std::memcpy(entry, values + i * 8, 8);
    std::memcpy(values + write * 8, entry, 8);
    std::memcpy(spill + spilled * 8, entry, 8);
    write += left;
    spilled += 1 - left;
  }
  std::memcpy(values + lefts * 8, spill, (count - lefts) * 8);
}

// For each 4-bit mask, the 32-bit lanes that gather its marked 64-bit entries
// to the front, in order.
constexpr std::array<std::array<int, 8>, 16> kCompress = [] {
  std::array<std::array<int, 8>, 16> table{};
  for (int mask = 0; mask < 16; ++mask) {
    int out = 0;
    for (int j = 0; j < 4; ++j) {
      if ((mask >> j & 1) == 0) continue;
      table[mask][2 * out] = 2 * j;
      table[mask][2 * out + 1] = 2 * j + 1;
      ++out;
    }
  }
  return table;
}();

// Four entries at a time: the marked ones are packed to the front of a vector
// stored at the next left place, the others likewise at the next spill place.
// A store reaches at most the end of the block just loaded, so the rows still
// to be read are intact.
[[gnu::target("avx2")]] void split_avx2(unsigned char* values, std::size_t count, const unsigned char* masks,
                                        std::size_t lefts, unsigned char* spill) {
  std::size_t write = 0, spilled = 0, b = 0;
  for (; b * 4 + 4 <= count; ++b) {
    const unsigned mask = masks[b];
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + b * 32));
    const __m256i to_left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCompress[mask].data()));
    const __m256i to_right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCompress[~mask & 15U].data()));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + write * 8), _mm256_permutevar8x32_epi32(block, to_left));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(spill + spilled * 8),
                        _mm256_permutevar8x32_epi32(block, to_right));
    const std::size_t marked = static_cast<std::size_t>(std::popcount(mask));
    write += marked;
    spilled += 4 - marked;
  }
  for (std::size_t i = b * 4; i < count; ++i) {
    const std::size_t left = (masks[i / 4] >> (i % 4)) & 1U;
    unsigned char entry[8];
    std::memcpy(entry, values + i * 8, 8);
    std::memcpy(values + write * 8, entry, 8);
    std::memcpy(spill + spilled * 8, entry, 8);
    write += left;
    spilled += 1 - left;
  }
  std::memcpy(values + lefts * 8, spill, (count - lefts) * 8);
}

}  // namespace

std::size_t left_masks(const double* values, std::size_t count, double threshold, unsigned char* masks) {
  return has_avx2() ? left_masks_avx2(values, count, threshold, masks)
                    : left_masks_plain(values, count, threshold, masks);
}

void split_by_masks(void* values, std::size_t count, const unsigned char* masks, std::size_t lefts, void* spill) {
  auto* bytes = static_cast<unsigned char*>(values);
  auto* spill_bytes = static_cast<unsigned char*>(spill);
  if (has_avx2()) {
    split_avx2(bytes, count, masks, lefts, spill_bytes);
  } else {
    split_plain(bytes, count, masks, lefts, spill_bytes);
  }
}

// A lane per row, so each column's loads are whole vectors; counts are whole
// numbers, exact in any order.
RUDIVIR_VECTOR_LOOP
void count_lefts(const double* const* columns, const double* thresholds, std::size_t width,
                 const std::size_t* labels, std::size_t label, std::size_t count, std::size_t* lefts,
                 std::size_t* of_label) {
  const long long want = static_cast<long long>(label);
  const LaneMask wanted = {want, want, want, want};
  for (std::size_t d = 0; d < width; ++d) {
    const double* column = columns[d];
    const double t = thresholds[d];
    const Lanes at = {t, t, t, t};
    LaneMask left = {0, 0, 0, 0}, of = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + kLaneCount <= count; i += kLaneCount) {
      Lanes x;
      LaneMask l;
      std::memcpy(&x, column + i, sizeof x);
      std::memcpy(&l, labels + i, sizeof l);
      const LaneMask le = x <= at;
      left -= le;
      of -= le & (l == wanted);
    }
    std::size_t total = 0, total_of = 0;
    for (std::size_t lane = 0; lane < kLaneCount; ++lane) {
      total += static_cast<std::size_t>(left[lane]);
      total_of += static_cast<std::size_t>(of[lane]);
    }
    for (; i < count; ++i) {
      const bool le = column[i] <= t;
      total += le ? 1 : 0;
      total_of += le && labels[i] == label ? 1 : 0;
    }
    lefts[d] = total;
    of_label[d] = total_of;
  }
}

}  // namespace rudivir::ml::ensemble_internal
