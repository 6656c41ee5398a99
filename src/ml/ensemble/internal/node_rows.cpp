/*
 * Splits a tree node's rows at a threshold and gathers the ranges and class counts needed to judge
 * a split, with an AVX2 and a plain form of each kernel. For larger nodes, a first pass turns the
 * comparisons into one 4-bit mask per four rows and a count of left rows; the split kernels then
 * apply those masks to arrays of 64-bit entries, keeping row order on both sides. Small nodes
 * instead carry their rows as bits of one unsigned, and their vector forms work on full
 * sixteen-entry arrays. Callers reach the kernels through public functions that test the
 * processor, or through a table of function pointers.
 */
#include "ml/ensemble/internal/node_rows.h"

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "ml/core/cpu_features.h"
#include "ml/core/vector_loop.h"

namespace rudivir::ml::ensemble_internal {
namespace {

// Bit j of masks[b] stands for row b * 4 + j, and the return value is the number of set bits. With
// threshold 3, the values 1, 5, 2, 7, 3, 9 give the bytes 5 and 1 and a result of 3. A NaN fails
// the comparison, so its row goes right.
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
    // The ordered comparison is false for NaN, which matches <= in the plain form.
    const unsigned mask =
        static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(values + b * 4), t, _CMP_LE_OQ)));
    masks[b] = static_cast<unsigned char>(mask);
    lefts += static_cast<std::size_t>(std::popcount(mask));
  }
  // The tail starts on a block boundary, so its first row belongs to bit 0 of masks[b] and the
  // plain form can carry on from there.
  if (b * 4 < count) lefts += left_masks_plain(values + b * 4, count - b * 4, threshold, masks + b);
  return lefts;
}

// Entries [from, count) one at a time, after `write` left and `spilled` spilled
// ones; then the spill follows the lefts. Each entry is written to both places
// and only its side's place advances (no branch on the mark).
inline void split_from(unsigned char* values, std::size_t from, std::size_t count, const unsigned char* masks,
                       std::size_t lefts, unsigned char* spill, std::size_t write, std::size_t spilled) {
  // write + spilled equals i throughout, so the place written in values is never beyond the entry
  // being read, and count entries of spill are enough.
  for (std::size_t i = from; i < count; ++i) {
    const std::size_t left = (masks[i / 4] >> (i % 4)) & 1U;
    // The entry is copied out as raw bytes before either store, so the same loop serves doubles
    // and 64-bit integers, and a store onto its own place does no harm.
    unsigned char entry[8];
    std::memcpy(entry, values + i * 8, 8);
    std::memcpy(values + write * 8, entry, 8);
    std::memcpy(spill + spilled * 8, entry, 8);
    write += left;
    spilled += 1 - left;
  }
  // The right side is placed by lefts and not by write, so lefts must equal the number of marked
  // rows. When they are all marked there is nothing to copy back.
  if (count > lefts) std::memcpy(values + lefts * 8, spill, (count - lefts) * 8);
}

void split_plain(unsigned char* values, std::size_t count, const unsigned char* masks, std::size_t lefts,
                 unsigned char* spill) {
  split_from(values, 0, count, masks, lefts, spill, 0, 0);
}

// For each 4-bit mask, the 32-bit lanes that gather its marked 64-bit entries
// to the front, in order.
constexpr std::array<std::array<int, 8>, 16> kCompress = [] {
  // AVX2 has no 64-bit permute across the full register with a run-time index, so each entry is
  // moved as a pair of 32-bit lanes. Mask 10 marks entries 1 and 3 and gives 2, 3, 6, 7, followed
  // by zeros. The zeros repeat lane 0 as filler, which later writes cover.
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
    // The mask indexes a table of sixteen rows, so the upper four bits of a mask byte must be
    // zero.
    const unsigned mask = masks[b];
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + b * 32));
    const __m256i to_left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCompress[mask].data()));
    // The complement within four bits selects the unmarked entries: mask 5 packs entries 0 and 2
    // to the left, and its complement 10 packs entries 1 and 3 to the spill.
    const __m256i to_right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCompress[~mask & 15U].data()));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + write * 8), _mm256_permutevar8x32_epi32(block, to_left));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(spill + spilled * 8),
                        _mm256_permutevar8x32_epi32(block, to_right));
    const std::size_t marked = static_cast<std::size_t>(std::popcount(mask));
    // Advancing by the marked count alone lets the next store overwrite the filler behind the
    // packed entries.
    write += marked;
    spilled += 4 - marked;
  }
  // This call is needed even when count is a multiple of four, because it also copies the spill
  // behind the left rows.
  split_from(values, b * 4, count, masks, lefts, spill, write, spilled);
}

