#include "ml/cluster/internal/ward_rows.h"

#include <cmath>
#include <cstring>

#include "ml/core/vector_loop.h"

namespace rudivir::ml::cluster_internal {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kLastKey = std::numeric_limits<std::int64_t>::max();

struct Candidate {
  double distance = kInf;
  std::int64_t key = kLastKey;
  std::size_t slot = kNoSlot;

  void consider(double d, std::int64_t k, std::size_t s) {
    if (d < distance || (d == distance && k < key)) {
      distance = d;
      key = k;
      slot = s;
    }
  }
};

// How far ahead of its stores the merge pass asks for the cache lines of the
// merged column (slots).
constexpr std::size_t kColumnAhead = 64;

// Asks for the cache line of `at` in a state fit for writing (x86 prefetchw;
// elsewhere the compiler's prefetch for a write). A hint only.
[[gnu::always_inline]] inline void prefetch_for_writing(const double* at) {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*at));
#else
  __builtin_prefetch(at, 1, 3);
#endif
}

// Each group of lanes keeps its own smallest value, so consecutive vectors do
// not wait on each other's comparisons.
constexpr std::size_t kGroups = 4;

// The smallest value of the slots x < count whose key exceeds `after` (+inf
// when there is none; NaN never counts), in lanes.
[[gnu::always_inline]] inline double value_scan(const double* row, const std::int64_t* keys, std::size_t count,
                                                   std::int64_t after) {
  const auto bound = static_cast<long long>(after);
  const LaneMask above = {bound, bound, bound, bound};
  const Lanes inf = {kInf, kInf, kInf, kInf};
  Lanes best[kGroups];
  for (std::size_t g = 0; g < kGroups; ++g) best[g] = inf;
  constexpr std::size_t kStep = kGroups * kLaneCount;
  std::size_t x = 0;
  for (; x + kStep <= count; x += kStep) {
    for (std::size_t g = 0; g < kGroups; ++g) {
      Lanes v;
      LaneMask key;
      std::memcpy(&v, row + x + g * kLaneCount, sizeof v);
      std::memcpy(&key, keys + x + g * kLaneCount, sizeof key);
      v = key > above ? v : inf;
      best[g] = v < best[g] ? v : best[g];
    }
  }
  for (; x + kLaneCount <= count; x += kLaneCount) {
    Lanes v;
    LaneMask key;
    std::memcpy(&v, row + x, sizeof v);
    std::memcpy(&key, keys + x, sizeof key);
    v = key > above ? v : inf;
    best[0] = v < best[0] ? v : best[0];
  }
  double out = kInf;
  for (std::size_t g = 0; g < kGroups; ++g)
    for (std::size_t lane = 0; lane < kLaneCount; ++lane) out = best[g][lane] < out ? best[g][lane] : out;
  for (; x < count; ++x)
    if (keys[x] > after && row[x] < out) out = row[x];
  return out;
}

// Of the slots x < count whose value equals `value`, the one of smallest key
// (kLastKey and kNoSlot when there is none; the slot reported is first + x),
// without a branch on where it lies: each lane keeps the smallest key it has
// met and its slot.
[[gnu::always_inline]] inline Candidate smallest_key_of(const double* values, const std::int64_t* keys,
                                                        std::size_t count, double value, std::size_t first) {
  const Lanes target = {value, value, value, value};
  const LaneMask none = {kLastKey, kLastKey, kLastKey, kLastKey};
  constexpr std::size_t kPairs = 2;
  LaneMask best_key[kPairs] = {none, none}, best_slot[kPairs] = {none, none};
  const auto base = static_cast<long long>(first);
  LaneMask slot = {base, base + 1, base + 2, base + 3};
  const LaneMask step = {4, 4, 4, 4};
  std::size_t x = 0;
  for (; x + kPairs * kLaneCount <= count; x += kPairs * kLaneCount)
    for (std::size_t g = 0; g < kPairs; ++g) {
      Lanes v;
      LaneMask key;
      std::memcpy(&v, values + x + g * kLaneCount, sizeof v);
      std::memcpy(&key, keys + x + g * kLaneCount, sizeof key);
      key = v == target ? key : none;
      const LaneMask smaller = key < best_key[g];
      best_key[g] = smaller ? key : best_key[g];
      best_slot[g] = smaller ? slot : best_slot[g];
      slot += step;
    }
  Candidate out;
  out.distance = value;
  for (std::size_t g = 0; g < kPairs; ++g)
    for (std::size_t lane = 0; lane < kLaneCount; ++lane)
      if (best_key[g][lane] < out.key) {
        out.key = best_key[g][lane];
        out.slot = static_cast<std::size_t>(best_slot[g][lane]);
      }
  for (; x < count; ++x)
    if (values[x] == value && keys[x] < out.key) {
      out.key = keys[x];
      out.slot = first + x;
    }
  return out;
}

