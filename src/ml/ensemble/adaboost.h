// AdaBoost over shallow CART trees. Every iteration fits its tree on a weighted
// resample of the training rows (drawn with replacement in proportion to the
// current sample weights) and then re-weights the samples. The classifier is the
// multi-class discrete scheme (an estimator weight from the weighted error with a
// log(K - 1) term) and predicts by weighted vote; the regressor is AdaBoost.R2
// and predicts the weight-averaged tree output.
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

struct AdaBoostClassifierModel {
  std::vector<double> estimator_weights;
  ClassLabels classes;
  std::vector<FittedDecisionTreeClassifier> trees;
  std::size_t n_features = 0;
  std::size_t n_classes = 0;

  // A row's label is the class of the highest weighted vote, the later class on ties.
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  friend bool operator==(const AdaBoostClassifierModel&, const AdaBoostClassifierModel&) = default;
};

struct AdaBoostRegressorModel {
  std::vector<double> estimator_weights;
  std::vector<FittedDecisionTreeRegressor> trees;
  std::size_t n_features = 0;

  // The weighted mean of the tree outputs (the plain mean when the weights sum
  // to 0; 0.0 without trees).
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  friend bool operator==(const AdaBoostRegressorModel&, const AdaBoostRegressorModel&) = default;
};

struct AdaBoostClassifier {
  static constexpr EstimatorKind kKind = EstimatorKind::Classifier;

  std::optional<std::uint64_t> random_state;
  std::uint64_t n_estimators = 50;
  double learning_rate = 1.0;
  std::uint64_t max_depth = 1;

  // Errors: check_consistent_length; a NaN or infinite learning_rate; "AdaBoost
  // requires at least 2 classes"; tree errors.
  std::expected<AdaBoostClassifierModel, MlError> fit(MatrixView x, VectorView y) const;

  friend bool operator==(const AdaBoostClassifier&, const AdaBoostClassifier&) = default;
};

enum class AdaBoostLoss : std::uint8_t { Linear = 0, Square = 1, Exponential = 2 };

struct AdaBoostRegressor {
  static constexpr EstimatorKind kKind = EstimatorKind::Regressor;

  std::optional<std::uint64_t> random_state;
  std::uint64_t n_estimators = 50;
  double learning_rate = 1.0;
  std::uint64_t max_depth = 3;
  AdaBoostLoss loss = AdaBoostLoss::Linear;

  std::expected<AdaBoostRegressorModel, MlError> fit(MatrixView x, VectorView y) const;

  friend bool operator==(const AdaBoostRegressor&, const AdaBoostRegressor&) = default;
};

}  // namespace rudivir::ml
