// The clustering classes of rudivir.ml: k-means and mini-batch k-means (with
// predict, centres and inertia), and the density, hierarchical, affinity,
// spectral and mean-shift classes (fit, fit_predict and labels_ only). All are
// concrete classes over the engine's configurations and fitted models; labels
// leave as float64 arrays, -1.0 marking noise.
#include "ml/cluster.h"

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ml/arrays.h"
#include "ml/ml_error.h"
#include "toolkit/binding.h"

namespace rudivir::python::ml_area {

namespace {

// Builds ten Python classes from a few shared method templates. Each class is one ConcreteDef
// constant that ties together a spec, a function making the engine configuration, a method table
// and a property table, and the templates take that constant as their argument. `fit` and
// `fit_predict` run the engine and store the fitted model in the object; `labels_` and, for the
// two centroid classes, `predict`, `cluster_centers_` and `inertia_` read that stored model, so
// they need an earlier fit.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;
// CPython walks a method table until it meets an entry with a null name, so every table below must
// end with this one.
constexpr PyMethodDef kMethodEnd = {nullptr, nullptr, 0, nullptr};
// The same end mark for property tables.
constexpr PyGetSetDef kPropertyEnd = {nullptr, nullptr, nullptr, nullptr, nullptr};

// A template because label types differ: predict returns unsigned 64-bit labels, while a signed -1
// has to become -1.0. A double holds whole numbers exactly up to 2^53, far more than there can be
// clusters in practice.
template <typename Label>
std::vector<double> as_floats(const std::vector<Label>& labels) {
  std::vector<double> out;
  out.reserve(labels.size());
  for (Label label : labels) out.push_back(static_cast<double>(label));
  return out;
}

// Gives for example "KMeans.fit_predict". The names for `fit` and `predict` are already kept in
// ClassInfo, so only `fit_predict` composes its own on each call.
std::string method_name(const ClassInfo& info, const char* method) { return std::string(info.spec.name) + "." + method; }

// Def is a reference to one of the class constants, so each class gets its own instance of the
// function. The parameters follow CPython's fastcall convention: `args` holds the positional
// values and then the keyword values, whose names are in `kwnames`.
template <const auto& Def>
PyObject* fit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The interpreter calls this as a C function, and a C++ exception must not unwind through its
  // frames, so the whole body runs inside guarded_call.
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    // `call` stays alive to the end of the body, which keeps the view of `x` valid for as long as
    // the fit reads it.
    const XArgument<Def> call(o, o.info->fit_name, args, nargs, kwnames);
    // The fit is passed as a callback that returns the engine's result, success or error, and
    // storing is left to fit_and_store. The lambda is generic because the configuration type
    // differs from class to class.
    fit_and_store(o, [&](const auto& config) { return config.fit(call.x.matrix()); });
    // Returns None and not the estimator, so calls cannot be chained on `fit`.
    Py_RETURN_NONE;
  });
}

// Fits x and returns the new model's training labels, copied before the model
// is stored; a failed fit leaves the slot as it was.
template <const auto& Def>
PyObject* fit_predict_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    const XArgument<Def> call(o, method_name(*o.info, "fit_predict"), args, nargs, kwnames);
    // Declared outside the callback because the fitted model itself goes back to fit_and_store;
    // only this copy is left for the return value.
    std::vector<double> labels;
    fit_and_store(o, [&](const auto& config) {
      auto fitted = config.fit(call.x.matrix());
      // Only a successful result has labels to read. On failure the vector stays empty and the
      // error travels back in `fitted`. The callback touches no Python object; the array is made
      // after it.
      if (fitted) labels = as_floats(fitted->labels);
      return fitted;
    });
    // The moved vector's buffer becomes the array's storage without another copy. release() passes
    // the reference to the interpreter; without it the local object would drop the array on
    // return.
    return vector_from(std::move(labels)).release().ptr();
  });
}

