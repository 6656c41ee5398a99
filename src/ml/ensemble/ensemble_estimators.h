// The ensembles behind the common estimator interface: parameter maps, boxed
// estimators and the registry entries.
//   forests          {n_estimators: Int, oob_score: Bool}          sets n_estimators
//   extra trees      {n_estimators: Int}                           sets n_estimators
//   bagging          {n_estimators: Int, max_samples: Float, max_features: Float}
//                                                                  sets n_estimators
//   isolation forest {n_estimators: Int, contamination: Float}     sets both
//   voting           {n_estimators: Int (the number of trees)}     sets nothing
//   stacking         {n_estimators: Int (base trees), cv: Int, passthrough: Bool}
//                                                                  sets cv, passthrough
//   AdaBoost         {n_estimators: Int, learning_rate: Float}     the classifier sets
//                                                                  both, the regressor
//                                                                  n_estimators only
// set_params ignores other keys and values of another kind (a negative Int count
// clamps to 0) and never fails. A boxed fitted model predicts with its model's
// predict (labels, values, or -1.0 / 1.0 for the isolation forest).
#pragma once

#include <memory>

#include "ml/core/estimator.h"
#include "ml/ensemble/adaboost.h"
#include "ml/ensemble/bagging.h"
#include "ml/ensemble/extra_trees.h"
#include "ml/ensemble/isolation_forest.h"
#include "ml/ensemble/random_forest.h"
#include "ml/ensemble/stacking.h"
#include "ml/ensemble/voting.h"

namespace rudivir::ml {

ParamMap get_params(const RandomForestRegressor& config);
RandomForestRegressor set_params(RandomForestRegressor config, const ParamMap& params);
ParamMap get_params(const RandomForestClassifier& config);
RandomForestClassifier set_params(RandomForestClassifier config, const ParamMap& params);
ParamMap get_params(const ExtraTreesRegressor& config);
ExtraTreesRegressor set_params(ExtraTreesRegressor config, const ParamMap& params);
ParamMap get_params(const ExtraTreesClassifier& config);
ExtraTreesClassifier set_params(ExtraTreesClassifier config, const ParamMap& params);
ParamMap get_params(const BaggingRegressor& config);
BaggingRegressor set_params(BaggingRegressor config, const ParamMap& params);
ParamMap get_params(const BaggingClassifier& config);
BaggingClassifier set_params(BaggingClassifier config, const ParamMap& params);
ParamMap get_params(const IsolationForest& config);
IsolationForest set_params(IsolationForest config, const ParamMap& params);
ParamMap get_params(const VotingRegressor& config);
VotingRegressor set_params(VotingRegressor config, const ParamMap& params);
ParamMap get_params(const VotingClassifier& config);
VotingClassifier set_params(VotingClassifier config, const ParamMap& params);
ParamMap get_params(const StackingRegressor& config);
StackingRegressor set_params(StackingRegressor config, const ParamMap& params);
ParamMap get_params(const StackingClassifier& config);
StackingClassifier set_params(StackingClassifier config, const ParamMap& params);
ParamMap get_params(const AdaBoostRegressor& config);
AdaBoostRegressor set_params(AdaBoostRegressor config, const ParamMap& params);
ParamMap get_params(const AdaBoostClassifier& config);
AdaBoostClassifier set_params(AdaBoostClassifier config, const ParamMap& params);

std::unique_ptr<Estimator> make_estimator(RandomForestRegressor config);
std::unique_ptr<Estimator> make_estimator(RandomForestClassifier config);
std::unique_ptr<Estimator> make_estimator(ExtraTreesRegressor config);
std::unique_ptr<Estimator> make_estimator(ExtraTreesClassifier config);
std::unique_ptr<Estimator> make_estimator(BaggingRegressor config);
std::unique_ptr<Estimator> make_estimator(BaggingClassifier config);
std::unique_ptr<Estimator> make_estimator(IsolationForest config);
std::unique_ptr<Estimator> make_estimator(VotingRegressor config);
std::unique_ptr<Estimator> make_estimator(VotingClassifier config);
std::unique_ptr<Estimator> make_estimator(StackingRegressor config);
std::unique_ptr<Estimator> make_estimator(StackingClassifier config);
std::unique_ptr<Estimator> make_estimator(AdaBoostRegressor config);
std::unique_ptr<Estimator> make_estimator(AdaBoostClassifier config);

// Adds the ensemble estimators to the registry, in this order: RandomForestRegressor,
// ExtraTreesRegressor, ExtraTreesClassifier, BaggingRegressor, BaggingClassifier,
// VotingRegressor, VotingClassifier, StackingClassifier, StackingRegressor,
// RandomForestClassifier, IsolationForest. Each factory builds the default
// configuration without reading its map; each default-parameter map is empty.
void register_ensemble_estimators();

}  // namespace rudivir::ml
