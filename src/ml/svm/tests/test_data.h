// Small deterministic problems for the SVM tests (the same formulas fed the
// reference library when its numbers were taken).
#pragma once

#include <cmath>
#include <vector>

#include "ml/core/matrix.h"

namespace rudivir::ml::svm_testing {

// x_i = (sin 1.7i, cos(2.3i + 0.5)); label 1 when x0 + 0.5·x1 + 0.3·sin 5.1i > 0.
struct Wave {
  Matrix x;
  std::vector<double> labels;
  std::vector<double> targets;  // sin(2·x0) + 0.3·x1
};

inline Wave wave(std::size_t n = 40) {
  Wave w{Matrix(n, 2), std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i);
    w.x(i, 0) = std::sin(1.7 * t);
    w.x(i, 1) = std::cos(2.3 * t + 0.5);
    w.labels[i] = w.x(i, 0) + 0.5 * w.x(i, 1) + 0.3 * std::sin(5.1 * t) > 0 ? 1.0 : 0.0;
    w.targets[i] = std::sin(2.0 * w.x(i, 0)) + 0.3 * w.x(i, 1);
  }
  return w;
}

// k well-separated blobs in d dimensions, m rows each, labels 0..k-1.
inline Wave blobs(std::size_t k, std::size_t m, std::size_t d) {
  Wave w{Matrix(k * m, d), std::vector<double>(k * m), {}};
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t r = 0; r < m; ++r) {
      const std::size_t i = c * m + r;
      for (std::size_t j = 0; j < d; ++j)
        w.x(i, j) = 4.0 * std::cos(6.283185307179586 * static_cast<double>(c) / static_cast<double>(k) +
                                   static_cast<double>(j)) +
                    0.4 * std::sin(7.3 * static_cast<double>(i) + 1.1 * static_cast<double>(j));
      w.labels[i] = static_cast<double>(c);
    }
  return w;
}

inline VectorView view(const std::vector<double>& v) { return VectorView::of(v); }

}  // namespace rudivir::ml::svm_testing
