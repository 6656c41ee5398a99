// Binning of the feature columns (see histogram.h for the bins' meaning).
//
// A column's thresholds come from its sorted distinct finite values. Matrices of
// short columns copy each column's finite values and std::sort them. Longer ones
// go through the whole matrix at once, in steps that each spread over the pool:
//   1. row blocks: every value becomes a key that orders as the values do (−0 as
//      +0; NaN apart), stored column after column, with each column's least and
//      greatest finite key, finite count, NaN and −0 seen;
//   2. column chunks: the keys are counted and then scattered by a leading digit
//      of (key − least) into ranges ordered as the values, non-finite ones last;
//   3. runs of ranges: each range is sorted on its own (sort_keys) and its
//      distinct keys gathered at its front;
//   4. columns: the thresholds are read off the sorted ranges (a column with too
//      few finite values for the passes sorts a copy of them instead);
//   5. column chunks: every key is looked up among its column's thresholds.
// No step's result depends on how its tasks are cut or who runs them.
//
// The −0 and +0 of a column are one distinct value; a long column keeps −0 when
// it has it (the first of the two in order-key order), else +0.
#include "ml/boost/internal/binning.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <emmintrin.h>

#include "ml/boost/histogram.h"
#include "ml/core/order_key.h"
#include "ml/core/parallel.h"
#include "ml/core/uninitialized_allocator.h"

namespace rudivir::ml {

namespace boost_internal {

namespace {

constexpr std::size_t kSmallBelow = 24;
constexpr unsigned kMaxDigitBits = 14;
// Passes with at most this many digit bits keep their counts on the stack.
constexpr unsigned kStackDigitBits = 10;

// Puts the n < kSmallBelow keys of `from` in order into `to` (which may be
// `from`): each key's place is the count of keys below it and of equal keys before
// it. Comparisons only, no branches on the keys: the order of a few keys does not
// predict.
void small_sort(const std::uint64_t* from, std::uint64_t* to, std::size_t n) {
  std::uint64_t copy[kSmallBelow];
  if (from == to) {
    std::memcpy(copy, from, n * sizeof *from);
    from = copy;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = from[i];
    std::size_t place = 0;
    for (std::size_t j = 0; j < i; ++j) place += from[j] <= k ? 1 : 0;
    for (std::size_t j = i + 1; j < n; ++j) place += from[j] < k ? 1 : 0;
    to[place] = k;
  }
}

}  // namespace

void sort_keys(std::uint64_t* keys, std::uint64_t* scratch, std::size_t n, bool result_in_scratch) {
  if (n < kSmallBelow) {
    small_sort(keys, result_in_scratch ? scratch : keys, n);
    return;
  }
  std::uint64_t least = keys[0];
  std::uint64_t greatest = keys[0];
  for (std::size_t i = 1; i < n; ++i) {
    least = std::min(least, keys[i]);
    greatest = std::max(greatest, keys[i]);
  }
  sort_keys_within(keys, scratch, n, least, greatest, result_in_scratch);
}

namespace {

// sort_keys_within's pass, with bucket ends of type Count (which holds n).
template <typename Count>
void sort_pass(std::uint64_t* keys, std::uint64_t* scratch, std::size_t n, std::uint64_t least,
               std::uint64_t greatest, bool result_in_scratch) {
  // About eight keys a bucket, so most end in a small sort; a pass costs
  // a clear and a prefix sum per bucket.
  const auto width = static_cast<unsigned>(std::bit_width(greatest - least));
  const unsigned wanted = std::clamp(static_cast<unsigned>(std::bit_width(n)) - 3, 4u, kMaxDigitBits);
  const unsigned shift = width > wanted ? width - wanted : 0;
  const std::size_t buckets = static_cast<std::size_t>((greatest - least) >> shift) + 1;
  Count small_ends[(std::size_t{1} << kStackDigitBits) + 1];
  std::vector<Count> large_ends;
  Count* ends = small_ends;
  if (buckets + 1 > std::size(small_ends)) {
    large_ends.resize(buckets + 1);
    ends = large_ends.data();
  }
  std::fill_n(ends, buckets + 1, Count{0});
  for (std::size_t i = 0; i < n; ++i) ++ends[((keys[i] - least) >> shift) + 1];
  for (std::size_t b = 1; b <= buckets; ++b) ends[b] += ends[b - 1];
  // ends[b] is bucket b's next slot, and after the scatter its end.
  for (std::size_t i = 0; i < n; ++i) scratch[ends[(keys[i] - least) >> shift]++] = keys[i];
  std::size_t begin = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    const std::size_t end = ends[b];
    // The bucket now lies in `scratch`: sorting it from there with `keys` as its
    // scratch leaves it where this call's result belongs.
    if (end - begin >= kSmallBelow) {
      sort_keys(scratch + begin, keys + begin, end - begin, !result_in_scratch);
    } else if (end > begin) {
      small_sort(scratch + begin, (result_in_scratch ? scratch : keys) + begin, end - begin);
    }
    begin = end;
  }
}

}  // namespace

void sort_keys_within(std::uint64_t* keys, std::uint64_t* scratch, std::size_t n, std::uint64_t least,
                      std::uint64_t greatest, bool result_in_scratch) {
  if (n < kSmallBelow) {
    small_sort(keys, result_in_scratch ? scratch : keys, n);
    return;
  }
  if (least == greatest) {
    if (result_in_scratch) std::copy(keys, keys + n, scratch);
    return;
  }
  if (n <= std::numeric_limits<std::uint32_t>::max()) {
    sort_pass<std::uint32_t>(keys, scratch, n, least, greatest, result_in_scratch);
  } else {
    sort_pass<std::size_t>(keys, scratch, n, least, greatest, result_in_scratch);
  }
}

}  // namespace boost_internal

