#include "ml/cluster/internal/symmetric_distances.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ml/cluster/internal/lanes.h"
#include "ml/core/parallel.h"
#include "ml/core/vector_loop.h"

namespace rudivir::ml::cluster_internal {
namespace {

constexpr std::size_t kPanel = 32;  // rows measured together, transposed
constexpr std::size_t kRowsPerTask = 16;
constexpr std::size_t kTile = 32;  // the mirror's square tiles

// Rows [begin, end) of the upper triangle (and the part of the diagonal panels
// below it, which the mirror writes again with the same bits).
RUDIVIR_VECTOR_LOOP
void upper_rows(MatrixView x, const double* panels, std::size_t begin, std::size_t end, PairValue value, double gamma,
                double* dist) {
  const std::size_t n = x.rows, p = x.cols;
  double d[kPanel];
  for (std::size_t i = begin; i < end; ++i) {
    const double* point = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
    double* row = dist + i * n;
    for (std::size_t first = i / kPanel * kPanel; first < n; first += kPanel) {
      lane_distances<kPanel>(point, x.col_stride, p, panels + first * p, d);
      const std::size_t here = n - first < kPanel ? n - first : kPanel;
      switch (value) {
        case PairValue::kDistance:
          for (std::size_t l = 0; l < here; ++l) row[first + l] = std::sqrt(d[l]);
          break;
        case PairValue::kNegatedSquare:
          for (std::size_t l = 0; l < here; ++l) row[first + l] = -d[l];
          break;
        case PairValue::kGaussian:
          for (std::size_t l = 0; l < here; ++l) row[first + l] = std::exp(-gamma * d[l]);
          break;
      }
    }
  }
}

}  // namespace

void symmetric_distances(MatrixView x, PairValue value, double* dist, double gamma) {
  const std::size_t n = x.rows, p = x.cols;
  const std::size_t panel_count = (n + kPanel - 1) / kPanel;
  std::vector<double> panels(panel_count * kPanel * p, 0.0);
  parallel::for_each(panel_count, [&](std::size_t panel) {
    double* out = panels.data() + panel * kPanel * p;
    for (std::size_t r = panel * kPanel; r < std::min(n, (panel + 1) * kPanel); ++r)
      for (std::size_t j = 0; j < p; ++j) out[j * kPanel + r % kPanel] = x(r, j);
  });
  parallel::for_each_chunk(n, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
    upper_rows(x, panels.data(), begin, end, value, gamma, dist);
  });
  // Below the diagonal from above it, a band of tile rows per task.
  parallel::for_each_chunk(n, kTile, [&](std::size_t begin, std::size_t end) {
    for (std::size_t first = 0; first < end; first += kTile)
      for (std::size_t i = begin; i < end; ++i)
        for (std::size_t j = first; j < std::min(first + kTile, i); ++j) dist[i * n + j] = dist[j * n + i];
  });
}

}  // namespace rudivir::ml::cluster_internal