// A getter: the unused second parameter is the closure pointer of the property entry, which is
// null in all the tables below.
template <const auto& Def>
PyObject* labels_property(PyObject* self, void*) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    // Taken before the model is looked up and held until the function returns, so it covers the
    // copying of the labels as well.
    SharedBorrow borrow(o.borrow);
    auto model = model_or_raise(o, o.info->not_fitted_property);
    // Every read converts the labels into a new array, so writing to the result does not change
    // the model, and reading the property in a loop costs a full copy each time.
    return vector_from(as_floats(model->labels)).release().ptr();
  });
}

// ---- the centroid classes ------------------------------------------------------

template <const auto& Def>
PyObject* centroid_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    // The argument is taken before the model is looked up, so a bad `x` on an unfitted object is
    // reported as a bad `x`.
    const XArgument<Def> call(o, o.info->predict_name, args, nargs, kwnames);
    auto model = model_or_raise(o, o.info->not_fitted_call);
    // Declared outside the block so that the result outlives it. Only the engine call runs
    // unlocked; unwrapping an error and making the array need the lock again.
    std::expected<std::vector<std::uint64_t>, ml::MlError> labels;
    {
      GilRelease unlocked;
      labels = model->predict(call.x.matrix());
    }
    return vector_from(as_floats(unwrap_ml(std::move(labels)))).release().ptr();
  });
}

// Only for classes whose fitted model has `cluster_centers`; the labels-only classes do not
// instantiate it.
template <const auto& Def>
PyObject* centres_property(PyObject* self, void*) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    SharedBorrow borrow(o.borrow);
    auto model = model_or_raise(o, o.info->not_fitted_property);
    // The explicit ml::Matrix makes a copy for matrix_from to take over. The model keeps its own
    // centres, so editing the returned array cannot alter later predictions.
    return matrix_from(ml::Matrix(model->cluster_centers)).release().ptr();
  });
}

template <const auto& Def>
PyObject* inertia_property(PyObject* self, void*) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    SharedBorrow borrow(o.borrow);
    auto model = model_or_raise(o, o.info->not_fitted_property);
    // PyFloat_FromDouble returns null when it cannot allocate, hence the check around it.
    return checked(PyFloat_FromDouble(model->inertia));
  });
}

constexpr Keyword kKMeansKeywords[] = {int_kw("n_clusters", 8), int_kw("max_iter", 300), int_kw("n_init", 10),
                                       optional_kw(int_kw("random_state"))};
// Differs from the k-means table in having `batch_size` where that one has `n_init`, and in a
// `max_iter` default of 100 instead of 300.
constexpr Keyword kMiniBatchKeywords[] = {int_kw("n_clusters", 8), int_kw("batch_size", 100),
                                          int_kw("max_iter", 100), optional_kw(int_kw("random_state"))};
// Shared by the specs of KMeans, MiniBatchKMeans, AgglomerativeClustering and SpectralClustering,
// whose keyword tables all contain `n_clusters`. Renaming that keyword in one of them means giving
// it a list of its own.
constexpr std::string_view kNClustersRepr[] = {"n_clusters"};

ml::KMeans kmeans_config(const KwArgs& k) {
  ml::KMeans config;
  // Leaving out `random_state` gives an empty optional, which the class doc describes as
  // non-deterministic; a given seed is passed on unchanged.
  config.random_state = k.opt_u64("random_state");
  config.n_clusters = k.u64("n_clusters");
  config.max_iter = k.u64("max_iter");
  config.n_init = k.u64("n_init");
  return config;
}

ml::MiniBatchKMeans mini_batch_config(const KwArgs& k) {
  // The configuration is a different engine type from KMeans, although both fit to the same
  // FittedKMeans.
  ml::MiniBatchKMeans config;
  config.random_state = k.opt_u64("random_state");
  config.n_clusters = k.u64("n_clusters");
  config.batch_size = k.u64("batch_size");
  config.max_iter = k.u64("max_iter");
  return config;
}

// ---- the other classes' configurations -------------------------------------------