namespace {

constexpr std::size_t kMaxThresholds = 254;
// A value costs a few tens of nanoseconds (its share of a sort and a lookup):
// below this many values the pool costs more than it saves.
constexpr std::size_t kParallelValues = std::size_t{1} << 12;
// Columns with fewer finite values sort a copy of them with std::sort.
constexpr std::size_t kLongColumn = 2048;
// Matrices of fewer rows bin column by column: below it the passes' fixed costs
// (their counters, and five rounds of the pool instead of one) outweigh what
// they save.
constexpr std::size_t kPassesFrom = std::size_t{1} << 15;
// The most bytes of keys the passes hold at once (columns are independent, so
// taking them in groups gives the same bins).
constexpr std::size_t kPassesBytes = std::size_t{1} << 30;
// The leading digit of the long columns' first pass has about n / 16 values
// (n rows), within these bounds; the non-finite values take a bucket after the others.
constexpr unsigned kLeastTopBits = 8;
constexpr unsigned kMostTopBits = 16;
// The first pass's chunks: at least this many rows, as each counts its digits
// in counters of its own.
constexpr std::size_t kChunkRows = std::size_t{1} << 19;
// Long columns' ranges are sorted in runs of about this many keys.
constexpr std::size_t kSortRun = std::size_t{1} << 15;
// The first step streams its keys past the caches from this many bytes of them.
constexpr std::size_t kStreamKeysFrom = std::size_t{32} << 20;

// The number of thresholds below `value` (lower_bound without branches): NaN is
// below none.
std::size_t thresholds_below(const double* t, std::size_t n, double value) {
  if (n == 0) return 0;
  const double* base = t;
  while (n > 1) {
    const std::size_t half = n / 2;
    // Arithmetic, not a branch: the comparisons of unrelated values do not predict.
    base += static_cast<std::size_t>(base[half - 1] < value) * half;
    n -= half;
  }
  return static_cast<std::size_t>(base - t) + (*base < value ? 1 : 0);
}

// A threshold between neighbouring distinct values a < b: their midpoint, or a
// when the midpoint rounds onto b. A zero midpoint is +0, whichever zero the
// column kept.
double between(double a, double b) {
  const double mid = 0.5 * a + 0.5 * b + 0.0;
  return mid >= a && mid < b ? mid : a;
}

// The thresholds of a column with `m` distinct finite values, the least `first`
// and the greatest `last_value`; value_at(r) is the distinct value of rank r,
// asked for at non-decreasing ranks.
template <typename ValueAt>
BinInfo bin_info_of(std::size_t m, double first, double last_value, bool has_missing, std::uint8_t max_bins,
                    bool uniform_bins, ValueAt&& value_at) {
  std::size_t budget = max_bins;
  if (has_missing && budget > 0) --budget;
  if (budget > 0) --budget;
  const std::size_t h = m == 0 ? 0 : std::min(m - 1, budget);
  // The bin the budget keeps for NaN holds NaN alone: a last threshold of +inf
  // takes every value, the infinities too, below it.
  const bool missing_bin = has_missing && m > 0 && max_bins >= 2;

  BinInfo info;
  info.has_missing = has_missing;
  info.thresholds.reserve(h + (missing_bin ? 1 : 0));
  if (m > 0 && m - 1 <= budget) {
    // Every distinct value fits a bin of its own: flag and one-hot columns must
    // split between their values.
    double below = value_at(0);
    for (std::size_t r = 1; r < m; ++r) {
      const double above = value_at(r);
      info.thresholds.push_back(between(below, above));
      below = above;
    }
  } else {
    const double last = m == 0 ? 0.0 : static_cast<double>(m - 1);
    for (std::size_t k = 1; k <= h; ++k) {
      const double share = static_cast<double>(k) / static_cast<double>(h + 1);
      if (uniform_bins) {
        info.thresholds.push_back(first + static_cast<double>(k) * (last_value - first) / static_cast<double>(h + 1));
      } else {
        const auto position = static_cast<std::size_t>(std::round(share * last));
        info.thresholds.push_back(value_at(std::min(m - 1, position)));
      }
    }
  }
  if (missing_bin) info.thresholds.push_back(std::numeric_limits<double>::infinity());
  info.n_bins = static_cast<std::uint8_t>(std::min(info.thresholds.size(), kMaxThresholds) + 1);
  return info;
}

// Ascending distinct values of `finite` (which it reorders). Long columns go
// through the sort of their order keys.
void sort_distinct(std::vector<double>& finite) {
  if (finite.size() < kLongColumn) {
    std::sort(finite.begin(), finite.end());
  } else {
    std::vector<std::uint64_t> keys(finite.size());
    std::vector<std::uint64_t> other(finite.size());
    for (std::size_t i = 0; i < finite.size(); ++i) keys[i] = order_key(finite[i]);
    boost_internal::sort_keys(keys.data(), other.data(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) finite[i] = from_order_key(keys[i]);
  }
  finite.erase(std::unique(finite.begin(), finite.end()), finite.end());
}

// `finite`: a column's finite values in row order, which it reorders.
BinInfo short_column_info(std::vector<double>& finite, bool has_missing, std::uint8_t max_bins, bool uniform_bins) {
  sort_distinct(finite);
  const std::size_t m = finite.size();
  return bin_info_of(m, m == 0 ? 0.0 : finite.front(), m == 0 ? 0.0 : finite.back(), has_missing, max_bins,
                     uniform_bins, [&](std::size_t r) { return finite[r]; });
}

// Matrices of fewer rows than kPassesFrom: a task per column.
BinnedMatrix bin_short_columns(MatrixView x, std::uint8_t max_bins, bool uniform_bins) {
  BinnedMatrix out;
  out.n_rows = x.rows;
  out.n_features = x.cols;
  out.columns.resize(x.cols);
  out.bin_infos.resize(x.cols);
  parallel::for_each_if(x.rows * x.cols >= kParallelValues, x.cols, [&](std::size_t j) {
    std::vector<double> values(x.rows);
    for (std::size_t i = 0; i < x.rows; ++i) values[i] = x(i, j);
    std::vector<double> finite;
    finite.reserve(x.rows);
    bool has_missing = false;
    for (const double v : values) {
      if (std::isnan(v)) {
        has_missing = true;
      } else if (std::isfinite(v)) {
        finite.push_back(v);
      }
    }
    BinInfo info = short_column_info(finite, has_missing, max_bins, uniform_bins);
    std::vector<std::uint8_t>& column = out.columns[j];
    column.resize(x.rows);
    const auto missing_bin = static_cast<std::uint8_t>(info.n_bins - 1);
    const double* t = info.thresholds.data();
    const std::size_t h = info.thresholds.size();
    for (std::size_t i = 0; i < x.rows; ++i) {
      const double v = values[i];
      column[i] = std::isnan(v) ? missing_bin : static_cast<std::uint8_t>(thresholds_below(t, h, v));
    }
    out.bin_infos[j] = std::move(info);
  });
  return out;
}

using Keys = std::vector<std::uint64_t, UninitializedAllocator<std::uint64_t>>;

// A value's key in the long columns' passes: its order key with −0 taken as +0
// (so keys compare as the values do), and kMissingKey for NaN. The infinities
// keep their keys, below and above every finite one.
constexpr std::uint64_t kMissingKey = 0;
constexpr std::uint64_t kNegativeZeroBits = std::uint64_t{1} << 63;
constexpr std::uint64_t kSignless = ~kNegativeZeroBits;
constexpr std::uint64_t kInfinityBits = std::uint64_t{0x7ff} << 52;
const std::uint64_t kLowestFinite = order_key(std::numeric_limits<double>::lowest());
const std::uint64_t kFiniteSpan = order_key(std::numeric_limits<double>::max()) - kLowestFinite;

std::uint64_t key_of(std::uint64_t bits) {
  const std::uint64_t key = order_key(std::bit_cast<double>(bits == kNegativeZeroBits ? 0 : bits));
  return (bits & kSignless) > kInfinityBits ? kMissingKey : key;
}

bool finite_key(std::uint64_t key) { return key - kLowestFinite <= kFiniteSpan; }

// Copies n keys to `to`, its whole cache lines streamed past the caches: a line
// of keys is written whole, and the caches would only read it first for nothing
// (the later steps read the keys back long after they left the caches). The
// partial lines at the ends are stored as usual.
void stream_keys(std::uint64_t* to, const std::uint64_t* from, std::size_t n) {
  constexpr std::size_t kLine = 64 / sizeof(std::uint64_t);
  std::size_t i = 0;
  while (i < n && (reinterpret_cast<std::uintptr_t>(to + i) & 63) != 0) {
    to[i] = from[i];
    ++i;
  }
  for (; i + kLine <= n; i += kLine) {
    for (std::size_t k = 0; k < kLine; k += 2) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + k));
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + k), v);
    }
  }
  for (; i < n; ++i) to[i] = from[i];
}