// The scan over one column, for the rare range with a zero end, whose sign the
// lanes may have met in another order.
void scan_range(const double* values, std::size_t count, double* lo, double* hi) {
  // An empty column keeps these starting values, so its low end is +inf and its high end is -inf.
  double l = std::numeric_limits<double>::infinity(), h = -l;
  for (std::size_t i = 0; i < count; ++i) {
    // The strict comparison keeps the earlier of two equal values, which decides between 0.0 and
    // -0.0, and it passes over NaN.
    l = values[i] < l ? values[i] : l;
    h = values[i] > h ? values[i] : h;
  }
  *lo = l;
  *hi = h;
}

void small_ranges_plain(const double* first, std::size_t stride, std::size_t m, std::size_t count, double* lo,
                        double* hi) {
  // The stride counts doubles from the start of one column to the start of the next; the ends of
  // column f go to lo[f] and hi[f].
  for (std::size_t f = 0; f < m; ++f) scan_range(first + f * stride, count, lo + f, hi + f);
}

// Rows past the node count as +inf for the smallest and -inf for the largest;
// min and max take their second operand unless the first is below (above) it,
// the scan's select.
[[gnu::target("avx2")]] void small_ranges_avx2(const double* first, std::size_t stride, std::size_t m,
                                               std::size_t count, double* lo, double* hi) {
  const double inf = std::numeric_limits<double>::infinity();
  const __m256d up = _mm256_set1_pd(inf), down = _mm256_set1_pd(-inf);
  const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
  // The node count is the same for the m columns, so the lane masks are built once. With count 6,
  // block 0 is fully valid, block 1 has its first two lanes valid, and blocks 2 and 3 have none.
  __m256d valid[4];
  for (int b = 0; b < 4; ++b) {
    const __m256i at = _mm256_add_epi64(lane, _mm256_set1_epi64x(4 * b));
    valid[b] = _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(count)), at));
  }
  for (std::size_t f = 0; f < m; ++f) {
    const double* values = first + f * stride;
    __m256d l = up, h = down;
    for (int b = 0; b < 4; ++b) {
      // Sixteen values are loaded whatever count is, so each column needs that many readable
      // entries; the blend then removes those past the node.
      const __m256d v = _mm256_loadu_pd(values + 4 * b);
      l = _mm256_min_pd(_mm256_blendv_pd(up, v, valid[b]), l);
      h = _mm256_max_pd(_mm256_blendv_pd(down, v, valid[b]), h);
    }
    alignas(32) double ls[4], hs[4];
    _mm256_store_pd(ls, l);
    _mm256_store_pd(hs, h);
    double a = inf, z = -inf;
    for (int j = 0; j < 4; ++j) {
      a = ls[j] < a ? ls[j] : a;
      z = hs[j] > z ? hs[j] : z;
    }
    // Equal nonzero values have the same bits, but 0.0 and -0.0 compare equal and differ in sign.
    // If row 1 holds 0.0, row 4 holds -0.0 and the rest are positive, the scan keeps 0.0 from row
    // 1, while the lanes meet row 4 first, in lane 0. Scanning again gives the same sign as the
    // plain form.
    if (a == 0.0 || z == 0.0) {
      scan_range(values, count, lo + f, hi + f);
    } else {
      lo[f] = a;
      hi[f] = z;
    }
  }
}

// Bit i is set when row i goes left, so the result can be intersected directly with the row bits
// of a class.
unsigned small_left_bits_plain(const double* values, std::size_t count, double threshold) {
  unsigned bits = 0;
  for (std::size_t i = 0; i < count; ++i) bits |= (values[i] <= threshold ? 1U : 0U) << i;
  return bits;
}

[[gnu::target("avx2")]] unsigned small_left_bits_avx2(const double* values, std::size_t count, double threshold) {
  const __m256d t = _mm256_set1_pd(threshold);
  unsigned bits = 0;
  for (int b = 0; b < 4; ++b)
    bits |= static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(values + 4 * b), t, _CMP_LE_OQ)))
            << (4 * b);
  // The four blocks cover sixteen values, so bits past the node are cleared here; count 6 keeps
  // the low six bits, a mask of 63. Code that takes a popcount of the result relies on this.
  return bits & ((1U << count) - 1U);
}

