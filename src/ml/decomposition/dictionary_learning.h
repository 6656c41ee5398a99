// Sparse PCA and dictionary learning: one alternating loop (lasso codes of the
// centred data, atoms refitted from the codes and renormalised) that stops when
// the penalised cost changes by less than tol. They differ in their transforms:
// sparse PCA codes new rows with the penalty 1.0, dictionary learning with its
// own alpha or by orthogonal matching pursuit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct LearnedDictionary {
  Matrix components;  // k×f, unit rows unless an atom collapsed to zero
  std::uint64_t n_iter = 0;
};

// From a Box-Muller Gaussian dictionary drawn row by row, normalised.
LearnedDictionary dictionary_learning(MatrixView centred, std::size_t n_components, std::uint64_t max_iter,
                                      std::optional<std::uint64_t> random_state, double alpha, double tol);

// Every row with a norm above 1e-15 scaled to unit length.
void normalize_rows_l2(Matrix& m);

struct FittedSparsePCA {
  Matrix components;
  std::vector<double> mean;
  std::uint64_t n_iter = 0;
  std::size_t n_features = 0;
  std::uint64_t n_components = 0;

  // Lasso codes of X − mean with the penalty 1.0.
  std::expected<Matrix, MlError> transform(MatrixView x) const;

  friend bool operator==(const FittedSparsePCA&, const FittedSparsePCA&) = default;
};

struct FittedDictionaryLearning {
  Matrix components;
  std::vector<double> mean;
  std::uint64_t n_iter = 0;
  std::size_t n_features = 0;
  std::uint64_t n_components = 0;
  double alpha = 1.0;
  bool use_omp = false;

  std::expected<Matrix, MlError> transform(MatrixView x) const;

  friend bool operator==(const FittedDictionaryLearning&, const FittedDictionaryLearning&) = default;
};

// Both fits check, in order: finite values, n_components 0 ("must be >= 1"),
// n_components above the width, a NaN alpha ("must not be NaN"), no rows
// ("X has 0 samples").
struct SparsePCA {
  std::uint64_t n_components = 2;
  double alpha = 1.0;
  std::uint64_t max_iter = 1000;
  double tol = 1e-8;
  std::optional<std::uint64_t> random_state;

  std::expected<FittedSparsePCA, MlError> fit(MatrixView x) const;
};

struct DictionaryLearning {
  std::uint64_t n_components = 2;
  double alpha = 1.0;
  std::uint64_t max_iter = 1000;
  double tol = 1e-8;
  std::optional<std::uint64_t> random_state;
  bool use_omp = false;

  std::expected<FittedDictionaryLearning, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
