/*
 * Lets a grid search vary the random forests by converting their configurations to and from
 * parameter maps and passing fits on to the forests themselves. The overloads for classifier and
 * regressor share two templates, one that applies a map to a configuration and one that reports
 * it. The factories box a configuration together with these functions, so the search handles a
 * forest like the other estimators.
 */
#include "ml/automl/internal/adapters.h"

#include "ml/ensemble/ensemble_estimators.h"
#include "ml/tree/estimator_adapter.h"

namespace rudivir::ml::automl_internal {

namespace {
// The configuration arrives by value, so the caller's stays unchanged. A key the map lacks keeps
// its present setting: a forest at depth 10 given only n_estimators 50 ends with both.
template <typename Forest>
Forest with_forest_params(Forest config, const ParamMap& map) {
  params::read_count(map, "n_estimators", config.n_estimators);
  // A null value clears the depth limit, whereas a missing key leaves it alone.
  params::read_optional_count(map, "max_depth", config.max_depth);
  return config;
}

// The family's map and the depth the automatic search sets, so that a search
// reads back every key it sets.
template <typename Forest>
ParamMap forest_params(const Forest& config) {
  ParamMap map = get_params(config);
  map["max_depth"] = params::optional_count_value(config.max_depth);
  return map;
}
}  // namespace

// The fit options are accepted to match the adapter's interface and have no effect on a forest.
std::expected<RandomForestClassifierModel, MlError> SearchTraits::fit(const RandomForestClassifier& config,
                                                                      MatrixView x, VectorView y, const FitOptions&) {
  return config.fit(x, y);
}
std::expected<RandomForestRegressorModel, MlError> SearchTraits::fit(const RandomForestRegressor& config,
                                                                     MatrixView x, VectorView y, const FitOptions&) {
  return config.fit(x, y);
}

ParamMap SearchTraits::params(const RandomForestClassifier& config) { return forest_params(config); }
ParamMap SearchTraits::params(const RandomForestRegressor& config) { return forest_params(config); }
RandomForestClassifier SearchTraits::with_params(const RandomForestClassifier& config, const ParamMap& map) {
  return with_forest_params(config, map);
}
RandomForestRegressor SearchTraits::with_params(const RandomForestRegressor& config, const ParamMap& map) {
  return with_forest_params(config, map);
}


std::unique_ptr<Estimator> make_search_adapter(RandomForestClassifier config) {
  return std::make_unique<SearchAdapter<RandomForestClassifier>>(std::move(config));
}
std::unique_ptr<Estimator> make_search_adapter(RandomForestRegressor config) {
  return std::make_unique<SearchAdapter<RandomForestRegressor>>(std::move(config));
}

}  // namespace rudivir::ml::automl_internal
