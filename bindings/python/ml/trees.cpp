// The tree and ensemble classes of rudivir.ml: decision trees, forests, extra
// trees, bagging, voting, stacking and the isolation forest. The regressors,
// the bagging pair and the decision trees are boxed classes of the frame; the
// forest, extra-trees, voting and stacking classifiers and the isolation forest
// are concrete classes over the engine's own model types.
#include "ml/trees.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ml/arrays.h"
#include "ml/ensemble/ensemble_estimators.h"
#include "ml/ml_error.h"
#include "ml/tree/tree_estimators.h"
#include "toolkit/argument_errors.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"

namespace rudivir::python::ml_area {

namespace {

// ---- (max_depth, min_samples_split) tuples ----------------------------------------

// A TreeSpec list travels through the keyword values as triples
// (has max_depth, max_depth, min_samples_split).
void append_tree_spec(py::handle item, std::vector<std::uint64_t>& out) {
  // Tuples and their subclasses pass; a list such as [3, 2] is refused even though it has two
  // items. The check must come first, because the PyTuple_GET macros below do no type check of
  // their own.
  if (!PyTuple_Check(item.ptr())) throw_not_instance(item, "tuple");
  const Py_ssize_t size = PyTuple_GET_SIZE(item.ptr());
  // The length is checked before the items are fetched, since PyTuple_GET_ITEM does no bounds
  // check. Both fetched items are borrowed from the tuple, which the caller keeps alive.
  if (size != 2) {
    throw_python(PyExc_ValueError,
                 "expected tuple of length 2, but got tuple of length " + std::to_string(size));
  }
  py::handle depth(PyTuple_GET_ITEM(item.ptr(), 0));
  py::handle split(PyTuple_GET_ITEM(item.ptr(), 1));
  // The flag keeps a missing depth apart from a depth of zero: (3, 2) becomes 1, 3, 2, while
  // (None, 2) becomes 0, 0, 2 and (0, 2) becomes 1, 0, 2. The zero written for None is only a
  // filler that keeps the triples aligned.
  const bool has_depth = !depth.is_none();
  out.push_back(has_depth ? 1 : 0);
  // If a number is rejected here, the flag is already in the list and the triple stays incomplete.
  // That does no harm because both callers own the list as a local and lose it with the exception.
  out.push_back(has_depth ? extract_u64(depth) : 0);
  out.push_back(extract_u64(split));
}

// Converter for the estimators keywords. The items are held as owned references while their
// numbers are read, and one bad tuple rejects the whole list. An empty sequence gives an empty
// list, which is not the same as leaving the keyword out.
KwValue tree_spec_list(py::handle object) {
  std::vector<py::object> items = sequence_items(object);
  std::vector<std::uint64_t> out;
  out.reserve(items.size() * 3);
  for (const py::object& item : items) append_tree_spec(item, out);
  return out;
}

// Takes a bare tuple, not a list of one, and yields exactly one triple or raises. stacking()
// relies on that when it takes the first decoded tree.
KwValue one_tree_spec(py::handle object) {
  std::vector<std::uint64_t> out;
  append_tree_spec(object, out);
  return out;
}

// Reverses append_tree_spec: 1, 3, 2, 0, 0, 5 decodes to depth 3 with split 2, then no depth limit
// with split 5. The stride and the meaning of the three places must change together with the
// encoder.
std::vector<ml::TreeSpec> decode_tree_specs(const std::vector<std::uint64_t>& packed) {
  std::vector<ml::TreeSpec> out;
  out.reserve(packed.size() / 3);
  // Testing i + 2 keeps all three reads inside the list without a subtraction, which would wrap
  // around for an empty one.
  for (std::size_t i = 0; i + 2 < packed.size(); i += 3) {
    out.push_back({packed[i] != 0 ? std::optional<std::uint64_t>(packed[i + 1]) : std::nullopt, packed[i + 2]});
  }
  return out;
}

// The given trees, or `fallback` for an omitted or None keyword.
std::vector<ml::TreeSpec> tree_specs(const KwArgs& k, const char* name, std::vector<ml::TreeSpec> fallback) {
  // The fallback replaces the list as a whole and is never merged with it: one given tuple means
  // one tree, not one tree plus the defaults.
  if (!k.present(name)) return fallback;
  return decode_tree_specs(k.u64_list(name));
}

// ---- keyword tables ----------------------------------------------------------------

constexpr Keyword kTreeKeywords[] = {optional_kw(int_kw("max_depth")), int_kw("min_samples_split", 2)};

// Shared by the random forest and extra-trees classes, regressors and classifiers alike, so a
// changed default reaches all four. forest() looks the values up by these names, and
// kForestSignature and the doc macro repeat the defaults by hand.
constexpr Keyword kForestKeywords[] = {
    int_kw("n_estimators", 100),
    optional_kw(int_kw("max_depth")),
    int_kw("min_samples_split", 2),
    optional_kw(int_kw("random_state")),
};
constexpr const char* kForestSignature = "n_estimators=100, max_depth=None, min_samples_split=2, random_state=None";
constexpr std::string_view kForestRepr[] = {"n_estimators"};

// Bagging has no min_samples_split keyword, so bagging() leaves that matter to the engine. The two
// sampling keywords are floats, fractions by the doc text, unlike the integer max_samples of the
// isolation forest.
constexpr Keyword kBaggingKeywords[] = {
    int_kw("n_estimators", 10),
    float_kw("max_samples", 1.0),
    float_kw("max_features", 1.0),
    optional_kw(int_kw("max_depth")),
    optional_kw(int_kw("random_state")),
};
constexpr const char* kBaggingSignature =
    "n_estimators=10, max_samples=1.0, max_features=1.0, max_depth=None, random_state=None";

// tree_spec_list replaces the plain integer conversion of estimators, so the value arrives as a
// packed list of triples that only tree_specs should read.
constexpr Keyword kVotingKeywords[] = {
    optional_kw(custom_kw(int_kw("estimators"), &tree_spec_list)),
    optional_kw(list_kw(float_kw("weights"))),
};
constexpr const char* kVotingSignature = "estimators=None, weights=None";

// estimators takes a list of tuples but final_estimator a single tuple, hence the two converters.
// Both end up as packed triples, so stacking() decodes them with the same function.
constexpr Keyword kStackingKeywords[] = {
    optional_kw(custom_kw(int_kw("estimators"), &tree_spec_list)),
    optional_kw(custom_kw(int_kw("final_estimator"), &one_tree_spec)),
    int_kw("cv", 5),
    bool_kw("passthrough", false),
};
constexpr const char* kStackingSignature = "estimators=None, final_estimator=None, cv=5, passthrough=False";
constexpr std::string_view kStackingRepr[] = {"cv"};

constexpr Keyword kIsolationKeywords[] = {
    int_kw("n_estimators", 100),
    float_kw("contamination", 0.1),
    optional_kw(int_kw("max_samples")),
    optional_kw(int_kw("random_state")),
};
constexpr std::string_view kIsolationRepr[] = {"n_estimators", "contamination"};

// ---- configurations ----------------------------------------------------------------

ml::DecisionTreeRegressor tree_regressor(const KwArgs& k) {
  // split_floor is no keyword, so Python code cannot change it; the classifier below leaves the
  // field at the engine's default.
  return {.max_depth = k.opt_u64("max_depth"), .min_samples_split = k.u64("min_samples_split"), .split_floor = 1};
}
ml::DecisionTreeClassifier tree_classifier(const KwArgs& k) {
  return {.max_depth = k.opt_u64("max_depth"), .min_samples_split = k.u64("min_samples_split")};
}

// The four forests share their keywords; the fields the Python side cannot set
// keep the engine's defaults (max_features, max_samples absent, oob_score off).
template <typename Forest>
Forest forest(const KwArgs& k) {
  // Starts from a default-constructed configuration and overwrites four fields, so fields not
  // named here keep their defaults. Any type used with this template needs these four members
  // under the same names.
  Forest config;
  config.n_estimators = k.u64("n_estimators");
  config.max_depth = k.opt_u64("max_depth");
  config.min_samples_split = k.u64("min_samples_split");
  config.random_state = k.opt_u64("random_state");
  return config;
}

template <typename Bagging>
Bagging bagging(const KwArgs& k) {
  // bootstrap is fixed to true and is not open to Python. Designated initialisers have to follow
  // the declaration order of the engine type, so a new field goes in its place there, not simply
  // at the end.
  return {.n_estimators = k.u64("n_estimators"),
          .max_samples = k.f64("max_samples"),
          .max_features = k.f64("max_features"),
          .max_depth = k.opt_u64("max_depth"),
          .random_state = k.opt_u64("random_state"),
          .bootstrap = true};
}

std::optional<std::vector<double>> weights_of(const KwArgs& k) {
  // No value means the keyword was not given, which the doc text describes as equal weights. An
  // empty list is passed on as an empty vector and is not turned into that case. The length is not
  // compared with the number of estimators here.
  if (!k.present("weights")) return std::nullopt;
  return k.f64_list("weights");
}
ml::VotingRegressor voting_regressor(const KwArgs& k) {
  // The default trees have depths 2, 3 and 5 with a split minimum of 2. The classifier below
  // begins with depth 1 instead of 2, so the two lists are not interchangeable.
  return {.estimators = tree_specs(k, "estimators", {{2, 2}, {3, 2}, {5, 2}}), .weights = weights_of(k)};
}
ml::VotingClassifier voting_classifier(const KwArgs& k) {
  return {.estimators = tree_specs(k, "estimators", {{1, 2}, {3, 2}, {5, 2}}), .weights = weights_of(k)};
}

template <typename Stacking>
Stacking stacking(const KwArgs& k) {
  // Decoded into a list first because tree_specs returns one. front() is valid in either case: the
  // fallback has one entry, and a given tuple has passed through one_tree_spec, which produces
  // one. For example, (None, 4) becomes a final tree without a depth limit and with split 4.
  std::vector<ml::TreeSpec> final_tree = tree_specs(k, "final_estimator", {{3, 2}});
  return {.estimators = tree_specs(k, "estimators", {{3, 2}, {5, 2}}),
          .final_estimator = final_tree.front(),
          .cv = k.u64("cv"),
          .passthrough = k.flag("passthrough")};
}

ml::IsolationForest isolation_forest(const KwArgs& k) {
  return {.n_estimators = k.u64("n_estimators"),
          .contamination = k.f64("contamination"),
          .max_samples = k.opt_u64("max_samples"),
          .random_state = k.opt_u64("random_state")};
}


// ---- concrete method bodies --------------------------------------------------------

constexpr const char* kGetParamsDoc = "get_params($self)\n--\n\n";

// ---- the isolation forest ----------------------------------------------------------

PyObject* isolation_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* isolation_scores(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* isolation_decision(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* isolation_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* isolation_fit_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The bodies are declared above so the table can take their addresses before they are defined.
// This class has its own table because its methods take x alone, with no target. The null entry at
// the end is where CPython stops reading.
PyMethodDef kIsolationMethods[] = {
    {"fit", fastcall<&isolation_fit>(), METH_FASTCALL | METH_KEYWORDS,
     "fit($self, x)\n--\n\nFit on data (unsupervised)."},
    {"score_samples", fastcall<&isolation_scores>(), METH_FASTCALL | METH_KEYWORDS,
     "score_samples($self, x)\n--\n\nReturn anomaly scores (more negative = more anomalous)."},
    {"decision_function", fastcall<&isolation_decision>(), METH_FASTCALL | METH_KEYWORDS,
     "decision_function($self, x)\n--\n\nReturn the decision function (raw anomaly scores)."},
    {"predict", fastcall<&isolation_predict>(), METH_FASTCALL | METH_KEYWORDS,
     "predict($self, x)\n--\n\nPredict anomaly labels: -1.0 for anomalies, 1.0 for normal."},
    {"fit_predict", fastcall<&isolation_fit_predict>(), METH_FASTCALL | METH_KEYWORDS,
     "fit_predict($self, x)\n--\n\nConvenience: fit and predict in one call."},
    {"get_params", fastcall<&concrete_get_params<kIsolationForest>>(), METH_FASTCALL | METH_KEYWORDS, kGetParamsDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Builds names such as "IsolationForest.score_samples" for methods that have no ready-made name in
// ClassInfo; fit and predict use fit_name and predict_name.
std::string method_name(const ClassInfo& info, const char* method) { return std::string(info.spec.name) + "." + method; }

PyObject* isolation_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<kIsolationForest>(self);
    const XArgument<kIsolationForest> call(o, o.info->fit_name, args, nargs, kwnames);
    // The lambda reads x through a view, so call has to stay alive until fit_and_store returns. It
    // hands back the model or the error and leaves the slot to fit_and_store.
    fit_and_store(o, [&](const ml::IsolationForest& config) { return config.fit(call.x.matrix()); });
    Py_RETURN_NONE;
  });
}

// Common body of score_samples and decision_function. Both return the same numbers, with no
// threshold subtracted in the second; method only sets the name used when binding the arguments.
PyObject* isolation_score_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                               const char* method) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<kIsolationForest>(self);
    const XArgument<kIsolationForest> call(o, method_name(*o.info, method), args, nargs, kwnames);
    // The arguments are bound before this check, so a wrong call on an unfitted forest reports the
    // arguments first. The model is kept in a local, so a later fit in another thread cannot free
    // it while the scores are computed.
    auto model = model_or_raise(o, o.info->not_fitted_call);
    // Declared outside the block so that the result survives it: the lock has to be back before
    // unwrap_ml can raise or vector_from can create the Python result.
    std::expected<std::vector<double>, ml::MlError> scores;
    {
      GilRelease unlocked;
      scores = model->score_samples(call.x.matrix());
    }
    return vector_from(unwrap_ml(std::move(scores))).release().ptr();
  });
}

