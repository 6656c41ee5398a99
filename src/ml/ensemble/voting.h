// Voting ensembles: CART trees of different shapes fitted on the same full
// training set, combined by the weighted mean (regressor) or the weighted vote
// (classifier). Nothing here is random; fit and predict run on the calling thread.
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

// One base tree of the voting and stacking ensembles. An absent max_depth is the
// CART default depth limit.
struct TreeSpec {
  std::optional<std::uint64_t> max_depth;
  std::uint64_t min_samples_split = 2;
  friend bool operator==(const TreeSpec&, const TreeSpec&) = default;
};

// The regression tree a TreeSpec describes (split floor 1) and the classification one.
DecisionTreeRegressor regression_tree(const TreeSpec& spec);
DecisionTreeClassifier classification_tree(const TreeSpec& spec);

// Predict refuses a column count other than the training one.
struct VotingRegressorModel {
  std::vector<FittedDecisionTreeRegressor> trees;
  std::vector<double> weights;
  std::size_t n_features = 0;

  // sum(w_i * pred_i) / sum(w_i); zero-sum weights give NaN or infinities.
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  friend bool operator==(const VotingRegressorModel&, const VotingRegressorModel&) = default;
};

struct VotingClassifierModel {
  std::vector<FittedDecisionTreeClassifier> trees;
  std::vector<double> weights;
  ClassLabels classes;
  std::size_t n_classes = 0;
  std::size_t n_features = 0;

  // The class with the largest weight total, the later class on ties.
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  std::expected<double, MlError> score(MatrixView x, VectorView y) const;
  friend bool operator==(const VotingClassifierModel&, const VotingClassifierModel&) = default;
};

struct VotingRegressor {
  static constexpr EstimatorKind kKind = EstimatorKind::Regressor;

  std::vector<TreeSpec> estimators{{2, 2}, {3, 2}, {5, 2}};
  std::optional<std::vector<double>> weights;

  // Errors, in order: check_consistent_length's; "VotingRegressor requires at
  // least one estimator"; "weights length (a) must match estimators length (b)";
  // a tree's own error.
  std::expected<VotingRegressorModel, MlError> fit(MatrixView x, VectorView y) const;
  friend bool operator==(const VotingRegressor&, const VotingRegressor&) = default;
};

struct VotingClassifier {
  static constexpr EstimatorKind kKind = EstimatorKind::Classifier;

  std::vector<TreeSpec> estimators{{1, 2}, {3, 2}, {5, 2}};
  std::optional<std::vector<double>> weights;

  std::expected<VotingClassifierModel, MlError> fit(MatrixView x, VectorView y) const;
  friend bool operator==(const VotingClassifier&, const VotingClassifier&) = default;
};

}  // namespace rudivir::ml
