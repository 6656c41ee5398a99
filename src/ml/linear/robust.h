// Regressors that resist outlying rows: Huber (iteratively reweighted ridge fits
// with a robust scale), RANSAC (least squares on random subsets, refit on the
// best consensus set) and Theil-Sen (coordinate-wise medians of exact small
// fits). RANSAC and Theil-Sen draw from their seed only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct HuberRegressor {
  double epsilon = 1.35;
  double alpha = 1e-4;
  std::uint64_t max_iter = 100;
  double tol = 1e-5;
  bool fit_intercept = true;
};

struct FittedHuberRegressor {
  std::vector<bool> outliers;
  std::vector<double> coef;
  double intercept = 0.0;
  double scale = 1.0;
  std::uint64_t n_iter = 0;
  std::size_t n_features = 0;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

std::expected<FittedHuberRegressor, MlError> fit(const HuberRegressor& config, MatrixView x, VectorView y);

struct RANSACRegressor {
  std::optional<std::uint64_t> min_samples;       // absent: features + 1
  std::optional<double> residual_threshold;       // absent: from the deviations of y
  std::uint64_t max_trials = 100;
  std::uint64_t seed = 42;
  bool fit_intercept = true;
};

struct FittedRANSACRegressor {
  std::vector<bool> inlier_mask;
  std::vector<double> coef;
  double intercept = 0.0;
  std::uint64_t n_trials = 0;
  std::size_t n_features = 0;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

std::expected<FittedRANSACRegressor, MlError> fit(const RANSACRegressor& config, MatrixView x, VectorView y);

struct TheilSenRegressor {
  std::uint64_t max_subpopulation = 10000;
  std::uint64_t seed = 42;
  bool fit_intercept = true;
};

struct FittedTheilSenRegressor {
  std::vector<double> coef;
  double intercept = 0.0;
  std::size_t n_features = 0;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

std::expected<FittedTheilSenRegressor, MlError> fit(const TheilSenRegressor& config, MatrixView x, VectorView y);

// The element at index ⌊n/2⌋ of the ascending values (no averaging); 0 when empty.
double upper_median(std::vector<double> values);
// The middle value, or the mean of the two middle values; 0 when empty.
double median_of_sorted(std::vector<double> values);

}  // namespace rudivir::ml