// The number of keys of t[0, n) below `key` (lower_bound without branches).
std::size_t keys_below(const std::uint64_t* t, std::size_t n, std::uint64_t key) {
  if (n == 0) return 0;
  const std::uint64_t* base = t;
  while (n > 1) {
    const std::size_t half = n / 2;
    base += static_cast<std::size_t>(base[half - 1] < key) * half;
    n -= half;
  }
  return static_cast<std::size_t>(base - t) + (*base < key ? 1 : 0);
}

struct ColumnStats {
  std::uint64_t least = std::numeric_limits<std::uint64_t>::max();  // of the finite keys
  std::uint64_t greatest = 0;
  std::size_t finite = 0;
  bool has_missing = false;
  bool has_negative_zero = false;

  void add(std::uint64_t bits, std::uint64_t key) {
    const bool is_finite = finite_key(key);
    least = std::min(least, is_finite ? key : std::numeric_limits<std::uint64_t>::max());
    greatest = std::max(greatest, is_finite ? key : 0);
    finite += is_finite ? 1 : 0;
    has_missing = has_missing || key == kMissingKey;
    has_negative_zero = has_negative_zero || bits == kNegativeZeroBits;
  }
  void add(const ColumnStats& o) {
    least = std::min(least, o.least);
    greatest = std::max(greatest, o.greatest);
    finite += o.finite;
    has_missing = has_missing || o.has_missing;
    has_negative_zero = has_negative_zero || o.has_negative_zero;
  }
};