void small_class_rows_plain(const std::size_t* labels, std::size_t count, std::size_t k, unsigned* rows_of,
                            double* counts) {
  for (std::size_t c = 0; c < k; ++c) rows_of[c] = 0;
  // Labels past count are read as well, so they too must be below k. Their bits stay in rows_of,
  // and a user of rows_of has to mask them off.
  for (std::size_t i = 0; i < kSmallNode; ++i) rows_of[labels[i]] |= 1U << i;
  const unsigned node = (1U << count) - 1U;
  // The counts cover the node's own rows. With count 3 and labels 1, 0, 1 in front, class 1 has
  // low bits 101 and a count of 2, whatever labels follow.
  for (std::size_t c = 0; c < k; ++c) counts[c] = static_cast<double>(std::popcount(rows_of[c] & node));
}

// A few classes: a comparison per class and block; more: each row sets its
// class's bit.
[[gnu::target("avx2")]] void small_class_rows_avx2(const std::size_t* labels, std::size_t count, std::size_t k,
                                                   unsigned* rows_of, double* counts) {
  const unsigned node = (1U << count) - 1U;
  // The labels are loaded once and compared with each class in turn, so the work grows with k;
  // beyond eight classes the row loop below takes over.
  if (k <= 8) {
    __m256i blocks[4];
    for (int b = 0; b < 4; ++b) blocks[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(labels + 4 * b));
    for (std::size_t c = 0; c < k; ++c) {
      const __m256i want = _mm256_set1_epi64x(static_cast<long long>(c));
      unsigned bits = 0;
      for (int b = 0; b < 4; ++b)
        bits |= static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(blocks[b], want))))
                << (4 * b);
      // Bits past the node are stored unmasked, as in the plain form, and are left out of the
      // count alone.
      rows_of[c] = bits;
      counts[c] = static_cast<double>(std::popcount(bits & node));
    }
    return;
  }
  for (std::size_t c = 0; c < k; ++c) rows_of[c] = 0;
  for (std::size_t i = 0; i < kSmallNode; ++i) rows_of[labels[i]] |= 1U << i;
  for (std::size_t c = 0; c < k; ++c) counts[c] = static_cast<double>(std::popcount(rows_of[c] & node));
}

void small_class_lefts_plain(const double* const* columns, const double* thresholds, std::size_t width,
                             std::size_t count, const unsigned* rows_of, std::size_t k, std::size_t stride,
                             double* lefts, double* class_lefts) {
  for (std::size_t d = 0; d < width; ++d) {
    const unsigned at_left = small_left_bits_plain(columns[d], count, thresholds[d]);
    lefts[d] = static_cast<double>(std::popcount(at_left));
    // Class 0 is skipped and its slots are left unwritten; its count is lefts[d] less the counts
    // of the other classes. Class c takes the run starting at c * stride, so with stride 4, class
    // 2 and column 1 land at index 9.
    for (std::size_t c = 1; c < k; ++c)
      class_lefts[c * stride + d] = static_cast<double>(std::popcount(at_left & rows_of[c]));
  }
}

// The same steps, small_left_bits and popcount inlined at this target.
[[gnu::target("avx2")]] void small_class_lefts_avx2(const double* const* columns, const double* thresholds,
                                                    std::size_t width, std::size_t count, const unsigned* rows_of,
                                                    std::size_t k, std::size_t stride, double* lefts,
                                                    double* class_lefts) {
  for (std::size_t d = 0; d < width; ++d) {
    // The thresholds are tested one column at a time, and the row bits of the classes are reused
    // unchanged for each of the width columns.
    const unsigned at_left = small_left_bits_avx2(columns[d], count, thresholds[d]);
    lefts[d] = static_cast<double>(std::popcount(at_left));
    for (std::size_t c = 1; c < k; ++c)
      class_lefts[c * stride + d] = static_cast<double>(std::popcount(at_left & rows_of[c]));
  }
}