PyObject* isolation_scores(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return isolation_score_body(self, args, nargs, kwnames, "score_samples");
}
PyObject* isolation_decision(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return isolation_score_body(self, args, nargs, kwnames, "decision_function");
}

PyObject* isolation_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<kIsolationForest>(self);
    const XArgument<kIsolationForest> call(o, o.info->predict_name, args, nargs, kwnames);
    auto model = model_or_raise(o, o.info->not_fitted_call);
    std::expected<std::vector<double>, ml::MlError> labels;
    {
      GilRelease unlocked;
      // The engine's error is only stored here, not raised, since the interpreter lock is released
      // inside this block.
      labels = model->predict(call.x.matrix());
    }
    return vector_from(unwrap_ml(std::move(labels))).release().ptr();
  });
}

// Fits and labels x; the new forest replaces the old one only when both succeed.
PyObject* isolation_fit_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<kIsolationForest>(self);
    const XArgument<kIsolationForest> call(o, method_name(*o.info, "fit_predict"), args, nargs, kwnames);
    // Carries the outcome of both steps out of the unlocked block. A failed fit puts its error
    // here as well, so one unwrap_ml at the end raises for either step.
    std::expected<std::vector<double>, ml::MlError> labels;
    {
      GilRelease unlocked;
      // Fits directly and not through fit_and_store, because the new model may be stored only once
      // the labels exist.
      auto fitted = o.config.fit(call.x.matrix());
      if (!fitted) {
        labels = std::unexpected(std::move(fitted.error()));
      } else {
        labels = fitted->predict(call.x.matrix());
        // The order matters: predict needs the model, so it is moved into the slot only
        // afterwards. If labelling failed, the new model is dropped with this block. The store
        // happens while the interpreter lock is still released.
        if (labels) o.fitted.store(std::make_shared<const ml::IsolationForestModel>(std::move(*fitted)));
      }
    }
    return vector_from(unwrap_ml(std::move(labels))).release().ptr();
  });
}

