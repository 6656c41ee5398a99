/*
 * Turns the neighbour configurations into parameter maps and back, and puts them behind the
 * Estimator interface. A map comes in through a factory or through a box's set_params; with_params
 * then calls the free set_params overload for that configuration type and boxes the result in a
 * new NeighborEstimator. Fitting a box runs the configuration's own fit and wraps the resulting
 * model in a ModelPredictor. The registration entries tie a name, a factory and a kind together,
 * and register_neighbors_estimators passes them to the registry.
 */
#include "ml/neighbors/neighbor_estimators.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "ml/core/config_estimator.h"
#include "ml/core/registry.h"

namespace rudivir::ml {

namespace {

// Maps carry counts as signed 64-bit integers, so a larger count is capped: 2^63 is reported as
// 2^63 - 1, where a plain cast would make it negative.
ParamValue count_value(std::uint64_t count) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(count, static_cast<std::uint64_t>(INT64_MAX)));
}

// The field is written only after the sign test, so a refused map leaves it as it was. Without
// that test the cast would turn -1 into 2^64 - 1 neighbours. Zero passes.
std::expected<void, MlError> read_n_neighbors(const ParamMap& map, std::uint64_t& field) {
  const auto it = map.find("n_neighbors");
  if (it == map.end()) return {};
  if (const auto* v = std::get_if<std::int64_t>(&it->second)) {
    if (*v < 0) return std::unexpected(MlError::invalid_parameter("n_neighbors", "must be >= 0"));
    field = static_cast<std::uint64_t>(*v);
  }
  return {};
}

// An integer is not converted: a map holding the Int 2 leaves the radius unchanged, while 2.0 sets
// it. Negative and NaN values are stored as they come, and check_radius refuses them when the
// estimator is fitted.
void read_radius(const ParamMap& map, double& field) {
  const auto it = map.find("radius");
  if (it == map.end()) return;
  if (const auto* v = std::get_if<double>(&it->second)) field = *v;
}

}  // namespace

ParamMap get_params(const KNeighborsClassifier& c) { return {{"n_neighbors", count_value(c.n_neighbors)}}; }
ParamMap get_params(const KNeighborsRegressor& c) { return {{"n_neighbors", count_value(c.n_neighbors)}}; }
ParamMap get_params(const RadiusNeighborsClassifier& c) { return {{"radius", c.radius}}; }
ParamMap get_params(const RadiusNeighborsRegressor& c) { return {{"radius", c.radius}}; }
// The unset threshold is written as an explicit null, not left out, because set_params keeps the
// old threshold when the key is absent. A map taken from an unset configuration therefore clears
// the threshold wherever it is applied.
ParamMap get_params(const NearestCentroid& c) {
  if (!c.shrink_threshold) return {{"shrink_threshold", ParamNull{}}};
  return {{"shrink_threshold", *c.shrink_threshold}};
}

// The configuration is taken by value, so a refused map leaves the caller's own object unchanged.
std::expected<KNeighborsClassifier, MlError> set_params(KNeighborsClassifier c, const ParamMap& map) {
  if (auto ok = read_n_neighbors(map, c.n_neighbors); !ok) return std::unexpected(std::move(ok.error()));
  return c;
}
std::expected<KNeighborsRegressor, MlError> set_params(KNeighborsRegressor c, const ParamMap& map) {
  if (auto ok = read_n_neighbors(map, c.n_neighbors); !ok) return std::unexpected(std::move(ok.error()));
  return c;
}
RadiusNeighborsClassifier set_params(RadiusNeighborsClassifier c, const ParamMap& map) {
  read_radius(map, c.radius);
  return c;
}
RadiusNeighborsRegressor set_params(RadiusNeighborsRegressor c, const ParamMap& map) {
  read_radius(map, c.radius);
  return c;
}
// A threshold of 0.0 counts as set, so fit still runs its shrinking step with it; a null is needed
// to switch that step off.
NearestCentroid set_params(NearestCentroid c, const ParamMap& map) {
  const auto it = map.find("shrink_threshold");
  if (it == map.end()) return c;
  if (const auto* v = std::get_if<double>(&it->second)) {
    c.shrink_threshold = *v;
  } else if (std::holds_alternative<ParamNull>(it->second)) {
    c.shrink_threshold.reset();
  }
  return c;
}

namespace {

// Classifier is the fallback: a new regressor configuration has to be listed here, or its box
// reports the wrong kind.
template <typename Config>
constexpr EstimatorKind kind_of() {
  if constexpr (std::is_same_v<Config, KNeighborsRegressor> || std::is_same_v<Config, RadiusNeighborsRegressor>) {
    return EstimatorKind::Regressor;
  } else {
    return EstimatorKind::Classifier;
  }
}

// One configuration behind the Estimator interface; set_params may refuse a map,
// so this box does not use the shared one whose set_params never fails.
template <typename Config>
class NeighborEstimator final : public Estimator {
 public:
  explicit NeighborEstimator(Config config) : config_(std::move(config)) {}