constexpr Keyword kDBSCANKeywords[] = {float_kw("eps", 0.5), int_kw("min_samples", 5)};
constexpr std::string_view kDBSCANRepr[] = {"eps", "min_samples"};
ml::DBSCAN dbscan_config(const KwArgs& k) {
  ml::DBSCAN config;
  config.eps = k.f64("eps");
  config.min_samples = k.u64("min_samples");
  return config;
}

// `min_samples` may be None here, unlike in DBSCAN and OPTICS where it defaults to 5, so it must
// be read with opt_u64 and reaches the engine as an empty optional.
constexpr Keyword kHDBSCANKeywords[] = {int_kw("min_cluster_size", 5), optional_kw(int_kw("min_samples")),
                                        float_kw("cluster_selection_epsilon", 0.0)};
constexpr std::string_view kHDBSCANRepr[] = {"min_cluster_size"};
ml::HDBSCAN hdbscan_config(const KwArgs& k) {
  ml::HDBSCAN config;
  config.min_samples = k.opt_u64("min_samples");
  config.min_cluster_size = k.u64("min_cluster_size");
  config.cluster_selection_epsilon = k.f64("cluster_selection_epsilon");
  return config;
}

// An infinite `max_eps` sets no limit, since no finite distance exceeds it. Infinity has no
// literal in Python, which is why the signature text shows "..." for this default.
constexpr Keyword kOPTICSKeywords[] = {int_kw("min_samples", 5),
                                       float_kw("max_eps", std::numeric_limits<double>::infinity()),
                                       float_kw("xi", 0.05)};
constexpr std::string_view kMinSamplesRepr[] = {"min_samples"};
ml::OPTICS optics_config(const KwArgs& k) {
  ml::OPTICS config;
  config.min_samples = k.u64("min_samples");
  config.max_eps = k.f64("max_eps");
  config.xi = k.f64("xi");
  return config;
}

constexpr Keyword kAgglomerativeKeywords[] = {int_kw("n_clusters", 2)};
ml::AgglomerativeClustering agglomerative_config(const KwArgs& k) {
  ml::AgglomerativeClustering config;
  config.n_clusters = k.u64("n_clusters");
  return config;
}

// `n_clusters` is optional here and has no default number, in contrast to the 2 of
// AgglomerativeClustering and the 8 of the k-means classes.
constexpr Keyword kBirchKeywords[] = {float_kw("threshold", 0.5), int_kw("branching_factor", 50),
                                      optional_kw(int_kw("n_clusters"))};
constexpr std::string_view kBirchRepr[] = {"threshold"};
ml::Birch birch_config(const KwArgs& k) {
  ml::Birch config;
  config.threshold = k.f64("threshold");
  config.branching_factor = k.u64("branching_factor");
  config.n_clusters = k.opt_u64("n_clusters");
  return config;
}

constexpr Keyword kAffinityKeywords[] = {float_kw("damping", 0.5), int_kw("max_iter", 200),
                                         int_kw("convergence_iter", 15), optional_kw(float_kw("preference"))};
constexpr std::string_view kAffinityRepr[] = {"damping"};
ml::AffinityPropagation affinity_config(const KwArgs& k) {
  ml::AffinityPropagation config;
  config.damping = k.f64("damping");
  config.max_iter = k.u64("max_iter");
  config.convergence_iter = k.u64("convergence_iter");
  // opt_f64 keeps "not given" apart from every number, so a preference of 0.0 is passed on as a
  // real value.
  config.preference = k.opt_f64("preference");
  return config;
}

constexpr Keyword kSpectralKeywords[] = {int_kw("n_clusters", 8), float_kw("gamma", 1.0),
                                         optional_kw(int_kw("random_state"))};
ml::SpectralClustering spectral_config(const KwArgs& k) {
  ml::SpectralClustering config;
  config.random_state = k.opt_u64("random_state");
  config.n_clusters = k.u64("n_clusters");
  config.gamma = k.f64("gamma");
  return config;
}