// Counts the configured trees, not fitted ones, so an object with the default estimators reads
// "VotingClassifier(n_estimators=3, unfitted)". estimators is a list, which is why the number is
// formed here and not taken from a keyword value.
std::string voting_repr(const ml::VotingClassifier& config, bool fitted) {
  return "VotingClassifier(n_estimators=" + std::to_string(config.estimators.size()) + ", " +
         (fitted ? "fitted)" : "unfitted)");
}

}  // namespace

// ---- the classes -------------------------------------------------------------------

constexpr ClassSpec kDecisionTreeRegressorSpec{
    .name = "DecisionTreeRegressor",
    .signature = "max_depth=None, min_samples_split=2",
    .doc = "Decision tree regressor.\n\nArgs:\n    max_depth: Maximum depth (None = unlimited).\n"
           "    min_samples_split: Minimum samples to split a node (default 2).",
    .keywords = kTreeKeywords,
    .score = ScoreKind::Regressor,
    .build = &boxed_build<&tree_regressor>,
};
// A boxed class: .build names the function that turns the keywords into the engine estimator. The
// concrete classes further down leave .build out and pass their configuration function in a
// ConcreteDef.
constexpr ClassSpec kDecisionTreeClassifierSpec{
    .name = "DecisionTreeClassifier",
    .signature = "max_depth=None, min_samples_split=2",
    .doc = "Decision tree classifier.\n\nArgs:\n    max_depth: Maximum depth (None = unlimited).\n"
           "    min_samples_split: Minimum samples to split a node (default 2).",
    .keywords = kTreeKeywords,
    .score = ScoreKind::Classifier,
    .build = &boxed_build<&tree_classifier>,
};

