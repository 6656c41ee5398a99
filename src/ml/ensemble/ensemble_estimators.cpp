/*
 * Connects the ensemble configs to the generic estimator interface: their parameters go out to a
 * map and come back from one, a config can be boxed as an Estimator, and a table offers a
 * default-built estimator under each name. set_params works on its own copy and returns it, so the
 * caller must use the result. Several configs report more keys than they take back, so a round
 * trip through the map does not restore every field. The table takes effect only once
 * register_ensemble_estimators is called.
 */
#include "ml/ensemble/ensemble_estimators.h"

#include "ml/core/registry.h"
#include "ml/tree/estimator_adapter.h"

namespace rudivir::ml {

using params::count_value;
using params::read_bool;
using params::read_count;
using params::read_float;

ParamMap get_params(const RandomForestRegressor& c) {
  return {{"n_estimators", count_value(c.n_estimators)}, {"oob_score", c.oob_score}};
}
// Takes the tree count alone; oob_score is reported above but keeps the value it has in c.
RandomForestRegressor set_params(RandomForestRegressor c, const ParamMap& map) {
  read_count(map, "n_estimators", c.n_estimators);
  return c;
}
ParamMap get_params(const RandomForestClassifier& c) {
  return {{"n_estimators", count_value(c.n_estimators)}, {"oob_score", c.oob_score}};
}
RandomForestClassifier set_params(RandomForestClassifier c, const ParamMap& map) {
  read_count(map, "n_estimators", c.n_estimators);
  return c;
}

// Here the same single key is reported and taken back.
ParamMap get_params(const ExtraTreesRegressor& c) { return {{"n_estimators", count_value(c.n_estimators)}}; }
ExtraTreesRegressor set_params(ExtraTreesRegressor c, const ParamMap& map) {
  read_count(map, "n_estimators", c.n_estimators);
  return c;
}
ParamMap get_params(const ExtraTreesClassifier& c) { return {{"n_estimators", count_value(c.n_estimators)}}; }
ExtraTreesClassifier set_params(ExtraTreesClassifier c, const ParamMap& map) {
  read_count(map, "n_estimators", c.n_estimators);
  return c;
}

// The two shares are reported as configured, not as the row and column counts that fit derives
// from them. max_depth, random_state and bootstrap do not appear in the map.
ParamMap get_params(const BaggingRegressor& c) {
  return {{"n_estimators", count_value(c.n_estimators)},
          {"max_samples", c.max_samples},
          {"max_features", c.max_features}};
}
// max_samples and max_features in the map have no effect; c keeps its own values.
BaggingRegressor set_params(BaggingRegressor c, const ParamMap& map) {
  read_count(map, "n_estimators", c.n_estimators);
  return c;
}
ParamMap get_params(const BaggingClassifier& c) {
  return {{"n_estimators", count_value(c.n_estimators)},
          {"max_samples", c.max_samples},
          {"max_features", c.max_features}};
}
BaggingClassifier set_params(BaggingClassifier c, const ParamMap& map) {
  read_count(map, "n_estimators", c.n_estimators);
  return c;
}

ParamMap get_params(const IsolationForest& c) {
  return {{"n_estimators", count_value(c.n_estimators)}, {"contamination", c.contamination}};
}
// Both reported keys are taken back, so a changed contamination carries over as well as the tree
// count.
IsolationForest set_params(IsolationForest c, const ParamMap& map) {
  read_count(map, "n_estimators", c.n_estimators);
  read_float(map, "contamination", c.contamination);
  return c;
}

// The count is the length of the member list and not a field of its own: a config with three
// members reports 3.
ParamMap get_params(const VotingRegressor& c) { return {{"n_estimators", count_value(c.estimators.size())}}; }
// The map is ignored, since the reported count follows from the members and cannot be written by
// itself.
VotingRegressor set_params(VotingRegressor c, const ParamMap&) { return c; }
ParamMap get_params(const VotingClassifier& c) { return {{"n_estimators", count_value(c.estimators.size())}}; }
VotingClassifier set_params(VotingClassifier c, const ParamMap&) { return c; }

ParamMap get_params(const StackingRegressor& c) {
  return {{"n_estimators", count_value(c.estimators.size())}, {"cv", count_value(c.cv)}, {"passthrough", c.passthrough}};
}
// cv and passthrough are real fields and are taken back; an n_estimators entry is ignored, because
// the member list decides that number.
StackingRegressor set_params(StackingRegressor c, const ParamMap& map) {
  read_count(map, "cv", c.cv);
  read_bool(map, "passthrough", c.passthrough);
  return c;
}
ParamMap get_params(const StackingClassifier& c) {
  return {{"n_estimators", count_value(c.estimators.size())}, {"cv", count_value(c.cv)}, {"passthrough", c.passthrough}};
}
StackingClassifier set_params(StackingClassifier c, const ParamMap& map) {
  read_count(map, "cv", c.cv);
  read_bool(map, "passthrough", c.passthrough);
  return c;
}

ParamMap get_params(const AdaBoostRegressor& c) {
  return {{"n_estimators", count_value(c.n_estimators)}, {"learning_rate", c.learning_rate}};
}
// The regressor reports learning_rate but does not take it from a map.
AdaBoostRegressor set_params(AdaBoostRegressor c, const ParamMap& map) {
  read_count(map, "n_estimators", c.n_estimators);
  return c;
}
ParamMap get_params(const AdaBoostClassifier& c) {
  return {{"n_estimators", count_value(c.n_estimators)}, {"learning_rate", c.learning_rate}};
}
// Unlike the regressor, this one takes learning_rate from the map. A NaN or infinite rate is
// refused later, by fit.
AdaBoostClassifier set_params(AdaBoostClassifier c, const ParamMap& map) {
  read_count(map, "n_estimators", c.n_estimators);
  read_float(map, "learning_rate", c.learning_rate);
  return c;
}

// Each overload takes its config by value and moves it into the box, so a caller that passes a
// named config keeps its own copy.
std::unique_ptr<Estimator> make_estimator(RandomForestRegressor c) { return box_estimator(std::move(c)); }
std::unique_ptr<Estimator> make_estimator(RandomForestClassifier c) { return box_estimator(std::move(c)); }
std::unique_ptr<Estimator> make_estimator(ExtraTreesRegressor c) { return box_estimator(std::move(c)); }
std::unique_ptr<Estimator> make_estimator(ExtraTreesClassifier c) { return box_estimator(std::move(c)); }
std::unique_ptr<Estimator> make_estimator(BaggingRegressor c) { return box_estimator(std::move(c)); }
std::unique_ptr<Estimator> make_estimator(BaggingClassifier c) { return box_estimator(std::move(c)); }
std::unique_ptr<Estimator> make_estimator(IsolationForest c) { return box_estimator(std::move(c)); }
std::unique_ptr<Estimator> make_estimator(VotingRegressor c) { return box_estimator(std::move(c)); }
std::unique_ptr<Estimator> make_estimator(VotingClassifier c) { return box_estimator(std::move(c)); }
std::unique_ptr<Estimator> make_estimator(StackingRegressor c) { return box_estimator(std::move(c)); }
std::unique_ptr<Estimator> make_estimator(StackingClassifier c) { return box_estimator(std::move(c)); }
std::unique_ptr<Estimator> make_estimator(AdaBoostRegressor c) { return box_estimator(std::move(c)); }
std::unique_ptr<Estimator> make_estimator(AdaBoostClassifier c) { return box_estimator(std::move(c)); }

namespace {

// The map is not read: the estimator starts from the config's default member values, for example
// 50 trees of depth 3 for AdaBoostRegressor. Parameters have to be applied afterwards.
template <typename Config>
std::expected<std::unique_ptr<Estimator>, MlError> default_factory(const ParamMap&) {
  return box_estimator(Config{});
}

// Registered entries therefore list no parameters, even where get_params on a built config would
// report some.
ParamMap no_params() { return {}; }

// Config must offer a static kKind and be default-constructible. The name is passed as a bare
// pointer; the table below uses string literals, which live as long as the program.
template <typename Config>
EstimatorRegistration entry(const char* name) {
  return {name, &default_factory<Config>, &no_params, Config::kKind};
}

// Static storage keeps the entries in place after registration. A new ensemble config needs a row
// here in addition to its get_params, set_params and make_estimator overloads; the name in the row
// is written by hand, so it must be kept in step with the type.
EstimatorRegistration entries[] = {
    entry<RandomForestRegressor>("RandomForestRegressor"),
    entry<ExtraTreesRegressor>("ExtraTreesRegressor"),
    entry<ExtraTreesClassifier>("ExtraTreesClassifier"),
    entry<AdaBoostRegressor>("AdaBoostRegressor"),
    entry<AdaBoostClassifier>("AdaBoostClassifier"),
    entry<BaggingRegressor>("BaggingRegressor"),
    entry<BaggingClassifier>("BaggingClassifier"),
    entry<VotingRegressor>("VotingRegressor"),
    entry<VotingClassifier>("VotingClassifier"),
    entry<StackingClassifier>("StackingClassifier"),
    entry<StackingRegressor>("StackingRegressor"),
    entry<RandomForestClassifier>("RandomForestClassifier"),
    entry<IsolationForest>("IsolationForest"),
};

}  // namespace

// Entries are handed over in table order, as the table's own objects and not as copies.
void register_ensemble_estimators() {
  for (EstimatorRegistration& e : entries) register_estimator(e);
}

}  // namespace rudivir::ml