// `bandwidth` comes first in the table and in the signature although it is optional. When it is
// left out the engine receives an empty optional and not a number chosen here.
constexpr Keyword kMeanShiftKeywords[] = {optional_kw(float_kw("bandwidth")), int_kw("max_iter", 300)};
ml::MeanShift mean_shift_config(const KwArgs& k) {
  ml::MeanShift config;
  config.bandwidth = k.opt_f64("bandwidth");
  config.max_iter = k.u64("max_iter");
  return config;
}

// The methods and property of a labels-only class.
template <const auto& Def>
PyMethodDef kLabelsMethods[] = {
    {"fit", fastcall<&fit_method<Def>>(), kFastcall, "fit($self, x)\n--\n\n"},
    {"fit_predict", fastcall<&fit_predict_method<Def>>(), kFastcall, "fit_predict($self, x)\n--\n\n"},
    {"get_params", fastcall<&concrete_get_params<Def>>(), kFastcall, "get_params($self)\n--\n\n"},
    kMethodEnd,
};
// The third slot of an entry is the setter. It is null, so `labels_` is read-only and assigning to
// it raises AttributeError.
template <const auto& Def>
PyGetSetDef kLabelsProperties[] = {
    {"labels_", &labels_property<Def>, nullptr, nullptr, nullptr},
    kPropertyEnd,
};

}  // namespace

// ---- the classes -------------------------------------------------------------------

constexpr ClassSpec kKMeansSpec{
    .name = "KMeans",
    .signature = "n_clusters=8, max_iter=300, n_init=10, random_state=None",
    .doc = "KMeans clustering.\n\nArgs:\n    n_clusters: Number of clusters (default 8).\n"
           "    max_iter: Maximum iterations (default 300).\n"
           "    n_init: Number of initializations (default 10).\n"
           "    random_state: Random seed (None = non-deterministic).",
    .keywords = kKMeansKeywords,
    .score = ScoreKind::None,
    .repr = kNClustersRepr,
    .none_text = NoneText::NoneWord,
};
// The defaults appear in the keyword table, in the signature and in this doc text. Nothing ties
// the three together, so they have to be changed together.
constexpr ClassSpec kMiniBatchKMeansSpec{
    .name = "MiniBatchKMeans",
    .signature = "n_clusters=8, batch_size=100, max_iter=100, random_state=None",
    .doc = "Mini-Batch KMeans clustering.\n\nArgs:\n    n_clusters: Number of clusters (default 8).\n"
           "    batch_size: Mini-batch size (default 100).\n"
           "    max_iter: Maximum iterations (default 100).\n"
           "    random_state: Random seed (None = non-deterministic).",
    .keywords = kMiniBatchKeywords,
    .score = ScoreKind::None,
    .repr = kNClustersRepr,
    .none_text = NoneText::NoneWord,
};
// From here on the specs set no `.doc`. ScoreKind::None is common to all the classes here, and
// their method tables have no `score` entry.
constexpr ClassSpec kDBSCANSpec{.name = "DBSCAN",
                                .signature = "eps=0.5, min_samples=5",
                                .keywords = kDBSCANKeywords,
                                .score = ScoreKind::None,
                                .repr = kDBSCANRepr,
                                .none_text = NoneText::NoneWord};
constexpr ClassSpec kHDBSCANSpec{.name = "HDBSCAN",
                                 .signature = "min_cluster_size=5, min_samples=None, cluster_selection_epsilon=0.0",
                                 .keywords = kHDBSCANKeywords,
                                 .score = ScoreKind::None,
                                 .repr = kHDBSCANRepr,
                                 .none_text = NoneText::NoneWord};
constexpr ClassSpec kOPTICSSpec{.name = "OPTICS",
                                .signature = "min_samples=5, max_eps=..., xi=0.05",
                                .keywords = kOPTICSKeywords,
                                .score = ScoreKind::None,
                                .repr = kMinSamplesRepr,
                                .none_text = NoneText::NoneWord};