// A long column's keys after the first pass: its ranges' bounds and distinct counts.
struct LongColumn {
  std::size_t feature = 0;
  unsigned shift = 0;
  std::vector<std::size_t> begins;      // of the ranges (the last of the non-finite keys), and the end
  std::vector<std::uint32_t> distinct;  // per range of finite keys
};

struct SortRun {
  std::size_t column = 0;  // index into the long columns
  std::size_t first = 0;
  std::size_t end = 0;  // ranges [first, end)
};

// The bin of a key: the thresholds' keys below it. The keys' top 12 bits (sign
// and exponent) pick a class; a class holding k thresholds is cut by the leading
// bits of the mantissa into about 2k cells, and each cell knows the thresholds
// below its start and how many lie in it, so a key compares with at most two of
// them in most cells.
struct KeyLookup {
  static constexpr unsigned kClassShift = 52;
  static constexpr std::size_t kClasses = std::size_t{1} << (64 - kClassShift);
  static constexpr unsigned kMaxCellBits = 12;
  static constexpr std::size_t kPadding = 2;
  static constexpr std::uint64_t kMantissa = (std::uint64_t{1} << kClassShift) - 1;
  std::vector<std::uint64_t> thresholds;  // and kPadding keys above all
  std::vector<std::uint32_t> classes;     // first cell | cell bits << 24
  std::vector<std::uint16_t> cells;       // thresholds below the start | thresholds inside << 8

