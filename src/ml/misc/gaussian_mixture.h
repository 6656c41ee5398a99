// The Gaussian mixture model: expectation-maximisation from randomly chosen sample
// means, with full, tied, diagonal or spherical covariances; samples are labelled
// with their most probable component. The E and M steps run on row blocks of a
// fixed size whose partial sums are added in block order, so a fit does not
// depend on the thread count.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

enum class CovarianceType : std::uint8_t { Full = 0, Tied = 1, Diag = 2, Spherical = 3 };

struct FittedGaussianMixture {
  std::vector<double> weights;        // n_components
  Matrix means;                       // n_components x n_features
  std::vector<Matrix> covariances;    // full only
  Matrix tied_covariance;             // tied only
  Matrix diag_covariances;            // diag and spherical (a spherical row repeats one value)
  // Full: one pseudo-inverse and log-determinant term per component; tied: one of
  // each. Kept so that predict factors nothing.
  std::vector<Matrix> precisions;
  std::vector<double> log_dets;
  std::size_t n_features = 0;
  std::size_t n_components = 0;
  double lower_bound = 0.0;  // -inf when no iteration ran
  std::uint64_t n_iter = 0;
  bool converged = false;
  CovarianceType covariance_type = CovarianceType::Full;

  // n x n_components posterior probabilities; the caller checks the width.
  Matrix responsibilities(MatrixView x) const;
  // The most probable component of every row as a float, ties to the highest
  // index; another width: DimensionMismatch "{} features".
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

struct GaussianMixture {
  std::uint64_t n_components = 3;
  CovarianceType covariance_type = CovarianceType::Full;
  std::uint64_t max_iter = 100;
  double tol = 1e-3;
  std::optional<std::uint64_t> random_state;
  double covariance_reg = 1e-6;
  std::uint64_t n_init = 1;

  // check_finite; n_components 0: "must be >= 1"; more components than rows:
  // "must be <= n_samples ({n}), got {k}".
  std::expected<FittedGaussianMixture, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
