// The search adapters that the families' own boxes do not provide: the forests
// (their own parameter map, plus n_estimators and max_depth read back). Reads ignore other keys and values of another kind and
// never fail.
#pragma once

#include <memory>

#include "ml/core/config_estimator.h"
#include "ml/core/estimator.h"
#include "ml/ensemble/random_forest.h"

namespace rudivir::ml::automl_internal {

struct SearchTraits {
  static std::expected<RandomForestClassifierModel, MlError> fit(const RandomForestClassifier& config, MatrixView x,
                                                                 VectorView y, const FitOptions&);
  static std::expected<RandomForestRegressorModel, MlError> fit(const RandomForestRegressor& config, MatrixView x,
                                                                VectorView y, const FitOptions&);
  static ParamMap params(const RandomForestClassifier& config);
  static ParamMap params(const RandomForestRegressor& config);
  static RandomForestClassifier with_params(const RandomForestClassifier& config, const ParamMap& map);
  static RandomForestRegressor with_params(const RandomForestRegressor& config, const ParamMap& map);
  static EstimatorKind kind(const RandomForestClassifier&) { return EstimatorKind::Classifier; }
  static EstimatorKind kind(const RandomForestRegressor&) { return EstimatorKind::Regressor; }
};

template <typename Config>
using SearchAdapter = BoxedConfig<Config, SearchTraits>;

std::unique_ptr<Estimator> make_search_adapter(RandomForestClassifier config);
std::unique_ptr<Estimator> make_search_adapter(RandomForestRegressor config);

}  // namespace rudivir::ml::automl_internal