void split_small_plain(void* const* arrays, std::size_t n_arrays, std::size_t count, unsigned bits) {
  // The bits must be clear from count upward, since lefts is taken from the full popcount and sets
  // where the right rows start.
  const std::size_t lefts = static_cast<std::size_t>(std::popcount(bits));
  unsigned char spill[kSmallNode * 8 + 24];
  for (std::size_t a = 0; a < n_arrays; ++a) {
    // The row bits are cut into the one-byte-per-four-rows form that split_plain reads: bits 0x25
    // become the masks 5, 2, 0, 0.
    const unsigned char masks[4] = {static_cast<unsigned char>(bits & 15U), static_cast<unsigned char>(bits >> 4 & 15U),
                                    static_cast<unsigned char>(bits >> 8 & 15U),
                                    static_cast<unsigned char>(bits >> 12 & 15U)};
    split_plain(static_cast<unsigned char*>(arrays[a]), count, masks, lefts, spill);
  }
}

// Output place j takes the entry of row order[j]: the marked rows in order,
// then the others; places past the node take their own entry, so every block
// of four is gathered whole and stored back, the entries past the node with
// the bits they had.
[[gnu::target("avx2")]] void split_small_avx2(void* const* arrays, std::size_t n_arrays, std::size_t count,
                                              unsigned bits) {
  // With count 5 and bits 01010, rows 1 and 3 are marked and lefts is 2, so order begins 1, 3, 0,
  // 2, 4 and continues 5, 6 and so on unchanged. A set bit past the node would raise lefts and
  // shift the right rows, so callers must pass those bits clear.
  const unsigned lefts = static_cast<unsigned>(std::popcount(bits));
  alignas(32) int order[kSmallNode];
  unsigned left = 0, right = 0;
  for (unsigned i = 0; i < kSmallNode; ++i) {
    const unsigned marked = bits >> i & 1U;
    const unsigned place = i >= count ? i : (marked != 0 ? left : lefts + right);
    order[place] = static_cast<int>(i);
    left += marked;
    right += i < count ? 1U - marked : 0U;
  }
  // The order depends on bits and count alone, so it is loaded once and applied to each array,
  // which keeps parallel arrays in step.
  const __m128i o0 = _mm_load_si128(reinterpret_cast<const __m128i*>(order));
  const __m128i o1 = _mm_load_si128(reinterpret_cast<const __m128i*>(order + 4));
  const __m128i o2 = _mm_load_si128(reinterpret_cast<const __m128i*>(order + 8));
  const __m128i o3 = _mm_load_si128(reinterpret_cast<const __m128i*>(order + 12));
  for (std::size_t a = 0; a < n_arrays; ++a) {
    auto* base = static_cast<long long*>(arrays[a]);
    // The four gathers come before the first store because a place may take its entry from any
    // block; storing early would overwrite rows still to be gathered. Each array must have sixteen
    // 64-bit entries that can be read and written.
    const __m256i b0 = _mm256_i32gather_epi64(base, o0, 8);
    const __m256i b1 = _mm256_i32gather_epi64(base, o1, 8);
    const __m256i b2 = _mm256_i32gather_epi64(base, o2, 8);
    const __m256i b3 = _mm256_i32gather_epi64(base, o3, 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(base), b0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(base + 4), b1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(base + 8), b2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(base + 12), b3);
  }
}

void split_with_ranges_plain(double* values, std::size_t count, const unsigned char* masks, std::size_t lefts,
                             double* spill, double* sides) {
  const double inf = std::numeric_limits<double>::infinity();
  double lo[2] = {inf, inf}, hi[2] = {-inf, -inf};
  for (std::size_t i = 0; i < count; ++i) {
    // Side 0 is left and side 1 is right. A side that receives no rows keeps +inf as its low end
    // and -inf as its high end.
    const std::size_t side = 1 - ((masks[i / 4] >> (i % 4)) & 1U);
    lo[side] = values[i] < lo[side] ? values[i] : lo[side];
    hi[side] = values[i] > hi[side] ? values[i] : hi[side];
  }
  // The ranges are taken before this call because the split reorders values in place, after which
  // the masks no longer match the rows.
  split_plain(reinterpret_cast<unsigned char*>(values), count, masks, lefts, reinterpret_cast<unsigned char*>(spill));
  // The layout is left low, left high, right low, right high. Values 3, 1, 4, 2 with mask 10 split
  // into 1, 2 and 3, 4 and report 1, 2, 3, 4.
  sides[0] = lo[0];
  sides[1] = hi[0];
  sides[2] = lo[1];
  sides[3] = hi[1];
}