  // The fit options are ignored. The model type is deduced from what the configuration's fit
  // returns, so this one body serves all five estimators.
  std::expected<std::unique_ptr<Predictor>, MlError> fit(MatrixView x, VectorView y,
                                                         const FitOptions&) const override {
    auto model = config_.fit(x, y);
    if (!model) return std::unexpected(std::move(model.error()));
    using Model = std::remove_cvref_t<decltype(*model)>;
    return std::make_unique<ModelPredictor<Model>>(std::move(*model));
  }
  // The ml:: prefix is needed here and in with_params, because inside the class the bare name
  // finds the member and hides the free functions.
  ParamMap get_params() const override { return ml::get_params(config_); }
  std::expected<std::unique_ptr<Estimator>, MlError> set_params(const ParamMap& params) const override {
    return with_params(config_, params);
  }
  std::unique_ptr<Estimator> clone_box() const override { return std::make_unique<NeighborEstimator>(config_); }
  EstimatorKind kind() const override { return kind_of<Config>(); }

  // Some set_params overloads return a plain configuration and others an expected one. The
  // discarded branch is not instantiated, so `!next` never has to compile for a plain
  // configuration. Being static, the function also serves factory, which has no box yet.
  static std::expected<std::unique_ptr<Estimator>, MlError> with_params(const Config& base, const ParamMap& params) {
    auto next = ml::set_params(base, params);
    if constexpr (std::is_same_v<decltype(next), Config>) {
      return std::make_unique<NeighborEstimator>(std::move(next));
    } else {
      if (!next) return std::unexpected(std::move(next.error()));
      return std::make_unique<NeighborEstimator>(std::move(*next));
    }
  }

 private:
  Config config_;
};

template <typename Config>
std::expected<std::unique_ptr<Estimator>, MlError> factory(const ParamMap& params) {
  // A shortcut with the same outcome as with_params, since an empty map changes no field.
  if (params.empty()) return std::make_unique<NeighborEstimator<Config>>(Config{});
  return NeighborEstimator<Config>::with_params(Config{}, params);
}

ParamMap no_params() { return {}; }

// The kind is spelled out in each entry separately from kind_of, so the two have to be changed
// together.
EstimatorRegistration k_classifier_entry{"KNeighborsClassifier", &factory<KNeighborsClassifier>, &no_params,
                                         EstimatorKind::Classifier};
EstimatorRegistration radius_classifier_entry{"RadiusNeighborsClassifier", &factory<RadiusNeighborsClassifier>,
                                              &no_params, EstimatorKind::Classifier};
EstimatorRegistration radius_regressor_entry{"RadiusNeighborsRegressor", &factory<RadiusNeighborsRegressor>,
                                             &no_params, EstimatorKind::Regressor};
EstimatorRegistration centroid_entry{"NearestCentroid", &factory<NearestCentroid>, &no_params,
                                     EstimatorKind::Classifier};
EstimatorRegistration k_regressor_entry{"KNeighborsRegressor", &factory<KNeighborsRegressor>, &no_params,
                                        EstimatorKind::Regressor};

}  // namespace

// The make_estimator overloads box the configuration as given; bad values surface when the box is
// fitted.
std::unique_ptr<Estimator> make_estimator(KNeighborsClassifier c) {
  return std::make_unique<NeighborEstimator<KNeighborsClassifier>>(std::move(c));
}
std::unique_ptr<Estimator> make_estimator(KNeighborsRegressor c) {
  return std::make_unique<NeighborEstimator<KNeighborsRegressor>>(std::move(c));
}
std::unique_ptr<Estimator> make_estimator(RadiusNeighborsClassifier c) {
  return std::make_unique<NeighborEstimator<RadiusNeighborsClassifier>>(std::move(c));
}
std::unique_ptr<Estimator> make_estimator(RadiusNeighborsRegressor c) {
  return std::make_unique<NeighborEstimator<RadiusNeighborsRegressor>>(std::move(c));
}
std::unique_ptr<Estimator> make_estimator(NearestCentroid c) {
  return std::make_unique<NeighborEstimator<NearestCentroid>>(std::move(c));
}

void register_neighbors_estimators() {
  register_estimator(k_classifier_entry);
  register_estimator(radius_classifier_entry);
  register_estimator(radius_regressor_entry);
  register_estimator(centroid_entry);
  register_estimator(k_regressor_entry);
}

}  // namespace rudivir::ml
