// Gradient boosting for classification over CART regression trees: each stage
// fits one tree per score column to the residual between the one-hot target and
// the current probability (leaves hold the mean residual), and adds its output
// times the learning rate to that column's raw score.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/estimator.h"
#include "ml/core/matrix.h"
#include "ml/tree/cart.h"

namespace rudivir::ml {

namespace boost_internal {
class FlatForest;
}  // namespace boost_internal

struct GradientBoostingClassifierModel {
  // One list per score column, in stage order.
  std::vector<std::vector<FittedDecisionTreeRegressor>> trees;
  std::vector<double> init_scores;
  std::vector<std::int64_t> classes;
  double learning_rate = 0.1;
  std::size_t n_features = 0;
  // Each score column's trees laid out for predict, made by fit from `trees` (a
  // model without them lays them out on every predict).
  std::shared_ptr<const std::vector<boost_internal::FlatForest>> flat;

  // n x K probabilities.
  std::expected<Matrix, MlError> predict_proba(MatrixView x) const;
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  // The fitted values; the layout derived from them is left out.
  friend bool operator==(const GradientBoostingClassifierModel& a, const GradientBoostingClassifierModel& b) {
    return a.trees == b.trees && a.init_scores == b.init_scores && a.classes == b.classes &&
           a.learning_rate == b.learning_rate && a.n_features == b.n_features;
  }
};

struct GradientBoostingClassifier {
  static constexpr EstimatorKind kKind = EstimatorKind::Classifier;

  std::uint64_t n_estimators = 100;
  double learning_rate = 0.1;
  std::uint64_t max_depth = 3;
  std::uint64_t min_samples_split = 2;
  double subsample = 1.0;
  // When set, training stops after the first stage at or past this index whose
  // mean training log-loss is below `tol`.
  std::optional<std::uint64_t> early_stop_after;
  double tol = 0.0001;
  std::optional<std::uint64_t> random_state;

  // Errors: check_consistent_length; a NaN or infinite learning_rate; tree errors.
  std::expected<GradientBoostingClassifierModel, MlError> fit(MatrixView x, VectorView y) const;

  friend bool operator==(const GradientBoostingClassifier&, const GradientBoostingClassifier&) = default;
};

}  // namespace rudivir::ml
