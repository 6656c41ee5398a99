// The nearest-neighbour classes of rudivir.ml: the k-nearest and radius
// classifiers and regressors and the nearest-centroid classifier. Each takes one
// keyword; the search settings are fixed (leaf size 30, the k-d tree up to 15
// features, uniform weights). Keywords are stored unchecked: fit judges them.
#include "ml/neighbors.h"

#include <string_view>

namespace rudivir::python::ml_area {

namespace {

// The name here is the key k_config looks up, so the two must change together. The default 5 is
// repeated by hand in the signature and doc text of both k-nearest specs.
constexpr Keyword kNNeighborsKeywords[] = {int_kw("n_neighbors", 5)};
constexpr Keyword kRadiusKeywords[] = {float_kw("radius", 1.0)};
// float_kw gets no default here, unlike the radius table. centroid_config reads the value with
// opt_f64, and the signature shows None.
constexpr Keyword kShrinkKeywords[] = {optional_kw(float_kw("shrink_threshold"))};
constexpr std::string_view kNNeighborsRepr[] = {"n_neighbors"};
constexpr std::string_view kRadiusRepr[] = {"radius"};

// One body serves the classifier and the regressor: it starts from a default-constructed engine
// configuration and overwrites n_neighbors, so other fields keep the engine's defaults.
template <typename Config>
Config k_config(const KwArgs& k) {
  Config config;
  config.n_neighbors = k.u64("n_neighbors");
  return config;
}

// The same scheme as k_config for the radius pair; Config is named at the definition, because
// nothing in the arguments could deduce it.
template <typename Config>
Config radius_config(const KwArgs& k) {
  Config config;
  config.radius = k.f64("radius");
  return config;
}

ml::NearestCentroid centroid_config(const KwArgs& k) { return {.shrink_threshold = k.opt_f64("shrink_threshold")}; }

}  // namespace

// The signature is display text kept apart from the keyword table, so a changed default has to be
// edited in both.
constexpr ClassSpec kKNeighborsClassifierSpec{
    .name = "KNeighborsClassifier",
    .signature = "n_neighbors=5",
    .doc = "K-Nearest Neighbors classifier.\n\nArgs:\n    n_neighbors: Number of neighbors (default 5).",
    .keywords = kNNeighborsKeywords,
    .score = ScoreKind::Classifier,
    .repr = kNNeighborsRepr,
};
constexpr ClassSpec kKNeighborsRegressorSpec{
    .name = "KNeighborsRegressor",
    .signature = "n_neighbors=5",
    .doc = "K-Nearest Neighbors regressor.\n\nArgs:\n    n_neighbors: Number of neighbors (default 5).",
    .keywords = kNNeighborsKeywords,
    .score = ScoreKind::Regressor,
    .repr = kNNeighborsRepr,
};
constexpr ClassSpec kRadiusNeighborsClassifierSpec{
    .name = "RadiusNeighborsClassifier",
    .signature = "radius=1.0",
    .doc = "Radius Neighbors classifier.\n\nArgs:\n    radius: Search radius (default 1.0).",
    .keywords = kRadiusKeywords,
    .score = ScoreKind::Classifier,
    .repr = kRadiusRepr,
};
constexpr ClassSpec kRadiusNeighborsRegressorSpec{
    .name = "RadiusNeighborsRegressor",
    .signature = "radius=1.0",
    .doc = "Radius Neighbors regressor.\n\nArgs:\n    radius: Search radius (default 1.0).",
    .keywords = kRadiusKeywords,
    .score = ScoreKind::Regressor,
    .repr = kRadiusRepr,
};
// This spec sets no repr list, so that member keeps its default, while the other four specs name
// their one keyword there.
constexpr ClassSpec kNearestCentroidSpec{
    .name = "NearestCentroid",
    .signature = "shrink_threshold=None",
    .doc = "Nearest Centroid classifier.\n\nArgs:\n"
           "    shrink_threshold: Optional centroid shrinkage threshold (None = no shrinkage).",
    .keywords = kShrinkKeywords,
    .score = ScoreKind::Classifier,
};

// The definition passes itself to kSupervisedMethods as a template argument. This works because a
// name is in scope inside its own initializer, and the extern declaration in the header gives this
// constexpr object external linkage, which it would otherwise lack.
constexpr ConcreteDef<ml::KNeighborsClassifier, ml::FittedKNeighborsClassifier> kKNeighborsClassifier{
    kKNeighborsClassifierSpec, &k_config<ml::KNeighborsClassifier>, kSupervisedMethods<kKNeighborsClassifier>};
constexpr ConcreteDef<ml::KNeighborsRegressor, ml::FittedKNeighborsRegressor> kKNeighborsRegressor{
    kKNeighborsRegressorSpec, &k_config<ml::KNeighborsRegressor>, kSupervisedMethods<kKNeighborsRegressor>};
constexpr ConcreteDef<ml::RadiusNeighborsClassifier, ml::FittedRadiusNeighborsClassifier> kRadiusNeighborsClassifier{
    kRadiusNeighborsClassifierSpec, &radius_config<ml::RadiusNeighborsClassifier>,
    kSupervisedMethods<kRadiusNeighborsClassifier>};
constexpr ConcreteDef<ml::RadiusNeighborsRegressor, ml::FittedRadiusNeighborsRegressor> kRadiusNeighborsRegressor{
    kRadiusNeighborsRegressorSpec, &radius_config<ml::RadiusNeighborsRegressor>,
    kSupervisedMethods<kRadiusNeighborsRegressor>};
// centroid_config is a plain function rather than a template, since a single class uses it.
constexpr ConcreteDef<ml::NearestCentroid, ml::FittedNearestCentroid> kNearestCentroid{
    kNearestCentroidSpec, &centroid_config, kSupervisedMethods<kNearestCentroid>};

}  // namespace rudivir::python::ml_area
