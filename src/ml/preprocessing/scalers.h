// The column scalers: StandardScaler (mean and population deviation),
// MinMaxScaler (onto a feature range), MaxAbsScaler (by the largest magnitude) and
// RobustScaler (median and a percentile range). Each configuration's fit learns
// one statistic per column and returns an immutable model whose transform applies
// it to any matrix with the fitted column count; inputs are never changed and
// every output is a new row-major matrix.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"
#include "ml/core/param_value.h"

namespace rudivir::ml {

// A fitted model together with the transform of its training matrix.
template <typename Model>
struct FitTransformed {
  Model model;
  Matrix output;
};

struct StandardScalerModel {
  std::vector<double> mean;
  std::vector<double> scale;  // population deviation, 1.0 where it is 0.0
  std::size_t n_features_in = 0;
  bool with_mean = true;
  bool with_std = true;

  // Subtracts the means when with_mean, then divides by the scales when with_std.
  std::expected<Matrix, MlError> transform(MatrixView x) const;
  // The transform written row-major into out, which holds rows x cols doubles of
  // any prior contents; a column-count mismatch writes nothing.
  std::expected<void, MlError> transform_into(MatrixView x, double* out) const;
};

struct StandardScaler {
  bool with_mean = true;
  bool with_std = true;

  // Both statistics are computed whatever the flags say. A matrix without rows is
  // refused ("X has 0 samples"): it has no mean.
  std::expected<StandardScalerModel, MlError> fit(MatrixView x) const;
  std::expected<FitTransformed<StandardScalerModel>, MlError> fit_transform(MatrixView x) const;
  ParamMap get_params() const;
};

struct MinMaxScalerModel {
  std::vector<double> data_min;
  std::vector<double> data_max;
  std::vector<double> scale;  // 0.0 for a constant column
  std::vector<double> min;
  double feature_range_min = 0.0;
  double feature_range_max = 1.0;
  std::size_t n_features_in = 0;

  // x * scale + min per column; values outside the training range are not clipped.
  std::expected<Matrix, MlError> transform(MatrixView x) const;
  // The transform written row-major into out, which holds rows x cols doubles of
  // any prior contents; a column-count mismatch writes nothing.
  std::expected<void, MlError> transform_into(MatrixView x, double* out) const;
};

struct MinMaxScaler {
  double feature_range_min = 0.0;
  double feature_range_max = 1.0;  // a reversed range mirrors the output

  // A matrix without rows is refused ("X has 0 samples"): its minima and maxima
  // would be infinite.
  std::expected<MinMaxScalerModel, MlError> fit(MatrixView x) const;
  std::expected<FitTransformed<MinMaxScalerModel>, MlError> fit_transform(MatrixView x) const;
  ParamMap get_params() const;
};

struct MaxAbsScalerModel {
  std::vector<double> max_abs;
  std::vector<double> scale;  // max_abs, 1.0 where it is 0.0
  std::size_t n_features_in = 0;

  std::expected<Matrix, MlError> transform(MatrixView x) const;
  // The transform written row-major into out, which holds rows x cols doubles of
  // any prior contents; a column-count mismatch writes nothing.
  std::expected<void, MlError> transform_into(MatrixView x, double* out) const;
};

struct MaxAbsScaler {
  // No rows give zeros and scale 1.0.
  std::expected<MaxAbsScalerModel, MlError> fit(MatrixView x) const;
  std::expected<FitTransformed<MaxAbsScalerModel>, MlError> fit_transform(MatrixView x) const;
};

struct RobustScalerModel {
  std::vector<double> center;
  std::vector<double> scale;
  std::size_t n_features_in = 0;
  bool with_centering = true;
  bool with_scaling = true;

  std::expected<Matrix, MlError> transform(MatrixView x) const;
  // The transform written row-major into out, which holds rows x cols doubles of
  // any prior contents; a column-count mismatch writes nothing.
  std::expected<void, MlError> transform_into(MatrixView x, double* out) const;
};

struct RobustScaler {
  double quantile_range_low = 25.0;
  double quantile_range_high = 75.0;  // not validated: low above high gives negative scales
  bool with_centering = true;
  bool with_scaling = true;

  // No rows give center 0.0 and scale 1.0. Columns are handled on the pool.
  std::expected<RobustScalerModel, MlError> fit(MatrixView x) const;
  std::expected<FitTransformed<RobustScalerModel>, MlError> fit_transform(MatrixView x) const;
  ParamMap get_params() const;
};

// Linear interpolation between the closest ranks of an ascending list at q
// percent: empty gives 0.0, q below 0 the first value, above 100 the last.
double percentile(const std::vector<double>& sorted, double q);

}  // namespace rudivir::ml
