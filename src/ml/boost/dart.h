// DART: gradient boosting of CART regression trees in which every stage fits its
// tree against the ensemble with a random subset of the earlier trees dropped,
// then scales the dropped trees by k / (k + 1) and gives the new tree
// learning_rate / (k + 1). With skip_drop 1 it is plain gradient boosting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/boost/gradient_boosting.h"

namespace rudivir::ml {

struct DartRegressorModel {
  std::vector<FittedDecisionTreeRegressor> trees;
  std::vector<double> tree_weights;
  double base_score = 0.0;
  std::size_t n_features = 0;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  friend bool operator==(const DartRegressorModel&, const DartRegressorModel&) = default;
};

struct DartRegressor {
  static constexpr EstimatorKind kKind = EstimatorKind::Regressor;

  std::optional<std::uint64_t> random_state;
  RegressionLoss loss = SquaredError{};
  std::optional<std::vector<std::uint8_t>> monotone_constraints;
  std::uint64_t n_estimators = 100;
  double learning_rate = 0.1;
  std::uint64_t max_depth = 3;
  std::uint64_t min_samples_split = 2;
  double subsample = 1.0;
  double drop_rate = 0.1;
  double skip_drop = 0.5;

  // Errors as GradientBoostingRegressor::fit.
  std::expected<DartRegressorModel, MlError> fit(MatrixView x, VectorView y) const;

  friend bool operator==(const DartRegressor&, const DartRegressor&) = default;
};

}  // namespace rudivir::ml
