/*
 * Turns clustering configurations into parameter maps and back, and wraps six of them as boxed
 * estimators. A wrapped configuration is a Clusterer: its fit runs the configuration's own fit
 * and, for three of them, converts the result into a model whose predict yields doubles.
 * get_params and set_params on the wrapper forward to the overloads for the bare configuration, so
 * both sides must spell each key the same way. The registration entries pair a name with a
 * factory, and register_cluster_estimators hands them to the registry.
 */
#include "ml/cluster/cluster_estimators.h"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ml/core/registry.h"
#include "ml/tree/estimator_adapter.h"

namespace rudivir::ml {

ParamMap get_params(const KMeans& c) {
  return {{"max_iter", params::count_value(c.max_iter)}, {"n_clusters", params::count_value(c.n_clusters)}};
}
ParamMap get_params(const DBSCAN& c) { return {{"eps", c.eps}, {"min_samples", params::count_value(c.min_samples)}}; }
// min_samples is optional here, unlike in DBSCAN: when it is absent, fit uses min_cluster_size. It
// therefore takes the optional conversion and not count_value.
ParamMap get_params(const HDBSCAN& c) {
  return {{"cluster_selection_epsilon", c.cluster_selection_epsilon},
          {"min_cluster_size", params::count_value(c.min_cluster_size)},
          {"min_samples", params::optional_count_value(c.min_samples)}};
}
ParamMap get_params(const AgglomerativeClustering& c) { return {{"n_clusters", params::count_value(c.n_clusters)}}; }
ParamMap get_params(const MiniBatchKMeans& c) {
  return {{"batch_size", params::count_value(c.batch_size)},
          {"max_iter", params::count_value(c.max_iter)},
          {"n_clusters", params::count_value(c.n_clusters)}};
}
ParamMap get_params(const OPTICS& c) {
  return {{"max_eps", c.max_eps}, {"min_samples", params::count_value(c.min_samples)}, {"xi", c.xi}};
}
ParamMap get_params(const Birch& c) {
  return {{"branching_factor", params::count_value(c.branching_factor)},
          {"n_clusters", params::optional_count_value(c.n_clusters)},
          {"threshold", c.threshold}};
}
namespace {
// An absent value becomes ParamNull and the key stays in the map, so read_optional_float can turn
// it back into an empty optional.
ParamValue optional_float_value(const std::optional<double>& v) {
  if (!v) return ParamNull{};
  return *v;
}
// A Float sets the field, None clears it; other kinds leave it.
void read_optional_float(const ParamMap& map, const char* key, std::optional<double>& field) {
  const auto it = map.find(key);
  // A missing key keeps the current value, whereas a key holding ParamNull empties the field.
  if (it == map.end()) return;
  // get_if matches the exact alternative and converts nothing: 2.0 sets the bandwidth, an integer
  // 2 is ignored.
  if (const auto* v = std::get_if<double>(&it->second)) {
    field = *v;
  } else if (std::holds_alternative<ParamNull>(it->second)) {
    field.reset();
  }
}
}  // namespace
ParamMap get_params(const MeanShift& c) {
  return {{"bandwidth", optional_float_value(c.bandwidth)}, {"max_iter", params::count_value(c.max_iter)}};
}
ParamMap get_params(const AffinityPropagation& c) {
  return {{"convergence_iter", params::count_value(c.convergence_iter)},
          {"damping", c.damping},
          {"max_iter", params::count_value(c.max_iter)},
          {"preference", optional_float_value(c.preference)}};
}
ParamMap get_params(const SpectralClustering& c) {
  return {{"gamma", c.gamma},
          {"n_clusters", params::count_value(c.n_clusters)},
          {"n_neighbors", params::count_value(c.n_neighbors)}};
}

// The configuration is taken by value, edited and returned, so the caller's object keeps its
// settings unless it assigns the result. There is no error return, so an out-of-range value is not
// reported at this point.
MiniBatchKMeans set_params(MiniBatchKMeans c, const ParamMap& map) {
  params::read_count(map, "batch_size", c.batch_size);
  params::read_count(map, "max_iter", c.max_iter);
  params::read_count(map, "n_clusters", c.n_clusters);
  return c;
}
OPTICS set_params(OPTICS c, const ParamMap& map) {
  params::read_float(map, "max_eps", c.max_eps);
  params::read_count(map, "min_samples", c.min_samples);
  params::read_float(map, "xi", c.xi);
  return c;
}
Birch set_params(Birch c, const ParamMap& map) {
  params::read_count(map, "branching_factor", c.branching_factor);
  params::read_optional_count(map, "n_clusters", c.n_clusters);
  params::read_float(map, "threshold", c.threshold);
  return c;
}
MeanShift set_params(MeanShift c, const ParamMap& map) {
  read_optional_float(map, "bandwidth", c.bandwidth);
  params::read_count(map, "max_iter", c.max_iter);
  return c;
}
AffinityPropagation set_params(AffinityPropagation c, const ParamMap& map) {
  params::read_count(map, "convergence_iter", c.convergence_iter);
  params::read_float(map, "damping", c.damping);
  params::read_count(map, "max_iter", c.max_iter);
  // Needs the optional reader, because a map made from an unset preference holds ParamNull, which
  // must clear a value already present in c.
  read_optional_float(map, "preference", c.preference);
  return c;
}
SpectralClustering set_params(SpectralClustering c, const ParamMap& map) {
  params::read_float(map, "gamma", c.gamma);
  params::read_count(map, "n_clusters", c.n_clusters);
  params::read_count(map, "n_neighbors", c.n_neighbors);
  return c;
}

namespace {

// Converts integer labels one by one, so {0, 2, -1} becomes {0.0, 2.0, -1.0}. A double holds
// integers exactly up to 2^53.
template <typename Labels>
std::vector<double> as_floats(const Labels& labels) {
  return std::vector<double>(labels.begin(), labels.end());
}

// The fitted models as the adapters hand them out.
struct CentreLabels {
  // Kept whole because predict needs it for new rows; only the labels it returns are converted,
  // and its error is passed on.
  FittedKMeans model;
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const {
    auto labels = model.predict(x);
    if (!labels) return std::unexpected(std::move(labels.error()));
    return as_floats(*labels);
  }
};
// Keeps the converted labels alone, not the fitted object they came from.
struct TrainingLabels {
  std::vector<double> labels;
  // Returns a copy, with as many entries as the fit stored however many rows the argument has.
  std::expected<std::vector<double>, MlError> predict(MatrixView) const { return labels; }
};

// Accepts the result of any fit whose model has a labels range. It is taken by value so that a
// failed fit's error can be moved out; on success everything but the labels is destroyed with the
// parameter.
template <typename Fitted>
std::expected<TrainingLabels, MlError> training_labels(std::expected<Fitted, MlError> fitted) {
  if (!fitted) return std::unexpected(std::move(fitted.error()));
  return TrainingLabels{as_floats(fitted->labels)};
}

// The model each registered configuration hands out through the adapter.
template <typename Config>
struct AdapterModel {
  using type = decltype(std::declval<const Config&>().fit(MatrixView{}));
};
// Each specialisation names the return type of Clusterer::fit, so it must change together with the
// matching branch there.
template <>
struct AdapterModel<MiniBatchKMeans> {
  using type = std::expected<CentreLabels, MlError>;
};
template <>
struct AdapterModel<OPTICS> {
  using type = std::expected<TrainingLabels, MlError>;
};
template <>
struct AdapterModel<SpectralClustering> {
  using type = std::expected<TrainingLabels, MlError>;
};

// Each registered configuration seen through the adapter: fit ignores the target.
template <typename Config>
struct Clusterer {
  static constexpr EstimatorKind kKind = EstimatorKind::Clusterer;
  Config config;
  typename AdapterModel<Config>::type fit(MatrixView x, VectorView) const {
    // if constexpr discards the branches that do not apply to this Config. With a plain if, all
    // three returns would have to convert to the one declared type.
    if constexpr (std::is_same_v<Config, MiniBatchKMeans>) {
      auto fitted = config.fit(x);
      if (!fitted) return std::unexpected(std::move(fitted.error()));
      return CentreLabels{std::move(*fitted)};
    } else if constexpr (std::is_same_v<Config, OPTICS> || std::is_same_v<Config, SpectralClustering>) {
      return training_labels(config.fit(x));
    } else {
      // Birch, AffinityPropagation and MeanShift end here: their fit result already serves as the
      // model, so success and error both pass through unconverted.
      return config.fit(x);
    }
  }
};

// The inner call resolves to the overload for the bare configuration, since c.config is not itself
// a Clusterer; it does not recurse.
template <typename Config>
ParamMap get_params(const Clusterer<Config>& c) {
  return get_params(c.config);
}
template <typename Config>
Clusterer<Config> set_params(Clusterer<Config> c, const ParamMap& map) {
  // c.config is moved from only until the assignment puts the edited configuration back, and
  // nothing reads it in between.
  c.config = set_params(std::move(c.config), map);
  return c;
}

// Each instantiation is an ordinary function, so the entries below can store its address.
template <typename Config>
std::expected<std::unique_ptr<Estimator>, MlError> default_factory(const ParamMap&) {
  return box_estimator(Clusterer<Config>{Config{}});
}

ParamMap no_params() { return {}; }

// The entries have static storage duration, so a reference to one stays valid after
// register_cluster_estimators returns. The name and the template argument are not checked against
// each other, so keep them in step.
EstimatorRegistration spectral_entry{"SpectralClustering", &default_factory<SpectralClustering>, &no_params,
                                     EstimatorKind::Clusterer};
EstimatorRegistration mini_batch_entry{"MiniBatchKMeans", &default_factory<MiniBatchKMeans>, &no_params,
                                       EstimatorKind::Clusterer};
EstimatorRegistration optics_entry{"OPTICS", &default_factory<OPTICS>, &no_params, EstimatorKind::Clusterer};
EstimatorRegistration birch_entry{"Birch", &default_factory<Birch>, &no_params, EstimatorKind::Clusterer};
EstimatorRegistration affinity_entry{"AffinityPropagation", &default_factory<AffinityPropagation>, &no_params,
                                     EstimatorKind::Clusterer};
EstimatorRegistration mean_shift_entry{"MeanShift", &default_factory<MeanShift>, &no_params,
                                       EstimatorKind::Clusterer};

}  // namespace

// Unlike default_factory, these overloads box the settings the caller passes in.
std::unique_ptr<Estimator> make_estimator(MiniBatchKMeans c) { return box_estimator(Clusterer<MiniBatchKMeans>{c}); }
std::unique_ptr<Estimator> make_estimator(OPTICS c) { return box_estimator(Clusterer<OPTICS>{c}); }
std::unique_ptr<Estimator> make_estimator(Birch c) { return box_estimator(Clusterer<Birch>{c}); }
std::unique_ptr<Estimator> make_estimator(MeanShift c) { return box_estimator(Clusterer<MeanShift>{c}); }
std::unique_ptr<Estimator> make_estimator(AffinityPropagation c) {
  return box_estimator(Clusterer<AffinityPropagation>{c});
}
std::unique_ptr<Estimator> make_estimator(SpectralClustering c) {
  return box_estimator(Clusterer<SpectralClustering>{c});
}

// Defining an entry above is not enough for this function to offer it: a new estimator also needs
// a line here.
void register_cluster_estimators() {
  register_estimator(spectral_entry);
  register_estimator(mini_batch_entry);
  register_estimator(optics_entry);
  register_estimator(birch_entry);
  register_estimator(affinity_entry);
  register_estimator(mean_shift_entry);
}

}  // namespace rudivir::ml