// A macro because only adjacent string literals are joined at compile time; a const char* constant
// could not be appended to the texts below. The defaults it quotes have to be kept equal to those
// in kForestKeywords.
#define RUDIVIR_FOREST_ARGS                                              \
  "\n\nArgs:\n    n_estimators: Number of trees (default 100).\n"        \
  "    max_depth: Maximum depth per tree (None = unlimited).\n"          \
  "    min_samples_split: Minimum samples to split (default 2).\n"       \
  "    random_state: Random seed (None = non-deterministic)."

constexpr ClassSpec kRandomForestRegressorSpec{
    .name = "RandomForestRegressor",
    .signature = kForestSignature,
    .doc = "Random forest regressor." RUDIVIR_FOREST_ARGS,
    .keywords = kForestKeywords,
    .score = ScoreKind::Regressor,
    .build = &boxed_build<&forest<ml::RandomForestRegressor>>,
};
constexpr ClassSpec kExtraTreesRegressorSpec{
    .name = "ExtraTreesRegressor",
    .signature = kForestSignature,
    .doc = "Extra-Trees regressor." RUDIVIR_FOREST_ARGS,
    .keywords = kForestKeywords,
    .score = ScoreKind::Regressor,
    .build = &boxed_build<&forest<ml::ExtraTreesRegressor>>,
};
// Without .build, this spec is completed by kRandomForestClassifier below. It adds .repr, which
// the regressors with the same keywords do not set.
constexpr ClassSpec kRandomForestClassifierSpec{
    .name = "RandomForestClassifier",
    .signature = kForestSignature,
    .doc = "Random forest classifier." RUDIVIR_FOREST_ARGS,
    .keywords = kForestKeywords,
    .score = ScoreKind::Classifier,
    .repr = kForestRepr,
};
constexpr ClassSpec kExtraTreesClassifierSpec{
    .name = "ExtraTreesClassifier",
    .signature = kForestSignature,
    .doc = "Extra-Trees classifier." RUDIVIR_FOREST_ARGS,
    .keywords = kForestKeywords,
    .score = ScoreKind::Classifier,
    .repr = kForestRepr,
};
#undef RUDIVIR_FOREST_ARGS

