// The boosting estimators behind the common estimator interface, with their
// parameter maps:
//   GradientBoostingRegressor   {learning_rate: Float, max_depth: Int, n_estimators: Int}
//                               sets learning_rate and n_estimators only
//   DartRegressor               {drop_rate, learning_rate: Float, max_depth, n_estimators: Int,
//                                skip_drop: Float}   sets all five
//   GradientBoostingClassifier  {learning_rate: Float, max_depth: Int, n_estimators: Int}
//   HistGradientBoosting*       {learning_rate: Float, max_bins: Int, max_iter: Int}
// set_params ignores other keys and values of another kind, never validates and
// never fails; a negative Int count clamps to 0 and max_bins keeps the Int's low
// eight bits (300 gives 44, 256 gives 0).
#pragma once

#include <memory>

#include "ml/boost/dart.h"
#include "ml/boost/gb_classifier.h"
#include "ml/boost/gradient_boosting.h"
#include "ml/boost/hist_gradient_boosting.h"
#include "ml/core/estimator.h"

namespace rudivir::ml {

ParamMap get_params(const GradientBoostingRegressor& config);
GradientBoostingRegressor set_params(GradientBoostingRegressor config, const ParamMap& params);
ParamMap get_params(const DartRegressor& config);
DartRegressor set_params(DartRegressor config, const ParamMap& params);
ParamMap get_params(const GradientBoostingClassifier& config);
GradientBoostingClassifier set_params(GradientBoostingClassifier config, const ParamMap& params);
ParamMap get_params(const HistGradientBoostingRegressor& config);
HistGradientBoostingRegressor set_params(HistGradientBoostingRegressor config, const ParamMap& params);
ParamMap get_params(const HistGradientBoostingClassifier& config);
HistGradientBoostingClassifier set_params(HistGradientBoostingClassifier config, const ParamMap& params);

std::unique_ptr<Estimator> make_estimator(GradientBoostingRegressor config);
std::unique_ptr<Estimator> make_estimator(DartRegressor config);
std::unique_ptr<Estimator> make_estimator(GradientBoostingClassifier config);
std::unique_ptr<Estimator> make_estimator(HistGradientBoostingRegressor config);
std::unique_ptr<Estimator> make_estimator(HistGradientBoostingClassifier config);

// Adds, in this order, "GradientBoostingClassifier", "HistGradientBoostingRegressor"
// and "HistGradientBoostingClassifier" to the registry. Each factory applies its
// map over the default configuration with set_params; each default-parameter
// function returns get_params of the default configuration.
void register_boosting_estimators();

}  // namespace rudivir::ml
