// Small fixed problems for the linear-model tests, built from closed formulas so
// the reference library saw exactly the same numbers (the oracle values in the
// tests were read from it on these inputs).
#pragma once

#include <cmath>
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <vector>

#include "ml/core/matrix.h"

namespace rudivir::ml::testing {

struct Problem {
  Matrix x;
  std::vector<double> y;        // 1.5·x0 − 2·x1 + 0.5·x2 + 3 + 0.1·cos(1.3 i)
  std::vector<double> counts;   // positive, log-linear in x
  std::vector<double> binary;   // y > 3
  std::vector<double> three;    // y < 2.5, < 3.5, else: 0, 1, 2

  VectorView yv() const { return VectorView::of(y); }
};

inline Problem problem(std::size_t n = 30, std::size_t d = 3) {
  Problem p;
  p.x = Matrix(n, d);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < d; ++j)
      p.x(i, j) = std::sin(0.37 * static_cast<double>(i + 1) * static_cast<double>(j + 1) + 0.5 * static_cast<double>(j));
  // Features beyond the width count as 0.
  const auto at = [&](std::size_t i, std::size_t j) { return j < d ? p.x(i, j) : 0.0; };
  for (std::size_t i = 0; i < n; ++i) {
    const double di = static_cast<double>(i);
    const double v = 1.5 * at(i, 0) - 2 * at(i, 1) + 0.5 * at(i, 2) + 3 + 0.1 * std::cos(1.3 * di);
    p.y.push_back(v);
    p.counts.push_back(std::exp(0.3 * at(i, 0) - 0.2 * at(i, 1) + 0.5) * (1 + 0.3 * std::cos(1.7 * di)));
    p.binary.push_back(v > 3 ? 1.0 : 0.0);
    p.three.push_back(v < 2.5 ? 0.0 : (v < 3.5 ? 1.0 : 2.0));
  }
  return p;
}

inline Matrix rows(std::initializer_list<std::initializer_list<double>> values) {
  Matrix m(values.size(), values.size() ? values.begin()->size() : 0);
  std::size_t i = 0;
  for (const auto& row : values) {
    std::size_t j = 0;
    for (double v : row) m(i, j++) = v;
    ++i;
  }
  return m;
}

// Relative closeness of two prediction lists.
inline double max_rel_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    worst = std::max(worst, std::abs(a[i] - b[i]) / std::max(std::abs(b[i]), 1e-300));
  return worst;
}

}  // namespace rudivir::ml::testing
