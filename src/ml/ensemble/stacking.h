// Stacking ensembles: CART base trees whose out-of-fold predictions (contiguous,
// unshuffled folds) become the meta-features of one more CART tree, optionally
// followed by the columns of X. The base trees are then refitted on all rows.
// Classifier meta-features are the base trees' predicted labels. Nothing here is
// random; everything runs on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/estimator.h"
#include "ml/core/matrix.h"
#include "ml/ensemble/class_labels.h"
#include "ml/ensemble/voting.h"
#include "ml/tree/cart.h"

namespace rudivir::ml {

// Predict refuses a column count other than the training one.
struct StackingRegressorModel {
  std::vector<FittedDecisionTreeRegressor> base_trees;
  FittedDecisionTreeRegressor final_tree;
  bool passthrough = false;
  std::size_t n_features = 0;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  friend bool operator==(const StackingRegressorModel&, const StackingRegressorModel&) = default;
};

struct StackingClassifierModel {
  std::vector<FittedDecisionTreeClassifier> base_trees;
  FittedDecisionTreeClassifier final_tree;
  ClassLabels classes;
  std::size_t n_classes = 0;
  bool passthrough = false;
  std::size_t n_features = 0;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  std::expected<double, MlError> score(MatrixView x, VectorView y) const;
  friend bool operator==(const StackingClassifierModel&, const StackingClassifierModel&) = default;
};

// Errors, in order: check_consistent_length's; "{name} requires at least one base
// estimator"; cv below 2 ("must be >= 2"); a single row ("{name} requires at
// least 2 samples"); a tree's own error.
struct StackingRegressor {
  static constexpr EstimatorKind kKind = EstimatorKind::Regressor;

  std::vector<TreeSpec> estimators{{3, 2}, {5, 2}};
  TreeSpec final_estimator{3, 2};
  std::uint64_t cv = 5;
  bool passthrough = false;

  std::expected<StackingRegressorModel, MlError> fit(MatrixView x, VectorView y) const;
  friend bool operator==(const StackingRegressor&, const StackingRegressor&) = default;
};

struct StackingClassifier {
  static constexpr EstimatorKind kKind = EstimatorKind::Classifier;

  std::vector<TreeSpec> estimators{{3, 2}, {5, 2}};
  TreeSpec final_estimator{3, 2};
  std::uint64_t cv = 5;
  bool passthrough = false;

  std::expected<StackingClassifierModel, MlError> fit(MatrixView x, VectorView y) const;
  friend bool operator==(const StackingClassifier&, const StackingClassifier&) = default;
};

}  // namespace rudivir::ml
