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

// Each group of lanes keeps its own best, so consecutive vectors do not wait on
// each other's comparisons; the best of all is the same whatever the grouping,
// as (distance, key) orders every pair.
constexpr std::size_t kGroups = 3;

}  // namespace

RUDIVIR_VECTOR_LOOP
Nearest first_nearest(const double* row, const std::int64_t* keys, std::size_t count, std::int64_t after) {
  static_assert(sizeof(std::int64_t) == sizeof(long long));
  const auto bound = static_cast<long long>(after);
  const LaneMask above = {bound, bound, bound, bound};
  Lanes best[kGroups];
  LaneMask best_key[kGroups], best_slot[kGroups];
  for (std::size_t g = 0; g < kGroups; ++g) {
    best[g] = Lanes{kInf, kInf, kInf, kInf};
    best_key[g] = LaneMask{kLastKey, kLastKey, kLastKey, kLastKey};
    best_slot[g] = LaneMask{-1, -1, -1, -1};
  }
  LaneMask slot = {0, 1, 2, 3};
  constexpr std::size_t kStep = kGroups * kLaneCount;
  std::size_t x = 0;
  for (; x + kStep <= count; x += kStep) {
    for (std::size_t g = 0; g < kGroups; ++g) {
      Lanes v;
      LaneMask key;
      std::memcpy(&v, row + x + g * kLaneCount, sizeof v);
      std::memcpy(&key, keys + x + g * kLaneCount, sizeof key);
      const LaneMask take = (key > above) & ((v < best[g]) | ((v == best[g]) & (key < best_key[g])));
      best[g] = take ? v : best[g];
      best_key[g] = take ? key : best_key[g];
      const auto offset = static_cast<long long>(g * kLaneCount);
      best_slot[g] = take ? slot + LaneMask{offset, offset, offset, offset} : best_slot[g];
    }
    slot += LaneMask{kStep, kStep, kStep, kStep};
  }
  Candidate out;
  for (std::size_t g = 0; g < kGroups; ++g)
    for (std::size_t lane = 0; lane < kLaneCount; ++lane)
      if (best_slot[g][lane] >= 0)
        out.consider(best[g][lane], best_key[g][lane], static_cast<std::size_t>(best_slot[g][lane]));
  for (; x < count; ++x)
    if (keys[x] > after) out.consider(row[x], keys[x], x);
  if (!(out.distance < kInf)) return {kInf, kNoSlot};
  return {out.distance, out.slot};
}

RUDIVIR_VECTOR_LOOP
void merge_into_row(double* row_a, const double* row_b, const double* sizes, const std::int64_t* keys,
                    std::size_t first, std::size_t count, std::size_t a, std::size_t b, double na, double nb,
                    double w_ab, double* column, std::size_t stride, double* later_dist, std::int64_t* later_slot,
                    Nearest* closest) {
  const double nab = na + nb;
  Lanes best = {kInf, kInf, kInf, kInf};
  LaneMask best_key = {kLastKey, kLastKey, kLastKey, kLastKey}, best_slot = {-1, -1, -1, -1};
  const Lanes na4 = {na, na, na, na}, nb4 = {nb, nb, nb, nb}, nab4 = {nab, nab, nab, nab};
  const Lanes w4 = {w_ab, w_ab, w_ab, w_ab}, zero = {0.0, 0.0, 0.0, 0.0};
  const auto sa = static_cast<long long>(a), sb = static_cast<long long>(b);
  const LaneMask slot_a = {sa, sa, sa, sa}, slot_b = {sb, sb, sb, sb};
  const LaneMask unsettled = {kUnsettled, kUnsettled, kUnsettled, kUnsettled};
  const auto start = static_cast<long long>(first);
  LaneMask slot = {start, start + 1, start + 2, start + 3};
  const std::size_t end = first + count;
  const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(stride);
  std::size_t x = first;
  for (; x + kLaneCount <= end; x += kLaneCount) {
    Lanes nx, ca, cb, ld;
    LaneMask key, nearest;
    std::memcpy(&nx, sizes + x, sizeof nx);
    std::memcpy(&ca, row_a + x, sizeof ca);
    std::memcpy(&cb, row_b + x, sizeof cb);
    const Lanes v = ((na4 + nx) * ca * ca + (nb4 + nx) * cb * cb - nx * w4 * w4) / (nab4 + nx);
    const Lanes positive = v > zero ? v : zero;
    Lanes d;
    for (std::size_t lane = 0; lane < kLaneCount; ++lane) d[lane] = std::sqrt(positive[lane]);
    std::memcpy(row_a + x, &d, sizeof d);
    double* to = column + static_cast<std::ptrdiff_t>(x) * step;
    if (x <= b && b < x + kLaneCount) {
      for (std::size_t lane = 0; lane < kLaneCount; ++lane)
        if (x + lane != b) to[static_cast<std::ptrdiff_t>(lane) * step] = d[lane];
    } else {
      for (std::size_t lane = 0; lane < kLaneCount; ++lane) to[static_cast<std::ptrdiff_t>(lane) * step] = d[lane];
    }
    std::memcpy(&ld, later_dist + x, sizeof ld);
    std::memcpy(&key, keys + x, sizeof key);
    std::memcpy(&nearest, later_slot + x, sizeof nearest);
    const LaneMask gone = (nearest == slot_a) | (nearest == slot_b);
    const LaneMask closer = d < ld;
    ld = closer ? d : ld;
    nearest = closer ? slot_a : gone ? unsettled : nearest;
    std::memcpy(later_dist + x, &ld, sizeof ld);
    std::memcpy(later_slot + x, &nearest, sizeof nearest);
    const LaneMask take = (ld < best) | ((ld == best) & (key < best_key));
    best = take ? ld : best;
    best_key = take ? key : best_key;
    best_slot = take ? slot : best_slot;
    slot += LaneMask{4, 4, 4, 4};
  }
  Candidate tail;
  for (; x < end; ++x) {
    const double nx = sizes[x], ca = row_a[x], cb = row_b[x];
    const double v = ((na + nx) * ca * ca + (nb + nx) * cb * cb - nx * w_ab * w_ab) / (nab + nx);
    const double d = std::sqrt(v > 0.0 ? v : 0.0);
    row_a[x] = d;
    if (x != b) column[x * stride] = d;
    if (d < later_dist[x]) {
      later_dist[x] = d;
      later_slot[x] = sa;
    } else if (later_slot[x] == sa || later_slot[x] == sb) {
      later_slot[x] = kUnsettled;
    }
    if (later_dist[x] <= kInf) tail.consider(later_dist[x], keys[x], x);
  }
  Candidate out;
  for (std::size_t lane = 0; lane < kLaneCount; ++lane)
    if (best_slot[lane] >= 0) out.consider(best[lane], best_key[lane], static_cast<std::size_t>(best_slot[lane]));
  out.consider(tail.distance, tail.key, tail.slot);
  *closest = out.distance < kInf ? Nearest{out.distance, out.slot} : Nearest{kInf, kNoSlot};
}

Nearest nearer(Nearest l, Nearest r, const std::int64_t* keys) {
  if (r.slot == kNoSlot) return l;
  if (l.slot == kNoSlot) return r;
  return r.distance < l.distance || (r.distance == l.distance && keys[r.slot] < keys[l.slot]) ? r : l;
}

}  // namespace rudivir::ml::cluster_internal
