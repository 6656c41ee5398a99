// Small deterministic matrices for the decomposition tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "ml/core/dataset.h"
#include "ml/core/matrix.h"
#include "ml/core/random.h"

namespace rudivir::ml::testing {

// n×d Gaussian rows with column j scaled by (d − j), so the spectrum has gaps.
inline Matrix gaussian_rows(std::size_t n, std::size_t d, std::uint64_t seed) {
  ChaChaRng rng = seeded_rng(seed);
  Matrix x(n, d);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < d; ++j) x(i, j) = standard_normal(rng) * static_cast<double>(d - j) + 0.5 * j;
  return x;
}

// A 2×3 sparse dataset with one stored value.
inline Dataset sparse_rows() {
  SparseMatrix m;
  m.rows = 2;
  m.cols = 3;
  m.offsets = {0, 1, 1};
  m.indices = {2};
  m.values = {1.0};
  return *Dataset::sparse(std::move(m));
}

inline double max_abs_difference(const Matrix& a, const Matrix& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < a.data.size(); ++i) worst = std::fmax(worst, std::abs(a.data[i] - b.data[i]));
  return worst;
}

}  // namespace rudivir::ml::testing