constexpr ClassSpec kAgglomerativeSpec{.name = "AgglomerativeClustering",
                                       .signature = "n_clusters=2",
                                       .keywords = kAgglomerativeKeywords,
                                       .score = ScoreKind::None,
                                       .repr = kNClustersRepr,
                                       .none_text = NoneText::NoneWord};
constexpr ClassSpec kBirchSpec{.name = "Birch",
                               .signature = "threshold=0.5, branching_factor=50, n_clusters=None",
                               .keywords = kBirchKeywords,
                               .score = ScoreKind::None,
                               .repr = kBirchRepr,
                               .none_text = NoneText::NoneWord};
constexpr ClassSpec kAffinitySpec{.name = "AffinityPropagation",
                                  .signature = "damping=0.5, max_iter=200, convergence_iter=15, preference=None",
                                  .keywords = kAffinityKeywords,
                                  .score = ScoreKind::None,
                                  .repr = kAffinityRepr,
                                  .none_text = NoneText::NoneWord};
constexpr ClassSpec kSpectralSpec{.name = "SpectralClustering",
                                  .signature = "n_clusters=8, gamma=1.0, random_state=None",
                                  .keywords = kSpectralKeywords,
                                  .score = ScoreKind::None,
                                  .repr = kNClustersRepr,
                                  .none_text = NoneText::NoneWord};
// The one spec here without a `.repr` list, so that member keeps its default.
constexpr ClassSpec kMeanShiftSpec{.name = "MeanShift",
                                   .signature = "bandwidth=None, max_iter=300",
                                   .keywords = kMeanShiftKeywords,
                                   .score = ScoreKind::None,
                                   .none_text = NoneText::NoneWord};

namespace {
// Declared ahead to break a cycle: the class constants need the addresses of these tables, and the
// tables instantiate method templates over the constants. The address of an object with static
// storage is a constant expression even before its definition, so the constants can still be
// constexpr.
extern PyMethodDef kKMeansMethods[];
extern PyGetSetDef kKMeansProperties[];
extern PyMethodDef kMiniBatchMethods[];
extern PyGetSetDef kMiniBatchProperties[];
}  // namespace

constexpr ConcreteDef<ml::KMeans, ml::FittedKMeans> kKMeans{kKMeansSpec, &kmeans_config, kKMeansMethods,
                                                            kKMeansProperties};
// The fitted type is FittedKMeans as for kKMeans, which is why the centroid templates serve both
// classes.
constexpr ConcreteDef<ml::MiniBatchKMeans, ml::FittedKMeans> kMiniBatchKMeans{
    kMiniBatchKMeansSpec, &mini_batch_config, kMiniBatchMethods, kMiniBatchProperties};
// The constant names itself in its own initialiser. That works because the name is in scope once
// declared and the table templates only bind a reference to it, without reading its value. The
// labels-only classes therefore need no tables declared ahead, and the template argument must be
// the constant being defined, or the methods would work on another class's objects.
constexpr ConcreteDef<ml::DBSCAN, ml::FittedDBSCAN> kDBSCAN{kDBSCANSpec, &dbscan_config, kLabelsMethods<kDBSCAN>,
                                                            kLabelsProperties<kDBSCAN>};
constexpr ConcreteDef<ml::HDBSCAN, ml::FittedHDBSCAN> kHDBSCAN{kHDBSCANSpec, &hdbscan_config,
                                                               kLabelsMethods<kHDBSCAN>, kLabelsProperties<kHDBSCAN>};
constexpr ConcreteDef<ml::OPTICS, ml::FittedOPTICS> kOPTICS{kOPTICSSpec, &optics_config, kLabelsMethods<kOPTICS>,
                                                            kLabelsProperties<kOPTICS>};
constexpr ConcreteDef<ml::AgglomerativeClustering, ml::FittedAgglomerativeClustering> kAgglomerativeClustering{
    kAgglomerativeSpec, &agglomerative_config, kLabelsMethods<kAgglomerativeClustering>,
    kLabelsProperties<kAgglomerativeClustering>};