// Of the slots x < count whose key exceeds `after` and whose value equals
// `value` (below +inf, at least one such slot), the one of smallest key.
[[gnu::always_inline]] inline Nearest key_scan(const double* row, const std::int64_t* keys, std::size_t count,
                                                     std::int64_t after, double value) {
  const Lanes target = {value, value, value, value};
  Candidate out;
  std::size_t x = 0;
  // Four vectors are tested together; the slots of a group that holds the value
  // are then looked at one by one.
  constexpr std::size_t kStep = 4 * kLaneCount;
  for (; x + kStep <= count; x += kStep) {
    Lanes v0, v1, v2, v3;
    std::memcpy(&v0, row + x, sizeof v0);
    std::memcpy(&v1, row + x + kLaneCount, sizeof v1);
    std::memcpy(&v2, row + x + 2 * kLaneCount, sizeof v2);
    std::memcpy(&v3, row + x + 3 * kLaneCount, sizeof v3);
    const LaneMask equal = (v0 == target) | (v1 == target) | (v2 == target) | (v3 == target);
    if (((equal[0] | equal[1]) | (equal[2] | equal[3])) == 0) continue;
    for (std::size_t l = x; l < x + kStep; ++l)
      if (row[l] == value && keys[l] > after) out.consider(row[l], keys[l], l);
  }
  for (; x < count; ++x)
    if (row[x] == value && keys[x] > after) out.consider(row[x], keys[x], x);
  return {out.distance, out.slot};
}

}  // namespace

// The smallest value first, then the smallest key among the slots that hold
// it: two light scans instead of one that carries keys and slots through every
// comparison. The value returned is the chosen slot's own.
RUDIVIR_VECTOR_LOOP
Nearest first_nearest(const double* row, const std::int64_t* keys, std::size_t count, std::int64_t after) {
  static_assert(sizeof(std::int64_t) == sizeof(long long));
  const double value = value_scan(row, keys, count, after);
  if (!(value < kInf)) return {kInf, kNoSlot};
  return key_scan(row, keys, count, after, value);
}

