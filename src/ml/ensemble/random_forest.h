// Random forests: n_estimators CART trees, each on a bootstrap sample of the rows,
// every node of a tree searching m candidate columns it draws afresh (without
// replacement) for the best split, combined by the mean (regressor) or the
// largest share of tree votes (classifier). Every tree's seed is drawn before
// any tree is fitted, each tree's draws follow its nodes in one fixed order, and
// trees are fitted and collected by index on the pool, so a fixed random_state
// gives the same forest on any number of threads.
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

// One member: the rows its bootstrap missed (ascending; kept only when the
// out-of-bag score is asked for) and the tree, whose columns are the training
// matrix's.
template <typename Tree>
struct ForestTree {
  std::vector<std::size_t> oob_indices;
  Tree tree;
  friend bool operator==(const ForestTree&, const ForestTree&) = default;
};

// Predict refuses a matrix narrower than the training one with a dimension
// mismatch and ignores extra columns. feature_importances: each column's share
// of all the candidate columns the trees' nodes drew. max_features: the
// candidate columns per node.
struct RandomForestRegressorModel {
  std::optional<double> oob_score;
  std::vector<ForestTree<FittedDecisionTreeRegressor>> trees;
  std::vector<double> feature_importances;
  std::size_t max_features = 0;
  std::size_t n_features = 0;
  // The trees in the compact form predict walks.
  FlatForest flat;

  // The mean of the trees (NaN for a forest of no trees).
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  friend bool operator==(const RandomForestRegressorModel&, const RandomForestRegressorModel&) = default;
};

struct RandomForestClassifierModel {
  std::optional<double> oob_score;
  std::vector<ForestTree<FittedDecisionTreeClassifier>> trees;
  std::vector<double> feature_importances;
  std::size_t max_features = 0;
  std::size_t n_features = 0;
  ClassLabels classes;
  std::size_t n_classes = 0;
  // The trees in the compact form predict walks, leaves holding their votes.
  FlatForest flat;

  // rows x n_classes shares of the tree votes.
  std::expected<Matrix, MlError> predict_proba(MatrixView x) const;
  // The class with the largest share, the later class on ties.
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  std::expected<double, MlError> score(MatrixView x, VectorView y) const;
  friend bool operator==(const RandomForestClassifierModel&, const RandomForestClassifierModel&) = default;
};

struct RandomForestRegressor {
  static constexpr EstimatorKind kKind = EstimatorKind::Regressor;

  std::uint64_t n_estimators = 100;
  std::optional<std::uint64_t> max_depth;
  std::uint64_t min_samples_split = 2;
  std::optional<std::uint64_t> random_state;
  // Candidate columns per node; absent: ceil(sqrt(columns)).
  std::optional<std::uint64_t> max_features;
  // Rows drawn per tree as a fraction of the training rows; absent: all.
  std::optional<double> max_samples;
  bool oob_score = false;

  // Errors: check_consistent_length's; "tree {i} failed to fit: {error}" for the
  // first tree that fails.
  std::expected<RandomForestRegressorModel, MlError> fit(MatrixView x, VectorView y) const;
  friend bool operator==(const RandomForestRegressor&, const RandomForestRegressor&) = default;
};

struct RandomForestClassifier {
  static constexpr EstimatorKind kKind = EstimatorKind::Classifier;

  std::uint64_t n_estimators = 100;
  std::optional<std::uint64_t> max_depth;
  std::uint64_t min_samples_split = 2;
  std::optional<std::uint64_t> random_state;
  std::optional<std::uint64_t> max_features;
  bool oob_score = false;

  // Errors: check_consistent_length's; "tree {i} failed: {error}".
  std::expected<RandomForestClassifierModel, MlError> fit(MatrixView x, VectorView y) const;
  friend bool operator==(const RandomForestClassifier&, const RandomForestClassifier&) = default;
};

}  // namespace rudivir::ml
