// Bagging: n_estimators CART trees, each on rows drawn with replacement
// (round(max_samples * rows) of them) and a random subset of
// round(max_features * columns) columns (at least one), combined by the mean or
// the most votes. Trees are fitted on the pool from seeds drawn beforehand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/estimator.h"
#include "ml/core/matrix.h"
#include "ml/ensemble/class_labels.h"
#include "ml/tree/cart.h"

namespace rudivir::ml {

// Tree column k is training column features[k].
template <typename Tree>
struct BaggedEstimator {
  Tree tree;
  std::vector<std::size_t> features;
  friend bool operator==(const BaggedEstimator&, const BaggedEstimator&) = default;
};

// Predict refuses a column count other than the training one.
struct BaggingRegressorModel {
  std::vector<BaggedEstimator<FittedDecisionTreeRegressor>> estimators;
  std::size_t n_features = 0;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  friend bool operator==(const BaggingRegressorModel&, const BaggingRegressorModel&) = default;
};

struct BaggingClassifierModel {
  std::vector<BaggedEstimator<FittedDecisionTreeClassifier>> estimators;
  ClassLabels classes;
  std::size_t n_classes = 0;
  std::size_t n_features = 0;

  std::expected<Matrix, MlError> predict_proba(MatrixView x) const;
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  friend bool operator==(const BaggingClassifierModel&, const BaggingClassifierModel&) = default;
};

struct BaggingRegressor {
  static constexpr EstimatorKind kKind = EstimatorKind::Regressor;

  std::uint64_t n_estimators = 10;
  double max_samples = 1.0;
  double max_features = 1.0;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::uint64_t> random_state;
  // Rows are always drawn with replacement; the flag is kept for the record.
  bool bootstrap = true;

  // Errors: check_consistent_length's; "bagged tree {i} failed: {error}".
  std::expected<BaggingRegressorModel, MlError> fit(MatrixView x, VectorView y) const;
  friend bool operator==(const BaggingRegressor&, const BaggingRegressor&) = default;
};

struct BaggingClassifier {
  static constexpr EstimatorKind kKind = EstimatorKind::Classifier;

  std::uint64_t n_estimators = 10;
  double max_samples = 1.0;
  double max_features = 1.0;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::uint64_t> random_state;
  bool bootstrap = true;

  std::expected<BaggingClassifierModel, MlError> fit(MatrixView x, VectorView y) const;
  friend bool operator==(const BaggingClassifier&, const BaggingClassifier&) = default;
};

}  // namespace rudivir::ml
