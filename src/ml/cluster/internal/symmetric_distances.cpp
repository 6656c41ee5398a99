#include "ml/cluster/internal/symmetric_distances.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "core/spin_pause.h"
#include "ml/cluster/internal/lanes.h"
#include "ml/core/parallel.h"
#include "ml/core/vector_loop.h"

namespace rudivir::ml::cluster_internal {
namespace {

constexpr std::size_t kPanel = 32;  // rows measured together, transposed; the tiles' side
constexpr std::size_t kTilesPerPiece = 4;  // the pool's tasks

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

// Copies the rows x cols block at `tile` (rows `tile_stride` apart) transposed
// to out, whose rows are `stride` apart: groups of 4 x 4 values go through
// registers.
RUDIVIR_VECTOR_LOOP
void mirror_tile(const double* tile, std::size_t tile_stride, std::size_t rows, std::size_t cols, double* out,
                 std::size_t stride) {
  std::size_t j = 0;
  for (; j + kLaneCount <= cols; j += kLaneCount) {
    std::size_t i = 0;
    for (; i + kLaneCount <= rows; i += kLaneCount) {
      Lanes r0, r1, r2, r3;
      std::memcpy(&r0, tile + i * tile_stride + j, sizeof r0);
      std::memcpy(&r1, tile + (i + 1) * tile_stride + j, sizeof r1);
      std::memcpy(&r2, tile + (i + 2) * tile_stride + j, sizeof r2);
      std::memcpy(&r3, tile + (i + 3) * tile_stride + j, sizeof r3);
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
      for (std::size_t c = j; c < j + kLaneCount; ++c) out[c * stride + i] = tile[i * tile_stride + c];
  }
  for (; j < cols; ++j)
    for (std::size_t i = 0; i < rows; ++i) out[j * stride + i] = tile[i * tile_stride + j];
}

// Tiles [first_tile, end_tile) of one band of kPanel rows (tile t starts at
// column t * kPanel; the band's own tile is its diagonal one). Each tile is made
// in a local block, written to its rows and, right of the diagonal, copied below
// it; the diagonal tile is measured whole ((a - b)^2 and (b - a)^2 have the same
// bits). `nearest`, when given, receives the band's rows' first nearest within
// these tiles. The rows of dist are `stride` apart. Without `mirror` the tiles
// are written to their rows only.
RUDIVIR_VECTOR_LOOP
void band_tiles(MatrixView x, const double* panels, std::size_t band, std::size_t first_tile, std::size_t end_tile,
                PairValue value, double gamma, double* dist, std::size_t stride, RowNearest* nearest, bool mirror) {
  const std::size_t n = x.rows, p = x.cols;
  const std::size_t top = band * kPanel, rows = std::min(kPanel, n - top);
  alignas(32) double tile[kPanel][kPanel];
  if (nearest != nullptr)
    for (std::size_t r = 0; r < rows; ++r)
      nearest[r] = {std::numeric_limits<double>::infinity(), RowNearest::kNoColumn};
  for (std::size_t first = first_tile * kPanel; first < std::min(n, end_tile * kPanel); first += kPanel) {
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
        std::memcpy(dist + i * stride + first, d, kPanel * sizeof(double));
      else
        std::memcpy(dist + i * stride + first, d, here * sizeof(double));
      if (nearest != nullptr) nearer_in_tile(d, first > i ? 0 : i + 1 - first, here, first, nearest[i - top]);
    }
    if (first != top && mirror) mirror_tile(tile[0], kPanel, rows, here, dist + first * stride + top, stride);
  }
}

// Panel k holds rows [k * kPanel, (k + 1) * kPanel) transposed, zero beyond the last row.
void transpose_panel(MatrixView x, std::size_t panel, double* out) {
  for (std::size_t r = panel * kPanel; r < std::min(x.rows, (panel + 1) * kPanel); ++r)
    for (std::size_t j = 0; j < x.cols; ++j) out[j * kPanel + r % kPanel] = x(r, j);
}

}  // namespace

void symmetric_distances(MatrixView x, PairValue value, double* dist, double gamma, BuiltOn built_on,
                         RowNearest* nearest, std::size_t stride) {
  const std::size_t n = x.rows, p = x.cols;
  if (stride == 0) stride = n;
  const std::size_t bands = (n + kPanel - 1) / kPanel;
  std::vector<double> panels(bands * kPanel * p, 0.0);
  for (std::size_t band = 0; band < bands; ++band) transpose_panel(x, band, panels.data() + band * kPanel * p);
  if (built_on == BuiltOn::kCaller) {
    for (std::size_t band = 0; band < bands; ++band)
      band_tiles(x, panels.data(), band, band, bands, value, gamma, dist, stride,
                 nearest == nullptr ? nullptr : nearest + band * kPanel, true);
    return;
  }
  // Pieces of at most kTilesPerPiece tiles of one band, so the tasks are alike
  // whatever the band; each piece finds its rows' nearest among its own columns,
  // and the pieces of a band then join from left to right, where only a strictly
  // smaller value replaces the one found so far: the row scan's first smallest.
  struct Piece {
    std::size_t band, first_tile, end_tile;
  };
  std::vector<Piece> pieces;
  pieces.reserve(bands * (bands / kTilesPerPiece + 1));
  for (std::size_t band = 0; band < bands; ++band)
    for (std::size_t t = band; t < bands; t += kTilesPerPiece)
      pieces.push_back({band, t, std::min(bands, t + kTilesPerPiece)});
  std::vector<RowNearest> found(nearest == nullptr ? 0 : pieces.size() * kPanel);
  const bool mirror_on_caller = built_on == BuiltOn::kPoolMirroredOnCaller;
  auto measure = [&](std::size_t k) {
    const Piece& piece = pieces[k];
    band_tiles(x, panels.data(), piece.band, piece.first_tile, piece.end_tile, value, gamma, dist, stride,
               nearest == nullptr ? nullptr : found.data() + k * kPanel, !mirror_on_caller);
  };
  if (!mirror_on_caller) {
    parallel::for_each(pieces.size(), measure);
  } else {
    // Each pool thread takes the next piece until none is left and marks it
    // done; the calling thread follows the pieces in order and copies each
    // one's tiles below the diagonal once it is done. It measures pieces
    // itself only while no pool thread has started (so the work is done
    // whoever turns up), and copies what it has not reached, if anything, once
    // all are done. (Pool threads that copied the tiles would leave the caller
    // their lines to fetch again, which is what this mode spares it.)
    std::atomic<std::size_t> next{0}, started{0};
    // A pool thread takes some tens of microseconds to wake; the caller starts
    // measuring alone only when none has come by then (at once without a pool).
    const std::size_t tasks = std::max<std::size_t>(parallel::thread_count(), 1);
    const auto alone_after = std::chrono::steady_clock::now() + std::chrono::microseconds(tasks > 1 ? 50 : 0);
    std::vector<std::atomic<bool>> done(pieces.size());
    for (auto& d : done) d.store(false, std::memory_order_relaxed);
    auto take = [&] {
      const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= pieces.size()) return false;
      measure(k);
      done[k].store(true, std::memory_order_release);
      return true;
    };
    std::size_t mirrored = 0;  // the pieces copied, in order
    auto follow = [&] {
      while (mirrored < pieces.size()) {
        if (!done[mirrored].load(std::memory_order_acquire)) {
          if (started.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() > alone_after) {
            take();
          } else {
            rudivir::core::spin_pause();
          }
          continue;
        }
        const Piece& piece = pieces[mirrored++];
        const std::size_t top = piece.band * kPanel, rows = std::min(kPanel, n - top);
        for (std::size_t t = std::max(piece.first_tile, piece.band + 1); t < piece.end_tile; ++t) {
          const std::size_t first = t * kPanel;
          mirror_tile(dist + top * stride + first, stride, rows, std::min(kPanel, n - first),
                      dist + first * stride + top, stride);
        }
      }
    };
    const std::thread::id caller = std::this_thread::get_id();
    parallel::for_each(tasks, [&](std::size_t) {
      if (std::this_thread::get_id() == caller) {
        follow();
        return;
      }
      started.fetch_add(1, std::memory_order_relaxed);
      while (take()) {
      }
    });
    follow();  // every piece is done by now
  }
  if (nearest == nullptr) return;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const std::size_t top = pieces[k].band * kPanel, rows = std::min(kPanel, n - top);
    for (std::size_t r = 0; r < rows; ++r) {
      const RowNearest& here = found[k * kPanel + r];
      if (pieces[k].first_tile == pieces[k].band || here.value < nearest[top + r].value) nearest[top + r] = here;
    }
  }
}

}  // namespace rudivir::ml::cluster_internal
