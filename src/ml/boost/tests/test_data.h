// Small deterministic data sets for the boosting tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include <expected>
#include <utility>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml::test {

struct Data {
  Matrix x;
  std::vector<double> y;
  MatrixView view() const { return x.view(); }
  VectorView target() const { return VectorView::of(y); }
};

// Three scattered columns in [0, 1) without ties; y = sin(5 x0) + x1^2 + 0.3 x2.
inline Data smooth_data(std::size_t n) {
  Data d{Matrix(n, 3), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    const double k = static_cast<double>(i);
    d.x(i, 0) = std::fmod(k * 0.7548776662 + 0.1234, 1.0);
    d.x(i, 1) = std::fmod(k * 0.5698402910 + 0.4321, 1.0);
    d.x(i, 2) = std::fmod(k * 0.4142135624 + 0.2, 1.0);
    d.y[i] = std::sin(5 * d.x(i, 0)) + d.x(i, 1) * d.x(i, 1) + 0.3 * d.x(i, 2);
  }
  return d;
}

// The same rows labelled 0, 1 or 2 by the value of y (or 0 / 1 with two classes).
inline Data class_data(std::size_t n, int classes) {
  Data d = smooth_data(n);
  for (double& v : d.y) v = classes == 2 ? (v > 0.8 ? 1.0 : 0.0) : (v > 1.1 ? 2.0 : (v > 0.4 ? 1.0 : 0.0));
  return d;
}

// The value of a result that must hold one, by value (safe in a range-for).
template <typename T>
T value_of(std::expected<T, MlError> result) {
  return std::move(*result);
}

inline Matrix column(const std::vector<double>& values) {
  return Matrix(values.size(), 1, MatrixStorage(values.begin(), values.end()));
}

}  // namespace rudivir::ml::test
