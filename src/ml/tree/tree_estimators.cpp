#include "ml/tree/tree_estimators.h"

#include "ml/core/registry.h"
#include "ml/tree/estimator_adapter.h"

namespace rudivir::ml {

ParamMap get_params(const DecisionTreeRegressor& config) {
  return {{"max_depth", params::optional_count_value(config.max_depth)},
          {"min_samples_split", params::count_value(config.min_samples_split)}};
}

DecisionTreeRegressor set_params(DecisionTreeRegressor config, const ParamMap& map) {
  params::read_optional_count(map, "max_depth", config.max_depth);
  params::read_count(map, "min_samples_split", config.min_samples_split);
  return config;
}

ParamMap get_params(const DecisionTreeClassifier& config) {
  return {{"max_depth", params::optional_count_value(config.max_depth)}};
}

DecisionTreeClassifier set_params(DecisionTreeClassifier config, const ParamMap& map) {
  params::read_optional_count(map, "max_depth", config.max_depth);
  return config;
}

std::unique_ptr<Estimator> make_estimator(DecisionTreeRegressor config) { return box_estimator(std::move(config)); }
std::unique_ptr<Estimator> make_estimator(DecisionTreeClassifier config) { return box_estimator(std::move(config)); }

namespace {

template <typename Config>
std::expected<std::unique_ptr<Estimator>, MlError> tree_factory(const ParamMap& map) {
  Config config;
  if (!map.empty()) config = set_params(std::move(config), map);
  return box_estimator(std::move(config));
}

ParamMap no_params() { return {}; }

EstimatorRegistration regressor_entry{"DecisionTreeRegressor", &tree_factory<DecisionTreeRegressor>, &no_params,
                                      EstimatorKind::Regressor};
EstimatorRegistration classifier_entry{"DecisionTreeClassifier", &tree_factory<DecisionTreeClassifier>, &no_params,
                                       EstimatorKind::Classifier};

}  // namespace

void register_tree_estimators() {
  register_estimator(regressor_entry);
  register_estimator(classifier_entry);
}

}  // namespace rudivir::ml