constexpr ClassSpec kBaggingRegressorSpec{
    .name = "BaggingRegressor",
    .signature = kBaggingSignature,
    .doc = "Args:\n    n_estimators: Number of base estimators (default 10).\n"
           "    max_samples: Fraction of samples per bootstrap (default 1.0).\n"
           "    max_features: Fraction of features per estimator (default 1.0).\n"
           "    max_depth: Max tree depth (None = unlimited).\n"
           "    random_state: Random seed (None = non-deterministic).",
    .keywords = kBaggingKeywords,
    .score = ScoreKind::Regressor,
    .build = &boxed_build<&bagging<ml::BaggingRegressor>>,
};
constexpr ClassSpec kBaggingClassifierSpec{
    .name = "BaggingClassifier",
    .signature = kBaggingSignature,
    .doc = "",
    .keywords = kBaggingKeywords,
    .score = ScoreKind::Classifier,
    .build = &boxed_build<&bagging<ml::BaggingClassifier>>,
};

#define RUDIVIR_VOTING_ARGS                                                                \
  "\n\nArgs:\n    estimators: List of (max_depth, min_samples_split) tuples for base trees.\n" \
  "    weights: Optional per-estimator weights (None = equal)."
#define RUDIVIR_STACKING_ARGS                                                                   \
  "\n\nArgs:\n    estimators: List of (max_depth, min_samples_split) tuples for base trees.\n"  \
  "    final_estimator: (max_depth, min_samples_split) tuple for the meta-learner.\n"           \
  "    cv: Number of cross-validation folds (default 5).\n"                                     \
  "    passthrough: Include original features alongside meta-features (default False)."