  explicit KeyLookup(const BinInfo& info) {
    for (const double t : info.thresholds) thresholds.push_back(key_of(std::bit_cast<std::uint64_t>(t)));
    const std::size_t h = thresholds.size();
    thresholds.resize(h + kPadding, std::numeric_limits<std::uint64_t>::max());
    classes.resize(kClasses);
    std::size_t below = 0;
    for (std::size_t e = 0; e < kClasses; ++e) {
      std::size_t inside = below;
      while (inside < h && (thresholds[inside] >> kClassShift) == e) ++inside;
      const auto bits = inside == below ? 0u
                                        : std::min(kMaxCellBits, static_cast<unsigned>(std::bit_width(inside - below)) + 1);
      classes[e] = static_cast<std::uint32_t>(cells.size()) | bits << 24;
      const std::uint64_t base = static_cast<std::uint64_t>(e) << kClassShift;
      for (std::size_t c = 0; c < (std::size_t{1} << bits); ++c) {
        const std::uint64_t start = base + (static_cast<std::uint64_t>(c) << (kClassShift - bits));
        const std::uint64_t next_start = start + (std::uint64_t{1} << (kClassShift - bits));  // wraps after the last class
        std::size_t first = below;
        while (first < inside && thresholds[first] < start) ++first;
        std::size_t last = first;
        while (last < inside && (next_start == 0 || thresholds[last] < next_start)) ++last;
        cells.push_back(static_cast<std::uint16_t>(first | (last - first) << 8));
      }
      below = inside;
    }
  }

  std::uint8_t bin_of(std::uint64_t key) const {
    const std::uint32_t c = classes[static_cast<std::size_t>(key >> kClassShift)];
    const unsigned bits = c >> 24;
    const std::uint16_t cell = cells[(c & 0xffffff) + static_cast<std::size_t>((key & kMantissa) >> (kClassShift - bits))];
    const std::size_t first = cell & 0xff;
    const std::uint64_t* t = thresholds.data() + first;
    // Thresholds past the cell are above the key: comparing with two of them
    // (the padding included) costs no branch and counts the same.
    if ((cell >> 8) <= kPadding) return static_cast<std::uint8_t>(first + (t[0] < key ? 1 : 0) + (t[1] < key ? 1 : 0));
    return static_cast<std::uint8_t>(first + keys_below(t, cell >> 8, key));
  }
};

