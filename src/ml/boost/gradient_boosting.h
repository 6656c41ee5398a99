// Gradient boosting of CART regression trees: each stage fits a shallow tree to
// the pseudo-residuals of the running prediction and adds its output times the
// learning rate. The running prediction starts at the mean target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/estimator.h"
#include "ml/core/matrix.h"
#include "ml/tree/cart.h"

namespace rudivir::ml {

struct SquaredError {
  friend bool operator==(SquaredError, SquaredError) = default;
};
struct AbsoluteError {
  friend bool operator==(AbsoluteError, AbsoluteError) = default;
};
struct HuberLoss {
  double delta = 1.0;
  friend bool operator==(HuberLoss, HuberLoss) = default;
};
using RegressionLoss = std::variant<SquaredError, AbsoluteError, HuberLoss>;

// The pseudo-residuals of y against the running prediction f.
void pseudo_residuals(const RegressionLoss& loss, VectorView y, std::span<const double> f, std::span<double> out);

namespace boost_internal {
class FlatForest;
}  // namespace boost_internal

struct GradientBoostingRegressorModel {
  std::vector<FittedDecisionTreeRegressor> trees;
  double learning_rate = 0.1;
  double base_score = 0.0;
  std::size_t n_features = 0;
  // The trees laid out for predict, made by fit from `trees` (a model without it
  // lays them out on every predict).
  std::shared_ptr<const boost_internal::FlatForest> flat;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  // The fitted values; the layout derived from them is left out.
  friend bool operator==(const GradientBoostingRegressorModel& a, const GradientBoostingRegressorModel& b) {
    return a.trees == b.trees && a.learning_rate == b.learning_rate && a.base_score == b.base_score &&
           a.n_features == b.n_features;
  }
};

struct GradientBoostingRegressor {
  static constexpr EstimatorKind kKind = EstimatorKind::Regressor;

  std::optional<std::uint64_t> random_state;
  RegressionLoss loss = SquaredError{};
  // Only its length is checked.
  std::optional<std::vector<std::uint8_t>> monotone_constraints;
  std::uint64_t n_estimators = 100;
  double learning_rate = 0.1;
  std::uint64_t max_depth = 3;
  std::uint64_t min_samples_split = 2;
  double subsample = 1.0;

  // Errors: check_consistent_length; a NaN or infinite learning_rate; a
  // monotone_constraints list of another length than X's width; tree errors.
  std::expected<GradientBoostingRegressorModel, MlError> fit(MatrixView x, VectorView y) const;

  friend bool operator==(const GradientBoostingRegressor&, const GradientBoostingRegressor&) = default;
};

namespace boost_internal {
// "length {} does not match n_features {}" under `monotone_constraints`.
std::expected<void, MlError> check_constraint_length(const std::optional<std::vector<std::uint8_t>>& constraints,
                                                     std::size_t n_features);
double mean_of(VectorView y);
}  // namespace boost_internal

}  // namespace rudivir::ml
