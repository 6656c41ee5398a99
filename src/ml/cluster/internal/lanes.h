// Squared distances from one point to several others held transposed (one
// coordinate of every other point side by side), computed four lanes at a time.
// Each lane sums the squared coordinate differences in column order, exactly as
// a scalar loop does, so the values do not depend on the register width the
// caller is built for (the build never fuses a multiply and an add).
#pragma once

#include <cstddef>
#include <cstring>

#include "ml/core/vector_loop.h"

namespace rudivir::ml::cluster_internal {

using Quad = Lanes;

// out[c] = sum over j < p of (point[j * stride] - transposed[j * Width + c])^2 for
// c < Width (a multiple of 4); the accumulators stay in registers.
template <std::size_t Width>
[[gnu::always_inline]] inline void lane_distances(const double* point, std::ptrdiff_t stride, std::size_t p,
                                                  const double* transposed, double* out) {
  constexpr std::size_t kQuads = Width / 4;
  Quad acc[kQuads];
  for (std::size_t c = 0; c < kQuads; ++c) acc[c] = Quad{0.0, 0.0, 0.0, 0.0};
  for (std::size_t j = 0; j < p; ++j) {
    const double v = point[static_cast<std::ptrdiff_t>(j) * stride];
    const Quad vv = {v, v, v, v};
    const double* t = transposed + j * Width;
    for (std::size_t c = 0; c < kQuads; ++c) {
      Quad tc;
      std::memcpy(&tc, t + 4 * c, sizeof tc);
      const Quad d = vv - tc;
      acc[c] += d * d;
    }
  }
  std::memcpy(out, acc, sizeof acc);
}

// lane_distances for Rows points at once, out[r * Width + c] for point r: each
// point keeps its own accumulators (the same sums in the same order), so the
// points' chains of additions do not wait on each other.
template <std::size_t Width, std::size_t Rows>
[[gnu::always_inline]] inline void lane_distances_rows(const double* const* points, std::ptrdiff_t stride,
                                                       std::size_t p, const double* transposed, double* out) {
  constexpr std::size_t kQuads = Width / 4;
  Quad acc[Rows][kQuads];
  for (std::size_t r = 0; r < Rows; ++r)
    for (std::size_t c = 0; c < kQuads; ++c) acc[r][c] = Quad{0.0, 0.0, 0.0, 0.0};
  for (std::size_t j = 0; j < p; ++j) {
    const double* t = transposed + j * Width;
    Quad tc[kQuads];
    for (std::size_t c = 0; c < kQuads; ++c) std::memcpy(&tc[c], t + 4 * c, sizeof tc[c]);
    for (std::size_t r = 0; r < Rows; ++r) {
      const double v = points[r][static_cast<std::ptrdiff_t>(j) * stride];
      const Quad vv = {v, v, v, v};
      for (std::size_t c = 0; c < kQuads; ++c) {
        const Quad d = vv - tc[c];
        acc[r][c] += d * d;
      }
    }
  }
  std::memcpy(out, acc, sizeof acc);
}

}  // namespace rudivir::ml::cluster_internal
