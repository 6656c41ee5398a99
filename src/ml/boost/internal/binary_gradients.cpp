#include "ml/boost/internal/binary_gradients.h"

#include <cstring>

#include "ml/core/cpu_features.h"
#include "ml/core/internal/precise_exp_lanes.h"

namespace rudivir::ml::boost_internal {

namespace {

// Four rows: scores and classes in, gradients and hessians out.
[[gnu::always_inline]] inline void four_rows(const Lanes* scores, const LaneMask* second, Lanes* gradients,
                                             Lanes* hessians) {
  const Lanes minus = -*scores;
  Lanes e;
  internal::precise_exp_lanes(&minus, &e);
  const Lanes p = 1.0 / (1.0 + e);
  const Lanes y = *second != 0 ? Lanes{} + 1.0 : Lanes{};
  *gradients = p - y;
  const Lanes h = p * (1.0 - p);
  *hessians = h < 1e-15 ? Lanes{} + 1e-15 : h;
}

// The rows four at a time, the last few through lanes padded with zero scores.
[[gnu::always_inline]] inline void rows(const double* scores, const std::uint8_t* second, double* gradients,
                                        double* hessians, std::size_t n) {
  std::size_t i = 0;
  for (; i + kLaneCount <= n; i += kLaneCount) {
    Lanes s, g, h;
    std::memcpy(&s, scores + i, sizeof s);
    const LaneMask c = {second[i], second[i + 1], second[i + 2], second[i + 3]};
    four_rows(&s, &c, &g, &h);
    std::memcpy(gradients + i, &g, sizeof g);
    std::memcpy(hessians + i, &h, sizeof h);
  }
  if (i == n) return;
  Lanes s{}, g, h;
  LaneMask c{};
  for (std::size_t j = 0; i + j < n; ++j) {
    s[j] = scores[i + j];
    c[j] = second[i + j];
  }
  four_rows(&s, &c, &g, &h);
  for (std::size_t j = 0; i + j < n; ++j) {
    gradients[i + j] = g[j];
    hessians[i + j] = h[j];
  }
}

}  // namespace

void binary_gradients_baseline(const double* scores, const std::uint8_t* second, double* gradients,
                               double* hessians, std::size_t n) {
  rows(scores, second, gradients, hessians, n);
}

[[gnu::target("avx2")]] void binary_gradients_avx2(const double* scores, const std::uint8_t* second,
                                                   double* gradients, double* hessians, std::size_t n) {
  rows(scores, second, gradients, hessians, n);
}

void binary_gradients(const double* scores, const std::uint8_t* second, double* gradients, double* hessians,
                      std::size_t n) {
  if (has_avx2()) {
    binary_gradients_avx2(scores, second, gradients, hessians, n);
  } else {
    binary_gradients_baseline(scores, second, gradients, hessians, n);
  }
}

}  // namespace rudivir::ml::boost_internal
