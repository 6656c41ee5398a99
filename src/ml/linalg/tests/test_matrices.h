// Small dense helpers the linear-algebra tests check results with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "ml/core/matrix.h"
#include "ml/core/random.h"

namespace rudivir::ml::testing {

// The generator is built here from the seed and drawn once per entry in storage order, so the same
// shape and seed reproduce the same matrix.
inline Matrix random_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  ChaChaRng rng = seeded_rng(seed);
  Matrix m(rows, cols);
  for (double& v : m.data) v = standard_normal(rng);
  return m;
}

// The schoolbook product, independent of the code under test.
inline Matrix product(const Matrix& a, const Matrix& b) {
  Matrix out(a.rows, b.cols);
  // The sums accumulate with +=, so they rely on a new Matrix starting at zero, as identity does
  // for its off-diagonal entries.
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t k = 0; k < a.cols; ++k)
      for (std::size_t j = 0; j < b.cols; ++j) out(i, j) += a(i, k) * b(k, j);
  return out;
}

inline Matrix transpose(const Matrix& a) { return Matrix::copy_of(a.view().transposed()); }

inline Matrix identity(std::size_t n) {
  Matrix out(n, n);
  for (std::size_t i = 0; i < n; ++i) out(i, i) = 1.0;
  return out;
}

// The shape checks come first so that the loop never indexes b beyond its size. A failed ASSERT
// returns only from this helper; the calling test runs on.
inline void expect_near(const Matrix& a, const Matrix& b, double tolerance) {
  ASSERT_EQ(a.rows, b.rows);
  ASSERT_EQ(a.cols, b.cols);
  for (std::size_t i = 0; i < a.data.size(); ++i) ASSERT_NEAR(a.data[i], b.data[i], tolerance) << "entry " << i;
}

}  // namespace rudivir::ml::testing
