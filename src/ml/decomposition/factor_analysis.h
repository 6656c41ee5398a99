// Factor analysis x = mean + L·z + e by expectation-maximisation, from the scaled
// singular vectors of the centred data, stopping when the total log-likelihood
// changes by less than tol. Only k×k matrices are factorised: the likelihood uses
// the determinant lemma and the Woodbury identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

// A⁻¹ of a symmetric positive-definite A, or Numerical "matrix is not positive
// definite — cannot invert".
std::expected<Matrix, MlError> spd_inverse(MatrixView a);
// The total Gaussian log-likelihood of the centred rows under L·Lᵀ + diag(ψ);
// negative infinity when I + Lᵀ·Ψ⁻¹·L is not positive definite.
double factor_analysis_log_likelihood(MatrixView xc, MatrixView loadings, std::span<const double> noise_variance);

struct FittedFactorAnalysis {
  Matrix components;                // L, p×k: row i the loadings of feature i
  std::vector<double> noise_variance;  // ψ, each at least 1e-12
  std::vector<double> mean;
  std::size_t n_features = 0;
  std::uint64_t n_components = 0;
  std::uint64_t n_iter = 0;
  double log_likelihood = 0.0;  // negative infinity when no iteration ran

  // The posterior means of the factors, m×k.
  std::expected<Matrix, MlError> transform(MatrixView x) const;

  friend bool operator==(const FittedFactorAnalysis&, const FittedFactorAnalysis&) = default;
};

struct FactorAnalysis {
  std::optional<std::vector<double>> noise_variance_init;
  std::uint64_t n_components = 2;
  std::uint64_t max_iter = 1000;
  double tol = 0.01;  // a NaN never stops the loop

  std::expected<FittedFactorAnalysis, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
