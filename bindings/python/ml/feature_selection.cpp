// SelectKBest and RFE. SelectKBest scores the columns against y with the chosen
// univariate test, keeps the k best and reduces new data to them; its scores and
// p-values are read through scores_ and pvalues_. It has no get_params. RFE needs
// an importance function Python cannot pass: it is constructed and printed only.
#include "ml/feature_selection.h"

#include <expected>
#include <string>
#include <string_view>

#include "ml/arrays.h"
#include "ml/ml_error.h"
#include "toolkit/binding.h"

namespace rudivir::python::ml_area {

namespace {

// Each class is described by constant tables: a ClassSpec with its keywords and texts, a function
// that turns parsed keywords into settings, and a ConcreteDef that ties these to the Python
// methods. For SelectKBest, fitting goes through the shared supervised_fit, and transform and the
// properties then read the fitted model or raise when there is none. RFE has an empty method
// table, so from Python it goes no further than construction and printing.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// These words, the list in the error text below and the branches of select_config must agree.
constexpr std::string_view kScoreFuncs[] = {"f_classif", "f_regression", "chi2"};
std::string unknown_score_func(std::string_view, std::string_view word) {
  return "Unknown score_func: '" + std::string(word) + "'. Use 'f_classif', 'f_regression', or 'chi2'.";
}
constexpr WordTable kScoreFuncWords{kScoreFuncs, &unknown_score_func};
// The defaults "f_classif" and 10 are repeated in the signature text of kSelectKBestSpec; change
// both together.
constexpr Keyword kSelectKBestKeywords[] = {word_kw("score_func", "f_classif", kScoreFuncWords), int_kw("k", 10)};
// Only k is listed for the printed form; score_func is not.
constexpr std::string_view kSelectKBestRepr[] = {"k"};

ml::SelectKBest select_config(const KwArgs& k) {
  const std::string& name = k.word("score_func");
  ml::SelectKBest config;
  config.k = k.u64("k");
  // F classification is the fall-through branch, so a word added to the table without a branch
  // here would silently select it.
  config.score_func = name == "f_regression" ? ml::ScoreFunc::FRegression
                      : name == "chi2"       ? ml::ScoreFunc::Chi2
                                             : ml::ScoreFunc::FClassif;
  return config;
}

constexpr Keyword kRfeKeywords[] = {required_kw(int_kw("n_features_to_select")), int_kw("step", 1)};

// A step of 0 would remove no features per round, so it is raised to 1; 3 stays 3. The printed
// form shows the stored value, so step=0 prints as step=1.
RfeSettings rfe_config(const KwArgs& k) {
  const std::uint64_t step = k.u64("step");
  return {.n_features_to_select = k.u64("n_features_to_select"), .step = step == 0 ? 1 : step};
}

// For 5 features and the default step, an object without a result prints as
// "RFE(n_features_to_select=5, step=1, unfitted)".
std::string rfe_repr(const RfeSettings& s, bool fitted) {
  return "RFE(n_features_to_select=" + std::to_string(s.n_features_to_select) + ", step=" + std::to_string(s.step) +
         (fitted ? ", fitted)" : ", unfitted)");
}

}  // namespace

constexpr ClassSpec kSelectKBestSpec{
    .name = "SelectKBest",
    .signature = "score_func=\"f_classif\", k=10",
    .doc = "Select K features with the highest scores.\n\nArgs:\n"
           "    score_func: Scoring function (\"f_classif\", \"f_regression\", \"chi2\").\n"
           "    k: Number of top features to select.",
    .keywords = kSelectKBestKeywords,
    .score = ScoreKind::None,
    .repr = kSelectKBestRepr,
    .none_text = NoneText::NoneWord,
};
// No repr list is given because kRFE supplies rfe_repr instead.
constexpr ClassSpec kRfeSpec{
    .name = "RFE",
    .signature = "n_features_to_select, step=1",
    .doc = "Recursive Feature Elimination.\n\nArgs:\n"
           "    n_features_to_select: Number of features to keep.\n"
           "    step: Features removed per iteration (default 1).\n\n"
           "Note: RFE requires an importance function which cannot be passed from Python.\n"
           "Its fitted results are available when it runs inside the engine's own pipelines.\n"
           "For Python usage, SelectKBest is the recommended alternative.",
    .keywords = kRfeKeywords,
    .score = ScoreKind::None,
    .none_text = NoneText::NoneWord,
};

namespace {
// Declared ahead to break a cycle: kSelectKBest needs the addresses of these tables, while the
// functions in them take kSelectKBest as a template argument.
extern PyMethodDef kSelectKBestMethods[];
extern PyGetSetDef kSelectKBestProperties[];
// Holds just the terminating entry, so RFE gains no fit or transform from this table.
PyMethodDef kRfeMethods[] = {{nullptr, nullptr, 0, nullptr}};
}  // namespace

constexpr ConcreteDef<ml::SelectKBest, ml::FittedSelectKBest> kSelectKBest{kSelectKBestSpec, &select_config,
                                                                          kSelectKBestMethods, kSelectKBestProperties};
constexpr ConcreteDef<RfeSettings, RfeResult> kRFE{kRfeSpec, &rfe_config, kRfeMethods, nullptr, &rfe_repr};

namespace {

// Arguments are parsed before the model is fetched, so a bad call is reported ahead of a missing
// fit. The C method table calls this directly, hence the guarded_call around the body.
PyObject* select_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<kSelectKBest>(self);
    const XArgument<kSelectKBest> call(o, o.info->transform_name, args, nargs, kwnames);
    auto model = model_or_raise(o, o.info->not_fitted_call);
    std::expected<ml::Matrix, ml::MlError> out;
    {
      // The model and the input are both obtained before the lock is released; the block ends
      // before unwrapping, which may raise.
      GilRelease unlocked;
      out = model->transform(call.x.matrix());
    }
    // release() hands the new reference to the interpreter, as a C method must.
    return matrix_from(unwrap_ml(std::move(out))).release().ptr();
  });
}

// The member pointer is a template parameter, so one getter serves both scores_ and pvalues_.
template <std::vector<double> ml::FittedSelectKBest::*Field>
PyObject* select_values(PyObject* self, void*) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<kSelectKBest>(self);
    // The shared borrow is held until the vector has been converted.
    SharedBorrow borrow(o.borrow);
    auto model = model_or_raise(o, o.info->not_fitted_property);
    return vector_from((*model).*Field).release().ptr();
  });
}

// kFastcall matches functions that take an argument array plus keyword names; an entry with
// another signature needs other flags. The all-null entry ends the table.
PyMethodDef kSelectKBestMethods[] = {
    {"fit", fastcall<&supervised_fit<kSelectKBest>>(), kFastcall,
     "fit($self, x, y)\n--\n\nFit on training data (requires target y)."},
    {"transform", fastcall<&select_transform>(), kFastcall, "transform($self, x)\n--\n\nSelect top-k features from X."},
    {nullptr, nullptr, 0, nullptr},
};
// The null setters make both attributes read-only.
PyGetSetDef kSelectKBestProperties[] = {
    {"scores_", &select_values<&ml::FittedSelectKBest::scores_>, nullptr, "Per-feature scores.", nullptr},
    {"pvalues_", &select_values<&ml::FittedSelectKBest::pvalues_>, nullptr, "Per-feature p-values.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

}  // namespace rudivir::python::ml_area