RUDIVIR_VECTOR_LOOP
void merge_into_row(double* row_a, const double* row_b, const double* sizes, std::size_t first, std::size_t count,
                    std::size_t a, std::size_t b, double na, double nb, double w_ab, double* const* rows,
                    double* later_dist, std::int64_t* later_slot, double* block_smallest) {
  const double nab = na + nb;
  const Lanes na4 = {na, na, na, na}, nb4 = {nb, nb, nb, nb}, nab4 = {nab, nab, nab, nab};
  const Lanes w4 = {w_ab, w_ab, w_ab, w_ab}, zero = {0.0, 0.0, 0.0, 0.0};
  const auto sa = static_cast<long long>(a), sb = static_cast<long long>(b);
  const LaneMask slot_a = {sa, sa, sa, sa}, slot_b = {sb, sb, sb, sb};
  const LaneMask unsettled = {kUnsettled, kUnsettled, kUnsettled, kUnsettled};
  const std::size_t end = first + count;
  for (std::size_t block = first; block < end; block += kBlockSlots) {
    const std::size_t block_end = end - block < kBlockSlots ? end : block + kBlockSlots;
    Lanes best = {kInf, kInf, kInf, kInf};
    std::size_t x = block;
    for (; x + kLaneCount <= block_end; x += kLaneCount) {
      Lanes nx, ca, cb, ld;
      LaneMask nearest;
      std::memcpy(&nx, sizes + x, sizeof nx);
      std::memcpy(&ca, row_a + x, sizeof ca);
      std::memcpy(&cb, row_b + x, sizeof cb);
      const Lanes v = ((na4 + nx) * ca * ca + (nb4 + nx) * cb * cb - nx * w4 * w4) / (nab4 + nx);
      const Lanes positive = v > zero ? v : zero;
      Lanes d;
      for (std::size_t lane = 0; lane < kLaneCount; ++lane) d[lane] = std::sqrt(positive[lane]);
      std::memcpy(row_a + x, &d, sizeof d);
      // Each entry of the column is in a cache line of its own, which the
      // store would wait for: the lines kColumnAhead slots on are asked for
      // now, ready for writing, so they arrive while the divides run. (An
      // empty slot's row pointer leads to the spare row, so neither the
      // stores nor the requests depend on which slots are empty.)
      for (std::size_t lane = 0; lane < kLaneCount; ++lane) rows[x + lane][a] = d[lane];
      if (x + kColumnAhead + kLaneCount <= end)
        for (std::size_t lane = 0; lane < kLaneCount; ++lane) prefetch_for_writing(rows[x + kColumnAhead + lane] + a);
      std::memcpy(&ld, later_dist + x, sizeof ld);
      std::memcpy(&nearest, later_slot + x, sizeof nearest);
      const LaneMask gone = (nearest == slot_a) | (nearest == slot_b);
      const LaneMask closer = d < ld;
      ld = closer ? d : ld;
      nearest = closer ? slot_a : gone ? unsettled : nearest;
      std::memcpy(later_dist + x, &ld, sizeof ld);
      std::memcpy(later_slot + x, &nearest, sizeof nearest);
      best = ld < best ? ld : best;
    }
    double smallest = kInf;
    for (std::size_t lane = 0; lane < kLaneCount; ++lane) smallest = best[lane] < smallest ? best[lane] : smallest;
    for (; x < block_end; ++x) {
      const double nx = sizes[x], ca = row_a[x], cb = row_b[x];
      const double v = ((na + nx) * ca * ca + (nb + nx) * cb * cb - nx * w_ab * w_ab) / (nab + nx);
      const double d = std::sqrt(v > 0.0 ? v : 0.0);
      row_a[x] = d;
      rows[x][a] = d;
      if (d < later_dist[x]) {
        later_dist[x] = d;
        later_slot[x] = sa;
      } else if (later_slot[x] == sa || later_slot[x] == sb) {
        later_slot[x] = kUnsettled;
      }
      if (later_dist[x] < smallest) smallest = later_dist[x];
    }
    block_smallest[(block - first) / kBlockSlots] = smallest;
  }
}

RUDIVIR_VECTOR_LOOP
double smallest_value(const double* values, std::size_t count) {
  const Lanes inf = {kInf, kInf, kInf, kInf};
  Lanes best[kGroups];
  for (std::size_t g = 0; g < kGroups; ++g) best[g] = inf;
  constexpr std::size_t kStep = kGroups * kLaneCount;
  std::size_t x = 0;
  for (; x + kStep <= count; x += kStep)
    for (std::size_t g = 0; g < kGroups; ++g) {
      Lanes v;
      std::memcpy(&v, values + x + g * kLaneCount, sizeof v);
      best[g] = v < best[g] ? v : best[g];
    }
  double out = kInf;
  for (std::size_t g = 0; g < kGroups; ++g)
    for (std::size_t lane = 0; lane < kLaneCount; ++lane) out = best[g][lane] < out ? best[g][lane] : out;
  for (; x < count; ++x) out = values[x] < out ? values[x] : out;
  return out;
}

RUDIVIR_VECTOR_LOOP
Nearest closest_in_blocks(const double* block_smallest, const double* values, const std::int64_t* keys,
                          std::size_t count) {
  const std::size_t blocks = (count + kBlockSlots - 1) / kBlockSlots;
  double smallest = kInf;
  for (std::size_t k = 0; k < blocks; ++k) smallest = block_smallest[k] < smallest ? block_smallest[k] : smallest;
  if (!(smallest < kInf)) return {kInf, kNoSlot};
  Candidate out;
  for (std::size_t k = 0; k < blocks; ++k) {
    if (!(block_smallest[k] == smallest)) continue;
    const std::size_t from = k * kBlockSlots;
    const std::size_t here = count - from < kBlockSlots ? count - from : kBlockSlots;
    const Candidate found = smallest_key_of(values + from, keys + from, here, smallest, from);
    if (found.key < out.key) out = found;
  }
  if (out.slot == kNoSlot) return {kInf, kNoSlot};
  return {values[out.slot], out.slot};
}

}  // namespace rudivir::ml::cluster_internal
