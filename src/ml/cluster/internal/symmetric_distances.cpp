#include "ml/cluster/internal/symmetric_distances.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ml/cluster/internal/lanes.h"
#include "ml/core/parallel.h"
#include "ml/core/vector_loop.h"

namespace rudivir::ml::cluster_internal {
namespace {

constexpr std::size_t kPanel = 32;  // rows measured together, transposed; the tiles' side

// Takes the first smallest of d[from, here) (column first + l) when below the
// row's nearest so far.
[[gnu::always_inline]] inline void nearer_in_tile(const double* d, std::size_t from, std::size_t here,
                                                  std::size_t first, RowNearest& nearest) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const auto lo = static_cast<long long>(from), hi = static_cast<long long>(here);
  const LaneMask from4 = {lo, lo, lo, lo}, here4 = {hi, hi, hi, hi};
  const Lanes inf = {kInf, kInf, kInf, kInf};
  Lanes m = inf;
  for (std::size_t q = 0; q < kPanel; q += kLaneCount) {
    Lanes v;
    std::memcpy(&v, d + q, sizeof v);
    const auto at = static_cast<long long>(q);
    const LaneMask index = {at, at + 1, at + 2, at + 3};
    v = (index >= from4) & (index < here4) ? v : inf;
    m = v < m ? v : m;
  }
  const double low = std::min(std::min(m[0], m[1]), std::min(m[2], m[3]));
  if (!(low < nearest.value)) return;
  for (std::size_t l = from; l < here; ++l)
    if (d[l] == low) {
      nearest = {low, first + l};
      return;
    }
}

// Copies the rows x cols block `tile` (rows of kPanel values) transposed to
// out, whose rows are `stride` apart: groups of 4 x 4 values go through
// registers.
RUDIVIR_VECTOR_LOOP
void mirror_tile(const double (*tile)[kPanel], std::size_t rows, std::size_t cols, double* out, std::size_t stride) {
  std::size_t j = 0;
  for (; j + kLaneCount <= cols; j += kLaneCount) {
    std::size_t i = 0;
    for (; i + kLaneCount <= rows; i += kLaneCount) {
      Lanes r0, r1, r2, r3;
      std::memcpy(&r0, tile[i] + j, sizeof r0);
      std::memcpy(&r1, tile[i + 1] + j, sizeof r1);
      std::memcpy(&r2, tile[i + 2] + j, sizeof r2);
      std::memcpy(&r3, tile[i + 3] + j, sizeof r3);
      const Lanes t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6), t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
      const Lanes t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6), t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
      const Lanes c0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5), c1 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
      const Lanes c2 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7), c3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
      std::memcpy(out + j * stride + i, &c0, sizeof c0);
      std::memcpy(out + (j + 1) * stride + i, &c1, sizeof c1);
      std::memcpy(out + (j + 2) * stride + i, &c2, sizeof c2);
      std::memcpy(out + (j + 3) * stride + i, &c3, sizeof c3);
    }
    for (; i < rows; ++i)
      for (std::size_t c = j; c < j + kLaneCount; ++c) out[c * stride + i] = tile[i][c];
  }
  for (; j < cols; ++j)
    for (std::size_t i = 0; i < rows; ++i) out[j * stride + i] = tile[i][j];
}

// The tiles of one band of kPanel rows from the diagonal rightwards. Each tile
// is made in a local block, written to its rows and, right of the diagonal,
// copied below it; the diagonal tile is measured whole ((a - b)^2 and (b - a)^2
// have the same bits).
RUDIVIR_VECTOR_LOOP
void band_tiles(MatrixView x, const double* panels, std::size_t band, PairValue value, double gamma, double* dist,
                RowNearest* nearest) {
  const std::size_t n = x.rows, p = x.cols;
  const std::size_t top = band * kPanel, rows = std::min(kPanel, n - top);
  alignas(32) double tile[kPanel][kPanel];
  if (nearest != nullptr)
    for (std::size_t i = top; i < top + rows; ++i)
      nearest[i] = {std::numeric_limits<double>::infinity(), RowNearest::kNoColumn};
  for (std::size_t first = top; first < n; first += kPanel) {
    const std::size_t here = std::min(kPanel, n - first);
    for (std::size_t i = top; i < top + rows; ++i) {
      double* d = tile[i - top];
      lane_distances<kPanel>(x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride, x.col_stride, p,
                             panels + first * p, d);
      switch (value) {
        case PairValue::kDistance:
          for (std::size_t l = 0; l < kPanel; ++l) d[l] = std::sqrt(d[l]);
          break;
        case PairValue::kNegatedSquare:
          for (std::size_t l = 0; l < kPanel; ++l) d[l] = -d[l];
          break;
        case PairValue::kGaussian:
          for (std::size_t l = 0; l < kPanel; ++l) d[l] = std::exp(-gamma * d[l]);
          break;
      }
      if (here == kPanel)
        std::memcpy(dist + i * n + first, d, kPanel * sizeof(double));
      else
        std::memcpy(dist + i * n + first, d, here * sizeof(double));
      if (nearest != nullptr) nearer_in_tile(d, first > i ? 0 : i + 1 - first, here, first, nearest[i]);
    }
    if (first != top) mirror_tile(tile, rows, here, dist + first * n + top, n);
  }
}

// Panel k holds rows [k * kPanel, (k + 1) * kPanel) transposed, zero beyond the last row.
void transpose_panel(MatrixView x, std::size_t panel, double* out) {
  for (std::size_t r = panel * kPanel; r < std::min(x.rows, (panel + 1) * kPanel); ++r)
    for (std::size_t j = 0; j < x.cols; ++j) out[j * kPanel + r % kPanel] = x(r, j);
}

}  // namespace

void symmetric_distances(MatrixView x, PairValue value, double* dist, double gamma, BuiltOn built_on,
                         RowNearest* nearest) {
  const std::size_t n = x.rows, p = x.cols;
  const std::size_t bands = (n + kPanel - 1) / kPanel;
  std::vector<double> panels(bands * kPanel * p, 0.0);
  if (built_on == BuiltOn::kCaller) {
    for (std::size_t band = 0; band < bands; ++band) transpose_panel(x, band, panels.data() + band * kPanel * p);
    for (std::size_t band = 0; band < bands; ++band) band_tiles(x, panels.data(), band, value, gamma, dist, nearest);
    return;
  }
  parallel::for_each(bands, [&](std::size_t band) { transpose_panel(x, band, panels.data() + band * kPanel * p); });
  // The first bands hold the most tiles: each task takes a band from either end.
  parallel::for_each((bands + 1) / 2, [&](std::size_t k) {
    band_tiles(x, panels.data(), k, value, gamma, dist, nearest);
    if (bands - 1 - k != k) band_tiles(x, panels.data(), bands - 1 - k, value, gamma, dist, nearest);
  });
}

}  // namespace rudivir::ml::cluster_internal
