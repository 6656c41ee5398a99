// Seeded data sets for the estimator tests.
#pragma once

#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"
#include "ml/core/random.h"
#include "ml/linalg/tests/test_matrices.h"

namespace rudivir::ml::misc_testing {

// Standard normal entries drawn in row-major order.
inline Matrix normal_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  return testing::random_matrix(rows, cols, seed);
}

inline Matrix uniform_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  ChaChaRng rng = seeded_rng(seed);
  Matrix m(rows, cols);
  for (double& v : m.data) v = uniform01(rng);
  return m;
}

// Rows around k well separated centres (centre c at 10·c in every feature); the
// label of row i is i % k.
struct Blobs {
  Matrix x;
  std::vector<double> y;
};
inline Blobs blobs(std::size_t rows, std::size_t cols, std::size_t k, std::uint64_t seed, double spread = 0.5) {
  Blobs b{normal_matrix(rows, cols, seed), std::vector<double>(rows)};
  for (std::size_t i = 0; i < rows; ++i) {
    b.y[i] = static_cast<double>(i % k);
    for (std::size_t j = 0; j < cols; ++j) b.x(i, j) = b.x(i, j) * spread + 10.0 * static_cast<double>(i % k);
  }
  return b;
}

inline VectorView view_of(const std::vector<double>& v) { return VectorView::of(v); }

// The value of a result that must have one (by value, so a range-for over it owns it).
template <typename T>
T value_of(std::expected<T, MlError> result) {
  if (!result) throw std::runtime_error("unexpected error: " + result.error().to_string());
  return std::move(*result);
}

template <typename T>
std::string error_text(const std::expected<T, MlError>& result) {
  return result ? std::string("(no error)") : result.error().to_string();
}

}  // namespace rudivir::ml::misc_testing