BinnedMatrix bin_long_columns(MatrixView x, std::uint8_t max_bins, bool uniform_bins) {
  const std::size_t n = x.rows;
  const std::size_t d = x.cols;
  const bool parallel_ok = n * d >= kParallelValues;
  BinnedMatrix out;
  out.n_rows = n;
  out.n_features = d;
  out.columns.resize(d);
  out.bin_infos.resize(d);

  // Step 1: keys, column after column, and their statistics per row block.
  const std::size_t block_rows = std::clamp<std::size_t>((std::size_t{1} << 15) / d, 64, 16384);
  const std::size_t blocks = (n + block_rows - 1) / block_rows;
  Keys keys(n * d);
  std::vector<ColumnStats> block_stats(blocks * d);
  const bool rows_in_runs = x.col_stride == 1;
  // A block's keys are made in a tile of about kTileKeys, column after column,
  // and copied to their columns from there: streamed past the caches when the
  // keys are too many to stay in them until the next step reads them.
  constexpr std::size_t kTileKeys = 4096;
  const std::size_t tile_rows = std::min(block_rows, std::max<std::size_t>(kTileKeys / d / 8 * 8, 8));
  const bool stream = n * d * sizeof(std::uint64_t) >= kStreamKeysFrom;
  const auto store = [stream](std::uint64_t* to, const std::uint64_t* from, std::size_t count) {
    if (stream) {
      stream_keys(to, from, count);
    } else {
      std::copy(from, from + count, to);
    }
  };
  parallel::for_each_if(parallel_ok, blocks, [&](std::size_t b) {
    const std::size_t begin = b * block_rows;
    const std::size_t end = std::min(n, begin + block_rows);
    ColumnStats* stats = block_stats.data() + b * d;
    Keys tile(tile_rows * d);
    if (rows_in_runs) {
      // Each row read once, in memory order.
      for (std::size_t first = begin; first < end; first += tile_rows) {
        const std::size_t rows = std::min(tile_rows, end - first);
        for (std::size_t r = 0; r < rows; ++r) {
          const double* row = x.data + static_cast<std::ptrdiff_t>(first + r) * x.row_stride;
          for (std::size_t j = 0; j < d; ++j) {
            const auto bits = std::bit_cast<std::uint64_t>(row[j]);
            const std::uint64_t key = key_of(bits);
            tile[j * tile_rows + r] = key;
            stats[j].add(bits, key);
          }
        }
        for (std::size_t j = 0; j < d; ++j) store(keys.data() + j * n + first, tile.data() + j * tile_rows, rows);
      }
    } else {
      for (std::size_t j = 0; j < d; ++j) {
        ColumnStats s;
        for (std::size_t first = begin; first < end; first += tile.size()) {
          const std::size_t rows = std::min(tile.size(), end - first);
          for (std::size_t r = 0; r < rows; ++r) {
            const auto bits = std::bit_cast<std::uint64_t>(x(first + r, j));
            const std::uint64_t key = key_of(bits);
            tile[r] = key;
            s.add(bits, key);
          }
          store(keys.data() + j * n + first, tile.data(), rows);
        }
        stats[j] = s;
      }
    }
    // The streamed stores are ordered before the pool hears of the task's end.
    if (stream) _mm_sfence();
  });
  std::vector<ColumnStats> stats(d);
  for (std::size_t b = 0; b < blocks; ++b)
    for (std::size_t j = 0; j < d; ++j) stats[j].add(block_stats[b * d + j]);

  const unsigned top_bits = std::clamp(static_cast<unsigned>(std::bit_width(n)) - 4, kLeastTopBits, kMostTopBits);
  const std::size_t top_buckets = std::size_t{1} << top_bits;
  const std::size_t slots_per_chunk = top_buckets + 1;
  std::vector<LongColumn> long_columns;
  for (std::size_t j = 0; j < d; ++j) {
    if (stats[j].finite < kLongColumn) continue;
    LongColumn c;
    c.feature = j;
    const auto width = static_cast<unsigned>(std::bit_width(stats[j].greatest - stats[j].least));
    c.shift = width > top_bits ? width - top_bits : 0;
    long_columns.push_back(std::move(c));
  }

  // Step 2: count the leading digits per chunk, then scatter each chunk's keys to
  // its slots of the column's ranges.
  Keys sorted(long_columns.empty() ? 0 : n * d);
  const std::size_t chunks_per_column =
      long_columns.empty() ? 0 : std::clamp<std::size_t>(std::min((n + kChunkRows - 1) / kChunkRows, 64 / long_columns.size()), 1, n);
  const std::size_t chunk_rows = long_columns.empty() ? 0 : (n + chunks_per_column - 1) / chunks_per_column;
  const auto digit_of = [top_buckets](std::uint64_t key, std::uint64_t least, unsigned shift) {
    return finite_key(key) ? static_cast<std::size_t>((key - least) >> shift) : top_buckets;
  };
  const std::size_t chunk_tasks = long_columns.size() * chunks_per_column;
  // Chunk task t: rows [first, end) of one long column's keys.
  struct ChunkTask {
    std::size_t feature;
    const std::uint64_t* column;
    std::uint64_t least;
    unsigned shift;
    std::size_t first, end;
  };
  const auto chunk_task = [&](std::size_t t) {
    const LongColumn& c = long_columns[t / chunks_per_column];
    const std::size_t chunk = t % chunks_per_column;
    return ChunkTask{c.feature, keys.data() + c.feature * n, stats[c.feature].least, c.shift, chunk * chunk_rows,
                     std::min(n, (chunk + 1) * chunk_rows)};
  };
  // The slots count a chunk's keys and then hold their next places in the
  // column, in 32 bits where the rows allow (half the counters' cache lines).
  const auto count_and_scatter = [&]<typename Slot>() {
    std::vector<Slot, UninitializedAllocator<Slot>> slots(chunk_tasks * slots_per_chunk);
    parallel::for_each_if(parallel_ok, chunk_tasks, [&](std::size_t t) {
      const ChunkTask k = chunk_task(t);
      Slot* count = slots.data() + t * slots_per_chunk;
      std::fill_n(count, slots_per_chunk, Slot{0});
      for (std::size_t i = k.first; i < k.end; ++i) ++count[digit_of(k.column[i], k.least, k.shift)];
    });
    parallel::for_each_if(parallel_ok, long_columns.size(), [&](std::size_t ci) {
      LongColumn& c = long_columns[ci];
      c.begins.assign(slots_per_chunk + 1, 0);
      std::size_t total = 0;
      for (std::size_t s = 0; s < slots_per_chunk; ++s) {
        c.begins[s] = total;
        for (std::size_t chunk = 0; chunk < chunks_per_column; ++chunk)
          total += std::exchange(slots[(ci * chunks_per_column + chunk) * slots_per_chunk + s], static_cast<Slot>(total));
      }
      c.begins[slots_per_chunk] = n;
      c.distinct.assign(top_buckets, 0);
    });
    parallel::for_each_if(parallel_ok, chunk_tasks, [&](std::size_t t) {
      const ChunkTask k = chunk_task(t);
      Slot* next = slots.data() + t * slots_per_chunk;
      std::uint64_t* to = sorted.data() + k.feature * n;
      for (std::size_t i = k.first; i < k.end; ++i) {
        const std::uint64_t key = k.column[i];
        to[next[digit_of(key, k.least, k.shift)]++] = key;
      }
    });
  };
  if (n <= std::numeric_limits<std::uint32_t>::max()) {
    count_and_scatter.template operator()<std::uint32_t>();
  } else {
    count_and_scatter.template operator()<std::size_t>();
  }

  // Step 3: sort the ranges of finite keys in runs, each range's distinct keys
  // left at its front (the keys in row order stay for the lookups).
  std::vector<SortRun> runs;
  for (std::size_t ci = 0; ci < long_columns.size(); ++ci) {
    const LongColumn& c = long_columns[ci];
    std::size_t first = 0;
    for (std::size_t b = 0; b < top_buckets; ++b) {
      if (c.begins[b + 1] - c.begins[first] >= kSortRun || b + 1 == top_buckets) {
        runs.push_back({ci, first, b + 1});
        first = b + 1;
      }
    }
  }
  parallel::for_each_if(parallel_ok, runs.size(), [&](std::size_t r) {
    LongColumn& c = long_columns[runs[r].column];
    std::uint64_t* column = sorted.data() + c.feature * n;
    const std::uint64_t least = stats[c.feature].least;
    const std::uint64_t greatest = stats[c.feature].greatest;
    std::size_t largest = 0;
    for (std::size_t b = runs[r].first; b < runs[r].end; ++b) largest = std::max(largest, c.begins[b + 1] - c.begins[b]);
    if (largest == 0) return;
    Keys scratch(largest);
    for (std::size_t b = runs[r].first; b < runs[r].end; ++b) {
      const std::size_t begin = c.begins[b];
      const std::size_t size = c.begins[b + 1] - begin;
      if (size == 0) continue;
      std::uint64_t* range = column + begin;
      // The range's keys lie between the bounds of its digit (the column's
      // greatest caps the last).
      const std::uint64_t low = least + (static_cast<std::uint64_t>(b) << c.shift);
      const std::uint64_t high = low + std::min((std::uint64_t{1} << c.shift) - 1, greatest - low);
      boost_internal::sort_keys_within(range, scratch.data(), size, low, high);
      // The distinct keys move to the range's front, in order, for the thresholds.
      std::uint64_t last = range[0];
      std::size_t distinct = 1;
      for (std::size_t i = 1; i < size; ++i) {
        const std::uint64_t key = range[i];
        range[distinct] = key;
        distinct += key != last ? 1 : 0;
        last = key;
      }
      c.distinct[b] = static_cast<std::uint32_t>(distinct);
    }
  });

  // Step 4: the thresholds, per column.
  std::vector<std::size_t> long_index(d, long_columns.size());
  for (std::size_t ci = 0; ci < long_columns.size(); ++ci) long_index[long_columns[ci].feature] = ci;
  std::vector<std::optional<KeyLookup>> lookups(d);
  parallel::for_each_if(parallel_ok, d, [&](std::size_t j) {
    const ColumnStats& s = stats[j];
    if (long_index[j] == long_columns.size()) {
      std::vector<double> finite;
      finite.reserve(s.finite);
      for (std::size_t i = 0; i < n; ++i) {
        const double v = x(i, j);
        if (std::isfinite(v)) finite.push_back(v);
      }
      out.bin_infos[j] = short_column_info(finite, s.has_missing, max_bins, uniform_bins);
    } else {
      const LongColumn& c = long_columns[long_index[j]];
      const std::uint64_t* column = sorted.data() + j * n;
      const auto value_of = [&](std::uint64_t key) {
        return key == order_key(0.0) && s.has_negative_zero ? -0.0 : from_order_key(key);
      };
      std::size_t m = 0;
      for (const std::uint32_t k : c.distinct) m += k;
      // A cursor over the ranges: the distinct keys of rank r lie in `range`.
      std::size_t range = 0;
      std::size_t ranks_before = 0;  // distinct keys in the ranges before `range`
      const auto value_at = [&](std::size_t r) {
        while (r >= ranks_before + c.distinct[range]) ranks_before += c.distinct[range++];
        return value_of(column[c.begins[range] + (r - ranks_before)]);
      };
      out.bin_infos[j] = bin_info_of(m, value_of(s.least), value_of(s.greatest), s.has_missing, max_bins,
                                     uniform_bins, value_at);
    }
    lookups[j].emplace(out.bin_infos[j]);
    out.columns[j].resize(n);
  });
  Keys().swap(sorted);

  // Step 5: the lookups, over column chunks.
  const std::size_t lookup_rows = 1u << 16;
  const std::size_t lookup_chunks = (n + lookup_rows - 1) / lookup_rows;
  parallel::for_each_if(parallel_ok, d * lookup_chunks, [&](std::size_t t) {
    const std::size_t j = t / lookup_chunks;
    const std::size_t begin = (t % lookup_chunks) * lookup_rows;
    const std::size_t end = std::min(n, begin + lookup_rows);
    const KeyLookup& lookup = *lookups[j];
    const auto missing_bin = static_cast<std::uint8_t>(out.bin_infos[j].n_bins - 1);
    const std::uint64_t* column = keys.data() + j * n;
    std::uint8_t* bins = out.columns[j].data();
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t key = column[i];
      bins[i] = key == kMissingKey ? missing_bin : lookup.bin_of(key);
    }
  });
  return out;
}

}  // namespace

