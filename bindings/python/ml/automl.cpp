// AutoMl: classify and regress run the engine's automatic model search over its
// curated candidate lists and return the rankings as a dict. Arguments are
// converted first; the search then runs without the interpreter lock.
#include "automl.h"

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "ml/arrays.h"
#include "ml/automl/automl.h"
#include "ml_error.h"
#include "toolkit/binding.h"

namespace rudivir::python::ml_area {
namespace {

// Turns one Python call into one engine search and the engine's answer into plain Python
// containers. automl_type defines the class, and both of its static methods go through run_search,
// differing only in the engine function they pass. There config_of reads the options dict key by
// key, by way of read_key and config_entry, into a C++ struct, so that the search needs no Python
// object while the lock is released. Once the lock is back, result_to_py copies the rankings and
// the summary into the returned dict.
constexpr const char* kAutoMlDoc =
    "Automated model selection \xE2\x80\x94 evaluate a curated set of estimators with\n"
    "cross-validated grid search and rank them by their best mean score.\n"
    "\n"
    "A static-method namespace: the class is never instantiated.\n"
    "\n"
    "`config` mirrors AutoMlConfig, a dict with the optional keys:\n"
    "    scoring (str): scorer name; \"accuracy\" for classify, \"r2\" for regress.\n"
    "    cv_folds (int): number of cross-validation folds (default 5).\n"
    "    max_estimators (int): use only the first that many candidates.\n"
    "    random_state (int): seed of the fold shuffling (none: fresh folds per call).\n"
    "    time_budget_secs (float): start no candidate once this many seconds passed.\n"
    "    max_trials (int): start no candidate once this many parameter combinations\n"
    "        have been started.\n"
    "\n"
    "The result is a dict with the keys rankings, best_estimator_name, best_score,\n"
    "scoring, elapsed_secs and early_stop; each ranking is a dict with estimator_name,\n"
    "best_params, best_score and rank (best first, rank 1 = best).\n"
    "\n"
    "The fitted best model is not returned: it cannot cross the dict boundary. Use\n"
    "GridSearchCV for a fitted, predict-capable handle.\n"
    "\n"
    "Example:\n"
    "    result = AutoMl.classify(x, y, {\"random_state\": 0})\n"
    "    print(result[\"best_estimator_name\"], result[\"best_score\"])";

// An empty tag: pybind11 binds a Python class to a C++ type, and with static methods only there is
// no state to hold.
struct AutoMlClass {};

ClassType automl_class{"AutoMl"};

// The entry `key` of the config dict, or null when absent (None is present).
PyObject* config_entry(const py::dict& config, const char* key) {
  // The lookup needs a Python string for the key. This is a new reference, dropped right after the
  // lookup so that neither the return nor the throw below leaks it.
  PyObject* name = PyUnicode_FromString(key);
  if (name == nullptr) throw py::error_already_set();
  PyObject* value = PyDict_GetItemWithError(config.ptr(), name);
  Py_DECREF(name);
  // Null alone is ambiguous: PyDict_GetItemWithError returns it both for an absent key and for a
  // failed lookup, and sets an exception only for the failure.
  if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
  // This is a borrowed reference, good only while the dict keeps the entry.
  return value;
}

// The result type is taken from an unevaluated call of `extract`, so one template serves strings,
// integers and floats.
template <typename F>
auto read_key(const py::dict& config, const char* key, F&& extract)
    -> std::optional<std::decay_t<decltype(extract(py::handle()))>> {
  PyObject* value = config_entry(config, key);
  // Only an absent key gives nullopt. A key present with the value None goes on to `extract` like
  // any other value.
  if (value == nullptr) return std::nullopt;
  return argument(key, [&] { return extract(py::handle(value)); });
}

// Starts from the engine's default configuration. `scoring` and `cv_folds` are overwritten only
// when their key is present, while the other four are assigned whole, so an absent key leaves them
// empty. For example {"cv_folds": 3} sets three folds, keeps the default scoring and empties the
// four optional limits and seed.
ml::AutoMlConfig config_of(py::handle object) {
  ml::AutoMlConfig config;
  if (object.is_none()) return config;
  const py::dict dict = argument("config", [&] { return extract_dict(object); });
  const auto u64 = [](py::handle v) { return extract_u64(v); };
  if (auto s = read_key(dict, "scoring", [](py::handle v) { return extract_string(v); })) config.scoring = *s;
  if (auto folds = read_key(dict, "cv_folds", u64)) config.cv_folds = *folds;
  config.max_estimators = read_key(dict, "max_estimators", u64);
  config.random_state = read_key(dict, "random_state", u64);
  config.time_budget_secs = read_key(dict, "time_budget_secs", [](py::handle v) { return extract_f64(v); });
  config.max_trials = read_key(dict, "max_trials", u64);
  return config;
}

py::object param_to_py(const ml::ParamValue& value) {
  return std::visit(
      [](const auto& v) -> py::object {
        using T = std::decay_t<decltype(v)>;
        // The null alternative needs its own branch to become None; the rest go to the py::cast
        // overload of their own type.
        if constexpr (std::is_same_v<T, ml::ParamNull>) {
          return py::none();
        } else {
          return py::cast(v);
        }
      },
      value);
}

// Call with the interpreter lock held. Order and rank are taken as the engine gives them; nothing
// is sorted or numbered here.
py::dict result_to_py(const ml::AutoMlResult& result) {
  py::list rankings;
  for (const ml::AutoMlRanking& r : result.rankings) {
    // Both dicts are created anew on each pass. Dicts declared outside the loop would be shared by
    // all rankings.
    py::dict params;
    for (const auto& [name, value] : r.best_params) params[py::str(name)] = param_to_py(value);
    py::dict ranking;
    ranking["estimator_name"] = py::str(r.estimator_name);
    ranking["best_params"] = std::move(params);
    ranking["best_score"] = py::float_(r.best_score);
    ranking["rank"] = py::int_(r.rank);
    rankings.append(std::move(ranking));
  }
  py::dict out;
  out["rankings"] = std::move(rankings);
  out["best_estimator_name"] = py::str(result.best_estimator_name);
  out["best_score"] = py::float_(result.best_score);
  out["scoring"] = py::str(result.scoring);
  out["elapsed_secs"] = py::float_(result.elapsed_secs);
  out["early_stop"] = py::bool_(result.early_stop);
  return out;
}

using Task = std::expected<ml::AutoMlResult, ml::MlError> (*)(ml::MatrixView, ml::VectorView,
                                                              const ml::AutoMlConfig&);

py::dict run_search(Task task, py::handle x, py::handle y, py::handle config) {
  // The arrays are checked before the config, so a bad `x` is reported ahead of a bad option. Both
  // ArrayArgs are declared outside the unlocked block, which keeps the views valid during the
  // search and lets their destructors run with the lock held.
  const ArrayArg xs = matrix_arg("x", x);
  const ArrayArg ys = vector_arg("y", y);
  const ml::AutoMlConfig settings = config_of(config);
  std::expected<ml::AutoMlResult, ml::MlError> result;
  {
    GilRelease unlocked;
    result = task(xs.matrix(), ys.vector(), settings);
    // The fitted models are dropped here, without the lock.
    if (result) result->best_model.reset();
  }
  return result_to_py(unwrap_ml(std::move(result)));
}

}  // namespace

py::handle automl_type(py::module_ module) {
  return automl_class.get_or_create([&] {
    DocOptions options;
    py::class_<AutoMlClass> cls(module, "AutoMl", kAutoMlDoc);
    // The doc string is a temporary that lives to the end of this statement, which is enough
    // because pybind11 copies it when it registers the method.
    cls.def_static(
        "classify",
        [](py::handle x, py::handle y, py::handle config) { return run_search(&ml::AutoMl::classify, x, y, config); },
        py::arg("x"), py::arg("y"), py::arg("config") = py::none(),
        signature_doc("classify", "x, y, config=None", "Auto-select a classifier; returns the ranked-results dict.")
            .c_str());
    cls.def_static(
        "regress",
        [](py::handle x, py::handle y, py::handle config) { return run_search(&ml::AutoMl::regress, x, y, config); },
        py::arg("x"), py::arg("y"), py::arg("config") = py::none(),
        signature_doc("regress", "x, y, config=None", "Auto-select a regressor; returns the ranked-results dict.")
            .c_str());
    forbid_python_construction(cls);
    set_class_module(cls, "rudivir.ml");
    return py::object(cls);
  });
}

}  // namespace rudivir::python::ml_area
