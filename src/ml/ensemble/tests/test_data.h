// Small deterministic data sets for the ensemble tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "ml/core/matrix.h"

namespace rudivir::ml::test {

// Scattered values in [0, 1): column j follows its own irrational step.
inline double scatter(std::size_t i, double a) { return std::fmod(static_cast<double>(i) * a + 0.1234, 1.0); }

struct Data {
  Matrix x;
  std::vector<double> y;
  MatrixView view() const { return x.view(); }
  VectorView target() const { return VectorView::of(y); }
};

// n rows, p columns; y is a smooth function of the first columns (regression) or
// its class 0/1/2 (classification).
inline Data make_data(std::size_t n, std::size_t p, bool classes) {
  static constexpr double kSteps[] = {0.7548776662, 0.5698402910, 0.4142135624, 0.2360679775, 0.6180339887,
                                      0.3247179572, 0.4655712319, 0.1715728753, 0.8793852416, 0.3027756377};
  Data d{Matrix(n, p), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) d.x(i, j) = scatter(i + 17 * j, kSteps[j % 10] + 0.001 * static_cast<double>(j / 10));
    const double v = std::sin(5 * d.x(i, 0)) + (p > 1 ? d.x(i, 1) : 0.0) + 0.2 * scatter(i, 0.1111111);
    d.y[i] = classes ? std::floor((v + 1.0) * 1.2) : v;
    if (classes && d.y[i] < 0) d.y[i] = 0;
    if (classes && d.y[i] > 2) d.y[i] = 2;
  }
  return d;
}

}  // namespace rudivir::ml::test
