/*
 * Fits a list of trees on the same data and combines their predictions by weight. Both fit methods
 * check the data, resolve the weights, then train one tree per spec in list order, so trees[t] and
 * weights[t] belong together. The predict methods rely on that pairing and on the column count
 * stored at fit. The first error from a check or a tree ends the call and is returned.
 */
#include "ml/ensemble/voting.h"

#include <string>

#include "ml/core/checks.h"
#include "ml/ensemble/internal/members.h"

namespace rudivir::ml {
namespace {

using ensemble_internal::check_width;


// Gives one weight per estimator, 1.0 each when none are set. The empty-list check comes first, so
// an empty list is reported as such whatever the weights are. Sign and sum are not checked: {1,
// -1, 0} passes for three trees.
std::expected<std::vector<double>, MlError> resolve_weights(const char* name, const std::vector<TreeSpec>& estimators,
                                                            const std::optional<std::vector<double>>& weights) {
  if (estimators.empty()) {
    return std::unexpected(MlError::invalid_input(std::string(name) + " requires at least one estimator"));
  }
  if (!weights) return std::vector<double>(estimators.size(), 1.0);
  if (weights->size() != estimators.size()) {
    return std::unexpected(MlError::invalid_input("weights length (" + std::to_string(weights->size()) +
                                                  ") must match estimators length (" +
                                                  std::to_string(estimators.size()) + ")"));
  }
  return *weights;
}

}  // namespace

DecisionTreeRegressor regression_tree(const TreeSpec& spec) { return {spec.max_depth, spec.min_samples_split, 1}; }
DecisionTreeClassifier classification_tree(const TreeSpec& spec) { return {spec.max_depth, spec.min_samples_split}; }

std::expected<VotingRegressorModel, MlError> VotingRegressor::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_continuous_target(x, y); !ok) return std::unexpected(std::move(ok.error()));
  auto resolved = resolve_weights("VotingRegressor", estimators, weights);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  VotingRegressorModel model;
  for (const TreeSpec& spec : estimators) {
    auto tree = regression_tree(spec).fit(x, y);
    if (!tree) return std::unexpected(std::move(tree.error()));
    model.trees.push_back(std::move(*tree));
  }
  model.weights = std::move(*resolved);
  model.n_features = x.cols;
  return model;
}

// Adds up prediction times weight tree by tree, then divides by the weight total. Weights 2, 1, 1
// and predictions 1, 3, 5 for a row give (2 + 3 + 5) / 4 = 2.5.
std::expected<std::vector<double>, MlError> VotingRegressorModel::predict(MatrixView x) const {
  if (auto ok = check_width(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  double total = 0.0;
  for (const double w : weights) total += w;
  std::vector<double> out(x.rows, 0.0);
  for (std::size_t t = 0; t < trees.size(); ++t) {
    auto predictions = trees[t].predict(x);
    if (!predictions) return std::unexpected(std::move(predictions.error()));
    for (std::size_t i = 0; i < x.rows; ++i) out[i] += (*predictions)[i] * weights[t];
  }
  for (double& v : out) v /= total;
  return out;
}

std::expected<VotingClassifierModel, MlError> VotingClassifier::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  auto resolved = resolve_weights("VotingClassifier", estimators, weights);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  VotingClassifierModel model;
  // The classes come from the training target, and n_classes becomes the row stride of the vote
  // table in predict.
  model.classes = ClassLabels::of(y);
  model.n_classes = model.classes.size();
  for (const TreeSpec& spec : estimators) {
    auto tree = classification_tree(spec).fit(x, y);
    if (!tree) return std::unexpected(std::move(tree.error()));
    model.trees.push_back(std::move(*tree));
  }
  model.weights = std::move(*resolved);
  model.n_features = x.cols;
  return model;
}

std::expected<std::vector<double>, MlError> VotingClassifierModel::predict(MatrixView x) const {
  if (auto ok = check_width(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  // One flat table, row by row: with 3 classes, row 2 and class 1 use slot 2 * 3 + 1 = 7.
  std::vector<double> votes(x.rows * n_classes, 0.0);
  for (std::size_t t = 0; t < trees.size(); ++t) {
    auto predictions = trees[t].predict(x);
    if (!predictions) return std::unexpected(std::move(predictions.error()));
    for (std::size_t i = 0; i < x.rows; ++i) {
      // A tree returns a label, which has to become a class index before it can address a slot.
      // kNoClass is not an index, so that vote is dropped.
      const std::size_t c = classes.tree_vote((*predictions)[i]);
      if (c != ClassLabels::kNoClass) votes[i * n_classes + c] += weights[t];
    }
  }
  std::vector<double> out(x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) {
    // Turns the winning index back into its label. Equal totals such as {1, 1} pick index 1.
    out[i] = classes[last_argmax(std::span<const double>(votes).subspan(i * n_classes, n_classes))];
  }
  return out;
}

// Measures predict's labels against y, so weights and tie handling affect the score too; an error
// from predict is passed on.
std::expected<double, MlError> VotingClassifierModel::score(MatrixView x, VectorView y) const {
  auto predictions = predict(x);
  if (!predictions) return std::unexpected(std::move(predictions.error()));
  return accuracy(*predictions, y);
}

}  // namespace rudivir::ml
