/*
 * Connects the decision tree configurations to the common estimator interface. A registry factory
 * starts from a default configuration, applies the map through set_params and boxes the result;
 * fitting the box runs the configuration's own fit and wraps the tree in a PackedTreeModel. The
 * entries join the registry only when register_tree_estimators is called.
 */
#include "ml/tree/tree_estimators.h"

#include "ml/core/registry.h"
#include "ml/tree/estimator_adapter.h"

namespace rudivir::ml {

ParamMap get_params(const DecisionTreeRegressor& config) {
  return {{"max_depth", params::optional_count_value(config.max_depth)},
          {"min_samples_split", params::count_value(config.min_samples_split)}};
}

// Changes its by-value copy, so the caller's configuration stays as it was; the read helpers write
// straight into the fields.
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

namespace {

// The boxed trees keep their fitted tree with its packed nodes: a fitted model
// is predicted with many times, so the packing made once at fit pays for itself.
struct TreeTraits : adapter_internal::AdlTraits {
  // The model type is derived from what config.fit returns, so one template serves both trees. The
  // fit options are not used.
  template <typename Config>
  static auto fit(const Config& config, MatrixView x, VectorView y, const FitOptions&)
      -> std::expected<PackedTreeModel<typename decltype(config.fit(x, y))::value_type>, MlError> {
    auto tree = config.fit(x, y);
    // A failed fit passes its error on before any packing is done.
    if (!tree) return std::unexpected(std::move(tree.error()));
    return PackedTreeModel(std::move(*tree));
  }
};

template <typename Config>
std::unique_ptr<Estimator> box_tree(Config config) {
  return std::make_unique<BoxedConfig<Config, TreeTraits>>(std::move(config));
}

}  // namespace

std::unique_ptr<Estimator> make_estimator(DecisionTreeRegressor config) { return box_tree(std::move(config)); }
std::unique_ptr<Estimator> make_estimator(DecisionTreeClassifier config) { return box_tree(std::move(config)); }

namespace {

// No path here returns an error, as set_params cannot fail; the expected type matches the factory
// slot of the registry entry.
template <typename Config>
std::expected<std::unique_ptr<Estimator>, MlError> tree_factory(const ParamMap& map) {
  Config config;
  if (!map.empty()) config = set_params(std::move(config), map);
  return box_tree(std::move(config));
}

ParamMap no_params() { return {}; }

// Both entries have static storage, so they remain valid for the whole run once registered.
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