std::uint8_t BinInfo::bin_of(double value) const {
  if (std::isnan(value) && has_missing) return static_cast<std::uint8_t>(n_bins - 1);
  // The first threshold the value is not above (NaN is above none, so bin 0).
  return static_cast<std::uint8_t>(thresholds_below(thresholds.data(), thresholds.size(), value));
}

namespace boost_internal {

BinnedMatrix bin_features_in_groups(MatrixView x, std::uint8_t max_bins, bool uniform_bins,
                                    std::size_t group_columns) {
  if (x.rows < kPassesFrom || x.cols == 0) return bin_short_columns(x, max_bins, uniform_bins);
  group_columns = std::max<std::size_t>(group_columns, 1);
  if (group_columns >= x.cols) return bin_long_columns(x, max_bins, uniform_bins);
  BinnedMatrix out;
  out.n_rows = x.rows;
  out.n_features = x.cols;
  out.columns.reserve(x.cols);
  out.bin_infos.reserve(x.cols);
  for (std::size_t first = 0; first < x.cols; first += group_columns) {
    MatrixView part = x;
    part.data = x.data + static_cast<std::ptrdiff_t>(first) * x.col_stride;
    part.cols = std::min(group_columns, x.cols - first);
    BinnedMatrix piece = bin_long_columns(part, max_bins, uniform_bins);
    for (std::size_t j = 0; j < part.cols; ++j) {
      out.columns.push_back(std::move(piece.columns[j]));
      out.bin_infos.push_back(std::move(piece.bin_infos[j]));
    }
  }
  return out;
}

}  // namespace boost_internal

BinnedMatrix bin_features(MatrixView x, std::uint8_t max_bins, bool uniform_bins) {
  // The passes keep two keys per value of the columns they take at once: a wide
  // matrix goes through them a group of columns at a time, within kPassesBytes.
  const std::size_t per_column = 2 * sizeof(std::uint64_t) * std::max<std::size_t>(x.rows, 1);
  return boost_internal::bin_features_in_groups(x, max_bins, uniform_bins, kPassesBytes / per_column);
}

}  // namespace rudivir::ml