constexpr ConcreteDef<ml::Birch, ml::FittedBirch> kBirch{kBirchSpec, &birch_config, kLabelsMethods<kBirch>,
                                                         kLabelsProperties<kBirch>};
constexpr ConcreteDef<ml::AffinityPropagation, ml::FittedAffinityPropagation> kAffinityPropagation{
    kAffinitySpec, &affinity_config, kLabelsMethods<kAffinityPropagation>, kLabelsProperties<kAffinityPropagation>};
constexpr ConcreteDef<ml::SpectralClustering, ml::FittedSpectralClustering> kSpectralClustering{
    kSpectralSpec, &spectral_config, kLabelsMethods<kSpectralClustering>, kLabelsProperties<kSpectralClustering>};
constexpr ConcreteDef<ml::MeanShift, ml::FittedMeanShift> kMeanShift{
    kMeanShiftSpec, &mean_shift_config, kLabelsMethods<kMeanShift>, kLabelsProperties<kMeanShift>};

namespace {

// The text up to "--" and the blank line is the form CPython recognises as a signature: it becomes
// `__text_signature__`, and only what follows is shown as the doc. Keep that layout when editing
// an entry.
PyMethodDef kKMeansMethods[] = {
    {"fit", fastcall<&fit_method<kKMeans>>(), kFastcall,
     "fit($self, x)\n--\n\nFit KMeans to data (unsupervised).\n\nArgs:\n"
     "    X: Input data, shape (n_samples, n_features)."},
    {"fit_predict", fastcall<&fit_predict_method<kKMeans>>(), kFastcall,
     "fit_predict($self, x)\n--\n\nConvenience: fit and predict in one call."},
    {"predict", fastcall<&centroid_predict<kKMeans>>(), kFastcall,
     "predict($self, x)\n--\n\nPredict cluster labels for data.\n\nArgs:\n"
     "    X: Input data, shape (n_samples, n_features).\n\nReturns:\n"
     "    numpy.ndarray of cluster labels (int), shape (n_samples,)."},
    {"get_params", fastcall<&concrete_get_params<kKMeans>>(), kFastcall, "get_params($self)\n--\n\n"},
    kMethodEnd,
};
// The getters read the stored model on each access, so after another successful fit they show the
// new model's values.
PyGetSetDef kKMeansProperties[] = {
    {"labels_", &labels_property<kKMeans>, nullptr, "Return cluster labels for training data.", nullptr},
    {"cluster_centers_", &centres_property<kKMeans>, nullptr, "Return cluster centers as a 2D numpy array.", nullptr},
    {"inertia_", &inertia_property<kKMeans>, nullptr,
     "Return the inertia (sum of squared distances to closest centroid).", nullptr},
    kPropertyEnd,
};
// The same four methods as KMeans, instantiated over kMiniBatchKMeans. The strings stop after the
// signature part, so these methods have a signature but no doc text.
PyMethodDef kMiniBatchMethods[] = {
    {"fit", fastcall<&fit_method<kMiniBatchKMeans>>(), kFastcall, "fit($self, x)\n--\n\n"},
    {"fit_predict", fastcall<&fit_predict_method<kMiniBatchKMeans>>(), kFastcall, "fit_predict($self, x)\n--\n\n"},
    {"predict", fastcall<&centroid_predict<kMiniBatchKMeans>>(), kFastcall, "predict($self, x)\n--\n\n"},
    {"get_params", fastcall<&concrete_get_params<kMiniBatchKMeans>>(), kFastcall, "get_params($self)\n--\n\n"},
    kMethodEnd,
};
PyGetSetDef kMiniBatchProperties[] = {
    {"labels_", &labels_property<kMiniBatchKMeans>, nullptr, nullptr, nullptr},
    {"cluster_centers_", &centres_property<kMiniBatchKMeans>, nullptr, nullptr, nullptr},
    {"inertia_", &inertia_property<kMiniBatchKMeans>, nullptr, nullptr, nullptr},
    kPropertyEnd,
};

}  // namespace

}  // namespace rudivir::python::ml_area