constexpr ClassSpec kVotingRegressorSpec{
    .name = "VotingRegressor",
    .signature = kVotingSignature,
    .doc = "Voting regressor: averages predictions from multiple tree configs." RUDIVIR_VOTING_ARGS,
    .keywords = kVotingKeywords,
    .score = ScoreKind::Regressor,
    .build = &boxed_build<&voting_regressor>,
};
// Sets neither .build nor .repr: kVotingClassifier supplies voting_classifier for the
// configuration and voting_repr for the text.
constexpr ClassSpec kVotingClassifierSpec{
    .name = "VotingClassifier",
    .signature = kVotingSignature,
    .doc = "Voting classifier: combines predictions from multiple tree configs via majority vote." RUDIVIR_VOTING_ARGS,
    .keywords = kVotingKeywords,
    .score = ScoreKind::Classifier,
};
constexpr ClassSpec kStackingRegressorSpec{
    .name = "StackingRegressor",
    .signature = kStackingSignature,
    .doc = "Stacking regressor: combines base decision tree regressors via a meta-learner." RUDIVIR_STACKING_ARGS,
    .keywords = kStackingKeywords,
    .score = ScoreKind::Regressor,
    .build = &boxed_build<&stacking<ml::StackingRegressor>>,
};
constexpr ClassSpec kStackingClassifierSpec{
    .name = "StackingClassifier",
    .signature = kStackingSignature,
    .doc = "Stacking classifier: combines base decision tree classifiers via a meta-learner." RUDIVIR_STACKING_ARGS,
    .keywords = kStackingKeywords,
    .score = ScoreKind::Classifier,
    .repr = kStackingRepr,
};
#undef RUDIVIR_VOTING_ARGS
#undef RUDIVIR_STACKING_ARGS

// With ScoreKind::None and no .build, this class differs from the regressors and classifiers
// above. The defaults in the signature and doc text repeat those of kIsolationKeywords and must be
// edited with them.
constexpr ClassSpec kIsolationForestSpec{
    .name = "IsolationForest",
    .signature = "n_estimators=100, contamination=0.1, max_samples=None, random_state=None",
    .doc = "Isolation Forest for anomaly detection.\n\nArgs:\n"
           "    n_estimators: Number of isolation trees (default 100).\n"
           "    contamination: Expected proportion of outliers (default 0.1).\n"
           "    max_samples: Number of samples per tree (None = min(256, n_samples)).\n"
           "    random_state: Random seed (None = non-deterministic).",
    .keywords = kIsolationKeywords,
    .score = ScoreKind::None,
    .repr = kIsolationRepr,
    .none_text = NoneText::NoneWord,
};

// The type is spelled out in full because the initialiser already uses the constant as a template
// argument of kSupervisedMethods, which ties the method table to this very class. Copying the line
// for a new class means changing the name in both places.
constexpr ConcreteDef<ml::RandomForestClassifier, ml::RandomForestClassifierModel> kRandomForestClassifier{
    kRandomForestClassifierSpec, &forest<ml::RandomForestClassifier>, kSupervisedMethods<kRandomForestClassifier>};
constexpr ConcreteDef<ml::ExtraTreesClassifier, ml::ExtraTreesClassifierModel> kExtraTreesClassifier{
    kExtraTreesClassifierSpec, &forest<ml::ExtraTreesClassifier>, kSupervisedMethods<kExtraTreesClassifier>};
// Two more values than the forests pass: a null fourth one, and voting_repr to produce the text
// for this class.
constexpr ConcreteDef<ml::VotingClassifier, ml::VotingClassifierModel> kVotingClassifier{
    kVotingClassifierSpec, &voting_classifier, kSupervisedMethods<kVotingClassifier>, nullptr, &voting_repr};
constexpr ConcreteDef<ml::StackingClassifier, ml::StackingClassifierModel> kStackingClassifier{
    kStackingClassifierSpec, &stacking<ml::StackingClassifier>, kSupervisedMethods<kStackingClassifier>};
// Uses the hand-written kIsolationMethods and not kSupervisedMethods, so fit takes no target, and
// score_samples, decision_function and fit_predict are offered.
constexpr ConcreteDef<ml::IsolationForest, ml::IsolationForestModel> kIsolationForest{
    kIsolationForestSpec, &isolation_forest, kIsolationMethods};

}  // namespace rudivir::python::ml_area
