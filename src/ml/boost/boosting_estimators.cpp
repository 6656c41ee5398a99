/*
 * Converts the boosting configurations to and from parameter maps, boxes them as Estimator objects
 * and describes three of them to the registry. A registry entry holds a factory, which applies a
 * map to a default configuration through the matching set_params overload and boxes the result,
 * and a function that returns the default configuration's map. The entries are private to this
 * file and are handed over when register_boosting_estimators runs.
 */
#include "ml/boost/boosting_estimators.h"

#include "ml/core/registry.h"
#include "ml/tree/estimator_adapter.h"

namespace rudivir::ml {

using params::count_value;
using params::read_count;
using params::read_float;

namespace {

// A missing key or a value that is not a std::int64_t leaves the field as it was. The mask wraps
// negative values too, so -1 becomes 255.
void read_bins(const ParamMap& map, std::uint8_t& field) {
  const auto it = map.find("max_bins");
  if (it == map.end()) return;
  if (const auto* v = std::get_if<std::int64_t>(&it->second)) field = static_cast<std::uint8_t>(*v & 0xff);
}

}  // namespace

ParamMap get_params(const GradientBoostingRegressor& c) {
  return {{"learning_rate", c.learning_rate},
          {"max_depth", count_value(c.max_depth)},
          {"n_estimators", count_value(c.n_estimators)}};
}
GradientBoostingRegressor set_params(GradientBoostingRegressor c, const ParamMap& map) {
  read_float(map, "learning_rate", c.learning_rate);
  read_count(map, "n_estimators", c.n_estimators);
  return c;
}

ParamMap get_params(const DartRegressor& c) {
  return {{"drop_rate", c.drop_rate},
          {"learning_rate", c.learning_rate},
          {"max_depth", count_value(c.max_depth)},
          {"n_estimators", count_value(c.n_estimators)},
          {"skip_drop", c.skip_drop}};
}
// The configuration comes in by value, so the caller's copy stays unchanged and whatever the map
// does not carry, such as loss, subsample or random_state, passes through to the result.
DartRegressor set_params(DartRegressor c, const ParamMap& map) {
  read_float(map, "drop_rate", c.drop_rate);
  read_float(map, "learning_rate", c.learning_rate);
  read_count(map, "max_depth", c.max_depth);
  read_count(map, "n_estimators", c.n_estimators);
  read_float(map, "skip_drop", c.skip_drop);
  return c;
}

ParamMap get_params(const GradientBoostingClassifier& c) {
  return {{"learning_rate", c.learning_rate},
          {"max_depth", count_value(c.max_depth)},
          {"n_estimators", count_value(c.n_estimators)}};
}
GradientBoostingClassifier set_params(GradientBoostingClassifier c, const ParamMap& map) {
  read_float(map, "learning_rate", c.learning_rate);
  read_count(map, "max_depth", c.max_depth);
  read_count(map, "n_estimators", c.n_estimators);
  return c;
}

namespace {

// The two histogram estimators share their map.
template <typename Config>
ParamMap hist_params(const Config& c) {
  // max_bins is widened to std::int64_t because that is the alternative read_bins looks for; this
  // lets a map from here be read back by with_hist_params.
  return {{"learning_rate", c.learning_rate},
          {"max_bins", std::int64_t{c.max_bins}},
          {"max_iter", count_value(c.max_iter)}};
}
template <typename Config>
Config with_hist_params(Config c, const ParamMap& map) {
  read_float(map, "learning_rate", c.learning_rate);
  read_bins(map, c.max_bins);
  read_count(map, "max_iter", c.max_iter);
  return c;
}

}  // namespace

ParamMap get_params(const HistGradientBoostingRegressor& c) { return hist_params(c); }
HistGradientBoostingRegressor set_params(HistGradientBoostingRegressor c, const ParamMap& map) {
  return with_hist_params(std::move(c), map);
}
ParamMap get_params(const HistGradientBoostingClassifier& c) { return hist_params(c); }
HistGradientBoostingClassifier set_params(HistGradientBoostingClassifier c, const ParamMap& map) {
  return with_hist_params(std::move(c), map);
}

std::unique_ptr<Estimator> make_estimator(GradientBoostingRegressor c) { return box_estimator(std::move(c)); }
std::unique_ptr<Estimator> make_estimator(DartRegressor c) { return box_estimator(std::move(c)); }
std::unique_ptr<Estimator> make_estimator(GradientBoostingClassifier c) { return box_estimator(std::move(c)); }
std::unique_ptr<Estimator> make_estimator(HistGradientBoostingRegressor c) { return box_estimator(std::move(c)); }
std::unique_ptr<Estimator> make_estimator(HistGradientBoostingClassifier c) { return box_estimator(std::move(c)); }

namespace {

// Config selects the set_params and box_estimator calls at compile time, so each instantiation is
// a plain function whose address fits the registry entry. No error is produced here: the boxed
// estimator becomes the expected's success value.
template <typename Config>
std::expected<std::unique_ptr<Estimator>, MlError> factory(const ParamMap& map) {
  return box_estimator(set_params(Config{}, map));
}

template <typename Config>
ParamMap default_params() {
  return get_params(Config{});
}

template <typename Config>
EstimatorRegistration entry(const char* name) {
  return {name, &factory<Config>, &default_params<Config>, Config::kKind};
}

// The array has static storage, so the references passed to register_estimator stay valid while
// the program runs. Array order is registration order.
EstimatorRegistration entries[] = {
    entry<GradientBoostingClassifier>("GradientBoostingClassifier"),
    entry<HistGradientBoostingRegressor>("HistGradientBoostingRegressor"),
    entry<HistGradientBoostingClassifier>("HistGradientBoostingClassifier"),
};

}  // namespace

void register_boosting_estimators() {
  for (EstimatorRegistration& e : entries) register_estimator(e);
}

}  // namespace rudivir::ml