// For each 4-bit mask, its bits as lanes of all ones or zeros.
constexpr std::array<std::array<long long, 4>, 16> kLanesOf = [] {
  // A lane of -1 has its top bit set, which is the bit the blend tests. Mask 5 gives -1, 0, -1, 0.
  std::array<std::array<long long, 4>, 16> table{};
  for (int mask = 0; mask < 16; ++mask)
    for (int j = 0; j < 4; ++j) table[mask][j] = (mask >> j & 1) != 0 ? -1 : 0;
  return table;
}();

// split_avx2, each block's lanes also taken into its side's lane-wise low and
// high (a lane of the other side counts as +inf and -inf there).
[[gnu::target("avx2")]] void split_with_ranges_avx2(double* values, std::size_t count, const unsigned char* masks,
                                                    std::size_t lefts, double* spill, double* sides) {
  const double inf = std::numeric_limits<double>::infinity();
  const __m256d up = _mm256_set1_pd(inf), down = _mm256_set1_pd(-inf);
  __m256d lo_l = up, hi_l = down, lo_r = up, hi_r = down;
  std::size_t write = 0, spilled = 0, b = 0;
  for (; b * 4 + 4 <= count; ++b) {
    const unsigned mask = masks[b];
    const __m256d v = _mm256_loadu_pd(values + b * 4);
    const __m256d left =
        _mm256_castsi256_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLanesOf[mask].data())));
    // The blend takes the value where the lane is marked and the infinity elsewhere; the right
    // side below swaps the two operands instead of building a second mask.
    lo_l = _mm256_min_pd(_mm256_blendv_pd(up, v, left), lo_l);
    hi_l = _mm256_max_pd(_mm256_blendv_pd(down, v, left), hi_l);
    lo_r = _mm256_min_pd(_mm256_blendv_pd(v, up, left), lo_r);
    hi_r = _mm256_max_pd(_mm256_blendv_pd(v, down, left), hi_r);
    const __m256i block = _mm256_castpd_si256(v);
    const __m256i to_left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCompress[mask].data()));
    const __m256i to_right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCompress[~mask & 15U].data()));
    // The block is already in a register and the store ends no later than the block does, so
    // splitting in place leaves unread values untouched.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + write), _mm256_permutevar8x32_epi32(block, to_left));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(spill + spilled), _mm256_permutevar8x32_epi32(block, to_right));
    const std::size_t marked = static_cast<std::size_t>(std::popcount(mask));
    write += marked;
    spilled += 4 - marked;
  }
  alignas(32) double lanes[4][4];
  _mm256_store_pd(lanes[0], lo_l);
  _mm256_store_pd(lanes[1], hi_l);
  _mm256_store_pd(lanes[2], lo_r);
  _mm256_store_pd(lanes[3], hi_r);
  double lo[2] = {inf, inf}, hi[2] = {-inf, -inf};
  // The four partial ends of each side are folded into one before the tail, which then continues
  // on the same scalars.
  for (int j = 0; j < 4; ++j) {
    lo[0] = lanes[0][j] < lo[0] ? lanes[0][j] : lo[0];
    hi[0] = lanes[1][j] > hi[0] ? lanes[1][j] : hi[0];
    lo[1] = lanes[2][j] < lo[1] ? lanes[2][j] : lo[1];
    hi[1] = lanes[3][j] > hi[1] ? lanes[3][j] : hi[1];
  }
  // Up to three rows remain. They continue from the same write and spilled places, so their order
  // follows on from the blocks.
  for (std::size_t i = b * 4; i < count; ++i) {
    const std::size_t marked = (masks[i / 4] >> (i % 4)) & 1U;
    const double value = values[i];
    const std::size_t side = 1 - marked;
    lo[side] = value < lo[side] ? value : lo[side];
    hi[side] = value > hi[side] ? value : hi[side];
    values[write] = value;
    spill[spilled] = value;
    write += marked;
    spilled += 1 - marked;
  }
  if (count > lefts) std::memcpy(values + lefts, spill, (count - lefts) * sizeof(double));
  sides[0] = lo[0];
  sides[1] = hi[0];
  sides[2] = lo[1];
  sides[3] = hi[1];
}

}  // namespace

