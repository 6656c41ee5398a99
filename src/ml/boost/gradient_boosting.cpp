/*
 * Fits a regression target by summing shrunken trees on top of its mean. Each stage derives
 * pseudo-residuals from the running prediction, fits a tree to them and moves the prediction,
 * which the next stage then reads. The loss shapes only these residuals; the trees' outputs are
 * added the same way for all losses. Predicting starts from the stored mean and adds the same
 * trees at the same rate. The small helpers for the constraint length and the mean also serve the
 * histogram booster.
 */
#include "ml/boost/gradient_boosting.h"

#include <cmath>
#include <string>

#include "ml/boost/internal/flat_forest.h"
#include "ml/boost/internal/stages.h"
#include "ml/core/checks.h"
#include "ml/core/random.h"

namespace rudivir::ml {

using boost_internal::check_features;
using boost_internal::check_finite_param;

namespace boost_internal {

std::expected<void, MlError> check_constraint_length(const std::optional<std::vector<std::uint8_t>>& constraints,
                                                     std::size_t n_features) {
  // An unset list passes, but a set and empty one passes only when there are no features.
  if (!constraints || constraints->size() == n_features) return {};
  return std::unexpected(MlError::invalid_parameter(
      "monotone_constraints",
      "length " + std::to_string(constraints->size()) + " does not match n_features " + std::to_string(n_features)));
}

// An empty y divides 0 by 0 and gives NaN.
double mean_of(VectorView y) {
  double sum = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) sum += y[i];
  return sum / static_cast<double>(y.size);
}

}  // namespace boost_internal

// The size of `out` sets the number of rows, so y and f must be at least as long.
void pseudo_residuals(const RegressionLoss& loss, VectorView y, std::span<const double> f, std::span<double> out) {
  if (std::holds_alternative<SquaredError>(loss)) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = y[i] - f[i];
  } else if (std::holds_alternative<AbsoluteError>(loss)) {
    // Equal values give 0, and so does a NaN on either side, since both comparisons are then
    // false.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = y[i] > f[i] ? 1.0 : (y[i] < f[i] ? -1.0 : 0.0);
  } else {
    // Reached for HuberLoss, the one alternative left; a further one in the variant would land
    // here and make std::get throw.
    const double delta = std::get<HuberLoss>(loss).delta;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double d = y[i] - f[i];
      if (std::fabs(d) <= delta) {
        out[i] = d;
      } else if (std::isnan(d)) {
        out[i] = d;
      } else {
        out[i] = d > 0 ? delta : -delta;
      }
    }
  }
}

std::expected<GradientBoostingRegressorModel, MlError> GradientBoostingRegressor::fit(MatrixView x,
                                                                                       VectorView y) const {
  if (auto ok = check_continuous_target(x, y); !ok) return std::unexpected(ok.error());
  if (auto ok = check_finite_param("learning_rate", learning_rate); !ok) return std::unexpected(ok.error());
  if (auto ok = boost_internal::check_constraint_length(monotone_constraints, x.cols); !ok)
    return std::unexpected(ok.error());

  const std::size_t n = x.rows;
  GradientBoostingRegressorModel model;
  model.learning_rate = learning_rate;
  model.base_score = boost_internal::mean_of(y);
  model.n_features = x.cols;
  // The same start as in predict; with no stages the model returns this mean for each row.
  std::vector<double> f(n, model.base_score);
  std::vector<double> residuals(n);
  ChaChaRng rng = seeded_rng(random_state);
  const std::size_t m = boost_internal::stage_row_count(subsample, n);
  boost_internal::StageTrees stage_trees({max_depth, min_samples_split, 1}, x, subsample, m);

  // The tree list grows as stages finish; the count is never reserved up front.
  for (std::uint64_t stage = 0; stage < n_estimators; ++stage) {
    pseudo_residuals(loss, y, f, residuals);
    auto tree = stage_trees.fit(residuals, rng);
    if (!tree) return std::unexpected(std::move(tree.error()));
    auto predicted = tree->predict(x);
    if (!predicted) return std::unexpected(std::move(predicted.error()));
    // All n rows move, whichever rows the tree was grown on, because the next residuals cover all
    // of them. At rate 0.1 a tree output of 5 moves the prediction by 0.5.
    for (std::size_t i = 0; i < n; ++i) f[i] += learning_rate * (*predicted)[i];
    model.trees.push_back(std::move(*tree));
  }
  if (auto ok = boost_internal::check_finite_scores(f, n_estimators, boost_internal::kRegressorRemedy); !ok)
    return std::unexpected(ok.error());
  // Built after the last tree is stored: predict prefers this layout, so later changes to `trees`
  // would not show in it.
  model.flat = std::make_shared<const boost_internal::FlatForest>(boost_internal::FlatForest::of(model.trees));
  return model;
}

std::expected<std::vector<double>, MlError> GradientBoostingRegressorModel::predict(MatrixView x) const {
  if (auto ok = check_features(n_features, x); !ok) return std::unexpected(ok.error());
  std::vector<double> f(x.rows, base_score);
  const boost_internal::FlatForest own = flat ? boost_internal::FlatForest{} : boost_internal::FlatForest::of(trees);
  (flat ? *flat : own).accumulate(x, [&](std::size_t) { return learning_rate; }, f.data(), 1);
  return f;
}

}  // namespace rudivir::ml
