// Distance helpers shared by the clustering fits. Every squared distance sums the
// coordinate differences in column order, so a pair gives the same bits whichever
// side it is computed from and whenever it is recomputed.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "ml/core/matrix.h"

namespace rudivir::ml::cluster_internal {

inline constexpr double kLargestFinite = std::numeric_limits<double>::max();

inline double squared_distance(const double* a, const double* b, std::size_t p) {
  double s = 0.0;
  for (std::size_t k = 0; k < p; ++k) {
    const double d = a[k] - b[k];
    s += d * d;
  }
  return s;
}

// Row i of a strided view against a contiguous point.
inline double squared_distance(MatrixView x, std::size_t i, const double* b, std::size_t p) {
  const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
  if (x.col_stride == 1) return squared_distance(row, b, p);
  double s = 0.0;
  for (std::size_t k = 0; k < p; ++k) {
    const double d = row[static_cast<std::ptrdiff_t>(k) * x.col_stride] - b[k];
    s += d * d;
  }
  return s;
}

inline double euclidean(const double* a, const double* b, std::size_t p) {
  return std::sqrt(squared_distance(a, b, p));
}

// Index of the first centre with the strictly smallest squared distance, starting
// from the largest finite double; `fallback` when no distance falls below it.
inline std::size_t nearest_centre(MatrixView x, std::size_t i, const Matrix& centres, std::size_t fallback,
                                  double* best_out = nullptr) {
  double best = kLargestFinite;
  std::size_t label = fallback;
  for (std::size_t c = 0; c < centres.rows; ++c) {
    const double d = squared_distance(x, i, centres.data.data() + c * centres.cols, centres.cols);
    if (d < best) {
      best = d;
      label = c;
    }
  }
  if (best_out) *best_out = best;
  return label;
}

// Uniform in [0, n) from one 64-bit draw per attempt (Lemire's multiply-and-reject
// on the full 64-bit range, whatever the size of n).
template <typename Rng>
std::uint64_t uniform_index64(Rng& rng, std::uint64_t n) {
  if (n == 0) return 0;
  const std::uint64_t zone = (n << __builtin_clzll(n)) - 1;
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(rng.next_u64()) * n;
    if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
  }
}

}  // namespace rudivir::ml::cluster_internal
