// Extremely randomised trees: every tree grows on all training rows; each node
// draws m candidate columns afresh (without replacement) and, for each, a
// threshold uniformly between the column's smallest and largest value in the
// node; only the choice among the candidates follows the data (variance
// decrease for regression, Gini decrease for classification). Trees grow on the pool from seeds drawn
// beforehand, so a fixed random_state gives the same model on any thread count.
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
#include "ml/ensemble/flat_forest.h"
#include "ml/tree/cart.h"

namespace rudivir::ml {

// A node's `feature` is a column of the training matrix.
struct ExtraTree {
  std::vector<TreeNode> nodes;
  friend bool operator==(const ExtraTree&, const ExtraTree&) = default;
};

// Predict refuses a column count other than the training one.
struct ExtraTreesRegressorModel {
  std::vector<ExtraTree> trees;
  std::size_t max_features = 0;
  std::size_t n_features = 0;
  // The trees in the compact form predict walks.
  FlatForest flat;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  friend bool operator==(const ExtraTreesRegressorModel&, const ExtraTreesRegressorModel&) = default;
};

struct ExtraTreesClassifierModel {
  std::vector<ExtraTree> trees;
  ClassLabels classes;
  std::size_t n_classes = 0;
  std::size_t max_features = 0;
  std::size_t n_features = 0;
  // The trees in the compact form predict walks, leaves holding their votes.
  FlatForest flat;

  std::expected<Matrix, MlError> predict_proba(MatrixView x) const;
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  std::expected<double, MlError> score(MatrixView x, VectorView y) const;
  friend bool operator==(const ExtraTreesClassifierModel&, const ExtraTreesClassifierModel&) = default;
};

struct ExtraTreesRegressor {
  static constexpr EstimatorKind kKind = EstimatorKind::Regressor;

  std::uint64_t n_estimators = 100;
  std::optional<std::uint64_t> max_depth;
  std::uint64_t min_samples_split = 2;
  // Candidate columns per node, capped at the column count; absent:
  // ceil(sqrt(columns)).
  std::optional<std::uint64_t> max_features;
  std::optional<std::uint64_t> random_state;

  std::expected<ExtraTreesRegressorModel, MlError> fit(MatrixView x, VectorView y) const;
  friend bool operator==(const ExtraTreesRegressor&, const ExtraTreesRegressor&) = default;
};

struct ExtraTreesClassifier {
  static constexpr EstimatorKind kKind = EstimatorKind::Classifier;

  std::uint64_t n_estimators = 100;
  std::optional<std::uint64_t> max_depth;
  std::uint64_t min_samples_split = 2;
  std::optional<std::uint64_t> max_features;
  std::optional<std::uint64_t> random_state;

  std::expected<ExtraTreesClassifierModel, MlError> fit(MatrixView x, VectorView y) const;
  friend bool operator==(const ExtraTreesClassifier&, const ExtraTreesClassifier&) = default;
};

}  // namespace rudivir::ml