// The masks hold one byte per four rows, lefts is their number of set bits, and spill needs room
// for count doubles. Values are reordered in place, so the masks describe the order before the
// call.
void split_with_ranges(double* values, std::size_t count, const unsigned char* masks, std::size_t lefts,
                       double* spill, double* sides) {
  if (has_avx2()) {
    split_with_ranges_avx2(values, count, masks, lefts, spill, sides);
  } else {
    split_with_ranges_plain(values, count, masks, lefts, spill, sides);
  }
}

// The AVX2 form may run only where the processor has it, which is why this and the other public
// kernels test before calling. Columns must be readable for sixteen entries even when count is
// smaller.
void small_ranges(const double* first, std::size_t stride, std::size_t m, std::size_t count, double* lo, double* hi) {
  if (has_avx2()) {
    small_ranges_avx2(first, stride, m, count, lo, hi);
  } else {
    small_ranges_plain(first, stride, m, count, lo, hi);
  }
}

unsigned small_left_bits(const double* values, std::size_t count, double threshold) {
  return has_avx2() ? small_left_bits_avx2(values, count, threshold)
                    : small_left_bits_plain(values, count, threshold);
}

// The bits written to rows_of are meant to be intersected with the result of small_left_bits, as
// small_class_lefts does, so this has to run first for the same node.
void small_class_rows(const std::size_t* labels, std::size_t count, std::size_t k, unsigned* rows_of, double* counts) {
  if (has_avx2()) {
    small_class_rows_avx2(labels, count, k, rows_of, counts);
  } else {
    small_class_rows_plain(labels, count, k, rows_of, counts);
  }
}

void small_class_lefts(const double* const* columns, const double* thresholds, std::size_t width, std::size_t count,
                       const unsigned* rows_of, std::size_t k, std::size_t stride, double* lefts,
                       double* class_lefts) {
  if (has_avx2()) {
    small_class_lefts_avx2(columns, thresholds, width, count, rows_of, k, stride, lefts, class_lefts);
  } else {
    small_class_lefts_plain(columns, thresholds, width, count, rows_of, k, stride, lefts, class_lefts);
  }
}

void split_small(void* const* arrays, std::size_t n_arrays, std::size_t count, unsigned bits) {
  if (has_avx2()) {
    split_small_avx2(arrays, n_arrays, count, bits);
  } else {
    split_small_plain(arrays, n_arrays, count, bits);
  }
}

// The masks array needs one byte per started group of four rows, so 10 rows take 3 bytes. The
// masks and the returned count are what the split kernels take.
std::size_t left_masks(const double* values, std::size_t count, double threshold, unsigned char* masks) {
  return has_avx2() ? left_masks_avx2(values, count, threshold, masks)
                    : left_masks_plain(values, count, threshold, masks);
}

// Entries are moved as opaque 64-bit units, so one set of masks can split several parallel arrays
// alike. The spill must hold count entries and must not overlap values.
void split_by_masks(void* values, std::size_t count, const unsigned char* masks, std::size_t lefts, void* spill) {
  auto* bytes = static_cast<unsigned char*>(values);
  auto* spill_bytes = static_cast<unsigned char*>(spill);
  if (has_avx2()) {
    split_avx2(bytes, count, masks, lefts, spill_bytes);
  } else {
    split_plain(bytes, count, masks, lefts, spill_bytes);
  }
}

