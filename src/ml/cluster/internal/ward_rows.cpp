#include "ml/cluster/internal/ward_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ml/cluster/internal/lanes.h"
#include "ml/core/parallel.h"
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

}  // namespace

RUDIVIR_VECTOR_LOOP
Nearest first_nearest(const double* row, const std::int64_t* keys, std::size_t count, std::int64_t after) {
  static_assert(sizeof(std::int64_t) == sizeof(long long));
  const auto bound = static_cast<long long>(after);
  const LaneMask above = {bound, bound, bound, bound};
  Lanes best = {kInf, kInf, kInf, kInf};
  LaneMask best_key = {kLastKey, kLastKey, kLastKey, kLastKey}, best_slot = {-1, -1, -1, -1};
  LaneMask slot = {0, 1, 2, 3};
  std::size_t x = 0;
  for (; x + kLaneCount <= count; x += kLaneCount) {
    Lanes v;
    LaneMask key;
    std::memcpy(&v, row + x, sizeof v);
    std::memcpy(&key, keys + x, sizeof key);
    const LaneMask take = (key > above) & ((v < best) | ((v == best) & (key < best_key)));
    best = take ? v : best;
    best_key = take ? key : best_key;
    best_slot = take ? slot : best_slot;
    slot += LaneMask{4, 4, 4, 4};
  }
  Candidate out;
  for (std::size_t lane = 0; lane < kLaneCount; ++lane)
    if (best_slot[lane] >= 0) out.consider(best[lane], best_key[lane], static_cast<std::size_t>(best_slot[lane]));
  for (; x < count; ++x)
    if (keys[x] > after) out.consider(row[x], keys[x], x);
  if (!(out.distance < kInf)) return {kInf, kNoSlot};
  return {out.distance, out.slot};
}

RUDIVIR_VECTOR_LOOP
std::size_t merge_into_row(double* row_a, const double* row_b, const double* sizes, const std::int64_t* keys,
                           std::size_t first, std::size_t count, std::size_t a, std::size_t b, double na, double nb,
                           double w_ab, double* column, std::size_t stride, double* later_dist,
                           std::int64_t* later_slot, std::size_t* stale) {
  const double nab = na + nb;
  const Lanes na4 = {na, na, na, na}, nb4 = {nb, nb, nb, nb}, nab4 = {nab, nab, nab, nab};
  const Lanes w4 = {w_ab, w_ab, w_ab, w_ab}, zero = {0.0, 0.0, 0.0, 0.0};
  const auto sa = static_cast<long long>(a), sb = static_cast<long long>(b);
  const LaneMask slot_a = {sa, sa, sa, sa}, slot_b = {sb, sb, sb, sb}, none = {-1, -1, -1, -1};
  const auto start = static_cast<long long>(first);
  LaneMask slot = {start, start + 1, start + 2, start + 3};
  std::size_t stale_count = 0;
  std::size_t x = first;
  const std::size_t end = first + count;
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
    for (std::size_t lane = 0; lane < kLaneCount; ++lane)
      if (x + lane != b) column[(x + lane) * stride] = d[lane];
    std::memcpy(&ld, later_dist + x, sizeof ld);
    std::memcpy(&key, keys + x, sizeof key);
    std::memcpy(&nearest, later_slot + x, sizeof nearest);
    const LaneMask live = (key > none) & (slot != slot_a);
    const LaneMask gone = live & ((nearest == slot_a) | (nearest == slot_b));
    const LaneMask closer = live & ~gone & (d < ld);
    ld = closer ? d : ld;
    nearest = closer ? slot_a : nearest;
    std::memcpy(later_dist + x, &ld, sizeof ld);
    std::memcpy(later_slot + x, &nearest, sizeof nearest);
    if ((gone[0] | gone[1] | gone[2] | gone[3]) != 0)
      for (std::size_t lane = 0; lane < kLaneCount; ++lane)
        if (gone[lane] != 0) stale[stale_count++] = x + lane;
    slot += LaneMask{4, 4, 4, 4};
  }
  for (; x < end; ++x) {
    const double nx = sizes[x], ca = row_a[x], cb = row_b[x];
    const double v = ((na + nx) * ca * ca + (nb + nx) * cb * cb - nx * w_ab * w_ab) / (nab + nx);
    const double d = std::sqrt(v > 0.0 ? v : 0.0);
    row_a[x] = d;
    if (x != b) column[x * stride] = d;
    if (keys[x] < 0 || x == a) continue;
    if (later_slot[x] == sa || later_slot[x] == sb) {
      stale[stale_count++] = x;
    } else if (d < later_dist[x]) {
      later_dist[x] = d;
      later_slot[x] = sa;
    }
  }
  return stale_count;
}

namespace {

constexpr std::size_t kPanel = 32;  // rows measured together, transposed
constexpr std::size_t kRowsPerTask = 16;
constexpr std::size_t kTile = 32;  // the mirror's square tiles

// Rows [begin, end) of the upper triangle (and the part of the diagonal panels
// below it, which the mirror writes again with the same bits).
RUDIVIR_VECTOR_LOOP
void upper_rows(MatrixView x, const double* panels, std::size_t begin, std::size_t end, double* dist) {
  const std::size_t n = x.rows, p = x.cols;
  double d[kPanel];
  for (std::size_t i = begin; i < end; ++i) {
    const double* point = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
    double* row = dist + i * n;
    for (std::size_t first = i / kPanel * kPanel; first < n; first += kPanel) {
      lane_distances<kPanel>(point, x.col_stride, p, panels + first * p, d);
      const std::size_t here = n - first < kPanel ? n - first : kPanel;
      for (std::size_t l = 0; l < here; ++l) row[first + l] = std::sqrt(d[l]);
    }
  }
}

}  // namespace

void initial_distances(MatrixView x, double* dist) {
  const std::size_t n = x.rows, p = x.cols;
  const std::size_t panel_count = (n + kPanel - 1) / kPanel;
  std::vector<double> panels(panel_count * kPanel * p, 0.0);
  parallel::for_each(panel_count, [&](std::size_t panel) {
    double* out = panels.data() + panel * kPanel * p;
    for (std::size_t r = panel * kPanel; r < std::min(n, (panel + 1) * kPanel); ++r)
      for (std::size_t j = 0; j < p; ++j) out[j * kPanel + r % kPanel] = x(r, j);
  });
  parallel::for_each_chunk(n, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
    upper_rows(x, panels.data(), begin, end, dist);
  });
  // Below the diagonal from above it, a band of tile rows per task.
  parallel::for_each_chunk(n, kTile, [&](std::size_t begin, std::size_t end) {
    for (std::size_t first = 0; first < end; first += kTile)
      for (std::size_t i = begin; i < end; ++i)
        for (std::size_t j = first; j < std::min(first + kTile, i); ++j) dist[i * n + j] = dist[j * n + i];
  });
}

}  // namespace rudivir::ml::cluster_internal
