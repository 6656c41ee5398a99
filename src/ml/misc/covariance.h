// The covariance estimators: the sample covariance, Ledoit-Wolf shrinkage toward
// a scaled identity, the graphical lasso (an L1-penalised sparse precision) and
// the minimum covariance determinant (the h-subset of smallest determinant).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

// (covariance p×p with divisor n − 1 when n > 1, location p). With
// assume_centered the location is zero and X is used as it stands. No checks:
// callers guarantee n >= 2.
std::pair<Matrix, std::vector<double>> empirical_covariance(MatrixView x, bool assume_centered);

// n distances sqrt(max((x − location)ᵀ·P·(x − location), 0)); a NaN sum gives 0.
std::vector<double> mahalanobis_distances(MatrixView x, const std::vector<double>& location, const Matrix& precision);

struct FittedEmpiricalCovariance {
  Matrix covariance;
  std::vector<double> location;
  Matrix precision;
  std::size_t n_features = 0;
};

struct EmpiricalCovariance {
  bool assume_centered = false;

  // check_finite; fewer than 2 rows: InvalidInput "EmpiricalCovariance requires at
  // least 2 samples". The precision is the pseudo-inverse.
  std::expected<FittedEmpiricalCovariance, MlError> fit(MatrixView x) const;
};

struct FittedLedoitWolf {
  Matrix covariance;
  std::vector<double> location;
  Matrix precision;
  double shrinkage = 0.0;  // NaN with zero features
  std::size_t n_features = 0;
};

struct LedoitWolf {
  bool assume_centered = false;
  std::uint64_t block_size = 1000;  // reported as a parameter; the fit is one pass

  std::expected<FittedLedoitWolf, MlError> fit(MatrixView x) const;
};

struct FittedGraphicalLasso {
  Matrix covariance;
  Matrix precision;
  std::vector<double> location;
  std::uint64_t n_iter = 0;
  std::size_t n_features = 0;
};

struct GraphicalLasso {
  double alpha = 0.01;
  std::uint64_t max_iter = 100;
  double tol = 1e-4;
  bool assume_centered = false;

  // check_finite; fewer than 2 rows; alpha not >= 0 (NaN included) or a NaN tol:
  // InvalidParameter. Sweeps and lasso passes are capped at min(max_iter, 10^5).
  std::expected<FittedGraphicalLasso, MlError> fit(MatrixView x) const;
};

struct FittedMinCovDet {
  Matrix covariance;
  std::vector<double> location;
  Matrix precision;
  std::vector<bool> support;  // one flag per training row
  std::size_t n_features = 0;
};

struct MinCovDet {
  std::optional<double> support_fraction;
  std::optional<std::uint64_t> random_state;
  bool assume_centered = false;

  // check_finite; n < p + 1: InvalidInput; support_fraction outside [0.5, 1]:
  // InvalidParameter. Subsets are compared by their log-determinant.
  std::expected<FittedMinCovDet, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