namespace {

// Up to four columns a pass, the label comparison shared, a lane per row.
template <int W>
[[gnu::target("avx2")]] void count_lefts_avx2(const double* const* columns, const double* thresholds,
                                              const std::size_t* labels, std::size_t label, std::size_t count,
                                              std::size_t* lefts, std::size_t* of_label) {
  const __m256i want = _mm256_set1_epi64x(static_cast<long long>(label));
  __m256d at[W];
  __m256i left[W], of[W];
  for (int w = 0; w < W; ++w) {
    at[w] = _mm256_set1_pd(thresholds[w]);
    left[w] = _mm256_setzero_si256();
    of[w] = _mm256_setzero_si256();
  }
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    // The label comparison does not depend on the column, so it is made once per four rows and
    // shared by the W columns.
    const __m256i is =
        _mm256_cmpeq_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(labels + i)), want);
    for (int w = 0; w < W; ++w) {
      const __m256i le = _mm256_castpd_si256(_mm256_cmp_pd(_mm256_loadu_pd(columns[w] + i), at[w], _CMP_LE_OQ));
      // A true comparison is -1 as a 64-bit integer, so subtracting it adds one to that lane's
      // count.
      left[w] = _mm256_sub_epi64(left[w], le);
      of[w] = _mm256_sub_epi64(of[w], _mm256_and_si256(le, is));
    }
  }
  for (int w = 0; w < W; ++w) {
    alignas(32) long long l[4], o[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(l), left[w]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(o), of[w]);
    std::size_t total = static_cast<std::size_t>(l[0] + l[1] + l[2] + l[3]);
    std::size_t total_of = static_cast<std::size_t>(o[0] + o[1] + o[2] + o[3]);
    // The tail starts where the blocks stopped for each column: with count 10, rows 8 and 9 are
    // counted here.
    for (std::size_t r = i; r < count; ++r) {
      const bool le = columns[w][r] <= thresholds[w];
      total += le ? 1 : 0;
      total_of += le && labels[r] == label ? 1 : 0;
    }
    lefts[w] = total;
    of_label[w] = total_of;
  }
}

// A lane per row, so each column's loads are whole vectors; counts are whole
// numbers, exact in any order.
RUDIVIR_VECTOR_LOOP
void count_lefts_lanes(const double* const* columns, const double* thresholds, std::size_t width,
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
      // Copying through memcpy allows columns and labels that are not aligned to a whole vector.
      std::memcpy(&x, column + i, sizeof x);
      std::memcpy(&l, labels + i, sizeof l);
      const LaneMask le = x <= at;
      // Comparisons yield -1 in true lanes, so the subtraction counts upward; the second line
      // counts a row only if its label matches too.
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

}  // namespace

void count_lefts(const double* const* columns, const double* thresholds, std::size_t width,
                 const std::size_t* labels, std::size_t label, std::size_t count, std::size_t* lefts,
                 std::size_t* of_label) {
  if (!has_avx2()) {
    count_lefts_lanes(columns, thresholds, width, labels, label, count, lefts, of_label);
    return;
  }
  // Columns are taken in groups of four with a last smaller group: width 6 runs one pass of four
  // and one of two, and width 0 runs none.
  for (std::size_t d = 0; d < width; d += 4) {
    const auto* c = columns + d;
    const auto* t = thresholds + d;
    switch (width - d) {
      case 1:
        count_lefts_avx2<1>(c, t, labels, label, count, lefts + d, of_label + d);
        break;
      case 2:
        count_lefts_avx2<2>(c, t, labels, label, count, lefts + d, of_label + d);
        break;
      case 3:
        count_lefts_avx2<3>(c, t, labels, label, count, lefts + d, of_label + d);
        break;
      // Four or more columns remain here, and the pass takes the first four of them.
      default:
        count_lefts_avx2<4>(c, t, labels, label, count, lefts + d, of_label + d);
        break;
    }
  }
}

namespace {

void split_by_masks_plain(void* values, std::size_t count, const unsigned char* masks, std::size_t lefts,
                          void* spill) {
  // The table of kernels needs a function taking void pointers, as split_by_masks does, so this
  // converts them for split_plain.
  split_plain(static_cast<unsigned char*>(values), count, masks, lefts, static_cast<unsigned char*>(spill));
}

}  // namespace

const NodeKernels& node_kernels() {
  // The entries are matched to the fields of NodeKernels by position, so their order must follow
  // the declaration. The static is built once, on first use, and the returned reference stays
  // valid afterwards.
  static const NodeKernels kernels{&left_masks,   &split_by_masks,  &split_with_ranges, &count_lefts, &small_ranges,
                                   &small_left_bits, &small_class_rows, &small_class_lefts, &split_small};
  return kernels;
}

const NodeKernels& plain_node_kernels() {
  // These entries skip the processor test and use the portable forms even where AVX2 is present.
  // The order is the same as in node_kernels.
  static const NodeKernels kernels{&left_masks_plain,       &split_by_masks_plain,   &split_with_ranges_plain,
                                   &count_lefts_lanes,      &small_ranges_plain,     &small_left_bits_plain,
                                   &small_class_rows_plain, &small_class_lefts_plain, &split_small_plain};
  return kernels;
}

}  // namespace rudivir::ml::ensemble_internal
