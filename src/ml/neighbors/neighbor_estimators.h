// The neighbour estimators behind the common estimator interface: their parameter
// maps, boxed estimators and registry entries.
//
// get_params reports "n_neighbors" (Int), "radius" (Float) or "shrink_threshold"
// (Float, None while unset); nothing else is reachable through a map. set_params
// reads back only that key, by exact name and with that kind (None also clears the
// threshold); other kinds and other keys are ignored. A negative Int for
// n_neighbors is refused, "must be >= 0"; no other range is judged here: fit does.
#pragma once

#include <expected>
#include <memory>

#include "ml/core/error.h"
#include "ml/core/estimator.h"
#include "ml/core/param_value.h"
#include "ml/neighbors/nearest_centroid.h"
#include "ml/neighbors/neighbors.h"

namespace rudivir::ml {

ParamMap get_params(const KNeighborsClassifier& config);
ParamMap get_params(const KNeighborsRegressor& config);
ParamMap get_params(const RadiusNeighborsClassifier& config);
ParamMap get_params(const RadiusNeighborsRegressor& config);
ParamMap get_params(const NearestCentroid& config);

std::expected<KNeighborsClassifier, MlError> set_params(KNeighborsClassifier config, const ParamMap& params);
std::expected<KNeighborsRegressor, MlError> set_params(KNeighborsRegressor config, const ParamMap& params);
RadiusNeighborsClassifier set_params(RadiusNeighborsClassifier config, const ParamMap& params);
RadiusNeighborsRegressor set_params(RadiusNeighborsRegressor config, const ParamMap& params);
NearestCentroid set_params(NearestCentroid config, const ParamMap& params);

// Kind 0 for the classifiers and NearestCentroid, 1 for the regressors. dyn_fit
// runs the estimator's own fit; the fitted model predicts with it.
std::unique_ptr<Estimator> make_estimator(KNeighborsClassifier config);
std::unique_ptr<Estimator> make_estimator(KNeighborsRegressor config);
std::unique_ptr<Estimator> make_estimator(RadiusNeighborsClassifier config);
std::unique_ptr<Estimator> make_estimator(RadiusNeighborsRegressor config);
std::unique_ptr<Estimator> make_estimator(NearestCentroid config);

// Adds "KNeighborsClassifier", "RadiusNeighborsClassifier",
// "RadiusNeighborsRegressor", "NearestCentroid" and "KNeighborsRegressor", in that
// order. Each factory starts from the default configuration and applies a
// non-empty map with set_params; every default map is empty.
void register_neighbors_estimators();

}  // namespace rudivir::ml
