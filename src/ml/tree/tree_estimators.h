// The decision trees behind the common estimator interface: their parameter maps,
// boxed estimators and the two registry entries.
//   DecisionTreeRegressor  get_params {max_depth: Int or None, min_samples_split: Int}
//   DecisionTreeClassifier get_params {max_depth: Int or None}
// set_params reads those keys only (values of another kind are ignored; a
// negative Int clamps to 0) and never fails.
#pragma once

#include <memory>

#include "ml/core/estimator.h"
#include "ml/tree/cart.h"

namespace rudivir::ml {

ParamMap get_params(const DecisionTreeRegressor& config);
DecisionTreeRegressor set_params(DecisionTreeRegressor config, const ParamMap& params);
ParamMap get_params(const DecisionTreeClassifier& config);
DecisionTreeClassifier set_params(DecisionTreeClassifier config, const ParamMap& params);

std::unique_ptr<Estimator> make_estimator(DecisionTreeRegressor config);
std::unique_ptr<Estimator> make_estimator(DecisionTreeClassifier config);

// Adds "DecisionTreeRegressor" (kind 1) and "DecisionTreeClassifier" (kind 0) to
// the estimator registry; their factories apply a non-empty map with set_params.
void register_tree_estimators();

}  // namespace rudivir::ml
