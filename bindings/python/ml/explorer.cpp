// data_profile, DataExplorer and AlertConfig: the explorer profiles a float64
// matrix without the interpreter lock and its profile and alerts come back as
// plain dictionaries (data_profile_to_py, alert_to_py).
#include "ml/explorer.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ml/arrays.h"
#include "ml/core/number_text.h"
#include "ml/explorer/alerts.h"
#include "ml/explorer/profile.h"
#include "ml/ml_error.h"
#include "toolkit/binding.h"
#include "toolkit/docs.h"
#include "toolkit/extract.h"
#include "toolkit/gil.h"
#include "toolkit/module_add.h"
#include "toolkit/sequence.h"

namespace rudivir::python::ml_area {

namespace {

namespace ex = ml::explorer;

// An array argument becomes a matrix view with optional column names, the engine profiles it, and
// the resulting DataProfile is turned into dictionaries once the interpreter lock is held again.
// DataExplorer keeps its own copy of an AlertConfig and, between profiling and conversion, fills
// the alerts from it; the module function leaves that step out. Drift detection profiles two
// matrices and compares them without reading the configuration. The Python classes are built
// through get_or_create, and building DataExplorer first asks for AlertConfig, because its
// constructor checks arguments against that type.
struct AlertConfig {
  double high_correlation_threshold = 0.9;
  double high_null_pct_threshold = 0.05;
  std::uint64_t constant_threshold = 1;  // carried and shown; no rule reads it
  double high_cardinality_ratio = 0.9;
  double skewness_threshold = 2.0;
  double zero_pct_threshold = 0.5;
  double imbalance_ratio_threshold = 0.1;
  double duplicate_pct_threshold = 0.0;

  // The values are positional and follow the order of the engine's struct, not the order of the
  // fields above: the null limit comes before the correlation limit. They are all doubles, so two
  // swapped entries would still compile. The imbalance ratio is inverted on the way: the default
  // 0.1 is passed as 1.0 - 0.1 = 0.9, so raising the Python setting lowers the engine's limit.
  ex::AlertThresholds thresholds() const {
    return {high_null_pct_threshold, high_correlation_threshold, skewness_threshold, high_cardinality_ratio,
            zero_pct_threshold,      duplicate_pct_threshold,    1.0 - imbalance_ratio_threshold};
  }
};

struct ExplorerObject {
  // Held by value, so the explorer keeps no reference to the Python object it was configured from.
  AlertConfig config;
};

ClassType alert_config_class{"AlertConfig"};
ClassType data_explorer_class{"DataExplorer"};
PyObject* g_data_profile = nullptr;

// Presence is tested, not the number, so a stored 0.0 stays 0.0 and only a missing value becomes
// None. Both arms are wrapped in py::object to give the conditional one common type.
py::object optional_float(const std::optional<double>& v) {
  return v ? py::object(py::float_(*v)) : py::object(py::none());
}

// Shared by profile alerts and drift alerts, so both kinds carry the same four keys; renaming one
// changes both results.
py::dict alert_to_py(const ex::Alert& a) {
  py::dict d;
  d["column"] = to_py_str(a.column);
  d["type"] = py::str(ex::text(a.type));
  d["severity"] = py::str(ex::text(a.severity));
  d["message"] = to_py_str(a.message);
  return d;
}

// Keeps the engine's order. No alerts gives an empty list, not None.
py::list alerts_to_py(const std::vector<ex::Alert>& alerts) {
  py::list out;
  for (const ex::Alert& a : alerts) out.append(alert_to_py(a));
  return out;
}

// Takes the profile as an rvalue because the correlation matrix is moved out of it; the caller
// must not use the profile afterwards.
py::dict data_profile_to_py(ex::DataProfile&& p) {
  py::dict d;
  d["n_rows"] = py::int_(p.n_rows);
  d["n_columns"] = py::int_(p.n_columns);
  d["duplicate_rows"] = py::int_(p.duplicate_rows);
  d["duplicate_pct"] = py::float_(p.duplicate_pct);
  d["memory_bytes"] = py::int_(p.memory_bytes);
  py::list columns;
  for (const ex::ColumnProfile& c : p.columns) {
    py::dict col;
    col["name"] = to_py_str(c.name);
    col["count"] = py::int_(c.count);
    col["null_count"] = py::int_(c.null_count);
    col["null_pct"] = py::float_(c.null_pct);
    col["unique_count"] = py::int_(c.unique_count);
    col["cardinality_ratio"] = py::float_(c.cardinality_ratio);
    // From here to kurtosis a statistic the engine left empty is still present as a key, with the
    // value None, so every column dictionary has the same keys.
    col["mean"] = optional_float(c.mean);
    col["std"] = optional_float(c.std);
    col["min"] = optional_float(c.min);
    col["max"] = optional_float(c.max);
    col["median"] = optional_float(c.median);
    col["q25"] = optional_float(c.q25);
    col["q75"] = optional_float(c.q75);
    col["skewness"] = optional_float(c.skewness);
    col["kurtosis"] = optional_float(c.kurtosis);
    col["dtype"] = py::str(ex::dictionary_text(c.dtype));
    columns.append(std::move(col));
  }
  d["columns"] = std::move(columns);
  // Unlike the column statistics, a missing correlation matrix leaves the key out altogether, so
  // callers have to test for it.
  if (p.correlations) d["correlations"] = matrix_from(std::move(*p.correlations));
  d["alerts"] = alerts_to_py(p.alerts);
  return d;
}

// None or a sequence of str (a single str is refused).
std::optional<std::vector<std::string>> names_arg(const char* name, py::handle value) {
  // None and an empty sequence stay distinct: None yields no vector at all, while an empty
  // sequence goes on as a vector without names.
  if (value.is_none()) return std::nullopt;
  return argument(name, [&] {
    // A str is itself a sequence of one-character strings, so without this test "ab" could be read
    // as the two names "a" and "b".
    if (PyUnicode_Check(value.ptr()))
      throw_python(PyExc_TypeError, "'str' object is not an instance of 'Sequence[str]'");
    return extract_str_sequence(value);
  });
}

// The profile of x with the given names, computed without the interpreter lock.
ex::DataProfile profile_of(const char* x_name, py::handle x, const char* names_name, py::handle names) {
  // The array holder must outlive the unlocked block below, where its matrix is read. Both
  // arguments are converted before the release, since conversion touches Python objects.
  const ArrayArg array = matrix_arg(x_name, x);
  const std::optional<std::vector<std::string>> given = names_arg(names_name, names);
  // Declared outside the block so that the result survives it and is unwrapped with the lock held.
  std::expected<ex::DataProfile, ml::MlError> result;
  {
    // The braces bound the release: the lock is back before unwrap_ml can raise a Python error.
    // Nothing inside the block may touch a Python object.
    GilRelease unlocked;
    // A null pointer tells the engine that no names were given; an empty list of names still
    // arrives as a non-null pointer.
    result = ex::profile(array.matrix(), given ? &*given : nullptr);
  }
  return unwrap_ml(std::move(result));
}

// Fields appear under their keyword names and in constructor order, so a new setting belongs in
// the same place in both. The one integer setting goes through std::to_string, the doubles through
// number_text.
std::string alert_config_repr(const AlertConfig& c) {
  return "AlertConfig(high_correlation_threshold=" + ml::number_text(c.high_correlation_threshold) +
         ", high_null_pct_threshold=" + ml::number_text(c.high_null_pct_threshold) +
         ", constant_threshold=" + std::to_string(c.constant_threshold) +
         ", high_cardinality_ratio=" + ml::number_text(c.high_cardinality_ratio) +
         ", skewness_threshold=" + ml::number_text(c.skewness_threshold) +
         ", zero_pct_threshold=" + ml::number_text(c.zero_pct_threshold) +
         ", imbalance_ratio_threshold=" + ml::number_text(c.imbalance_ratio_threshold) +
         ", duplicate_pct_threshold=" + ml::number_text(c.duplicate_pct_threshold) + ")";
}

// Passes the argument's name along with the conversion, so a failure can be tied to the setting
// that caused it.
double float_arg(const char* name, py::handle v) {
  return argument(name, [&] { return extract_f64(v); });
}

// Reached both from add_alert_config and from data_explorer_type, so the two can run in either
// order and still share one class.
py::handle alert_config_type(py::module_ module) {
  return alert_config_class.get_or_create([&] {
    // A named local, so it stays in effect for all definitions up to the end of the lambda.
    DocOptions options;
    py::class_<AlertConfig> cls(
        module, "AlertConfig",
        signature_doc("AlertConfig",
                      "high_correlation_threshold=0.9, high_null_pct_threshold=0.05, constant_threshold=1, "
                      "high_cardinality_ratio=0.9, skewness_threshold=2.0, zero_pct_threshold=0.5, "
                      "imbalance_ratio_threshold=0.1, duplicate_pct_threshold=0.0",
                      "Cross-SDK alert configuration\n\n"
                      "The field names and default values are fixed so that configuration written in\n"
                      "YAML or JSON round-trips without translation.")
            .c_str());
    // The parameters are plain handles, which leaves conversion to the body instead of pybind11.
    // They are converted in signature order, so with several bad values the first one is reported.
    // Each default is written three times, in the struct, in the signature text and in the py::arg
    // list, and the three must be changed together.
    cls.def(py::init([](py::handle corr, py::handle nulls, py::handle constant, py::handle cardinality,
                        py::handle skew, py::handle zeros, py::handle imbalance, py::handle duplicates) {
              AlertConfig c;
              c.high_correlation_threshold = float_arg("high_correlation_threshold", corr);
              c.high_null_pct_threshold = float_arg("high_null_pct_threshold", nulls);
              // Extracted as an unsigned 64-bit integer, unlike its seven neighbours, which are
              // doubles.
              c.constant_threshold = argument("constant_threshold", [&] { return extract_u64(constant); });
              c.high_cardinality_ratio = float_arg("high_cardinality_ratio", cardinality);
              c.skewness_threshold = float_arg("skewness_threshold", skew);
              c.zero_pct_threshold = float_arg("zero_pct_threshold", zeros);
              c.imbalance_ratio_threshold = float_arg("imbalance_ratio_threshold", imbalance);
              c.duplicate_pct_threshold = float_arg("duplicate_pct_threshold", duplicates);
              return c;
            }),
            py::arg("high_correlation_threshold") = 0.9, py::arg("high_null_pct_threshold") = 0.05,
            py::arg("constant_threshold") = 1, py::arg("high_cardinality_ratio") = 0.9,
            py::arg("skewness_threshold") = 2.0, py::arg("zero_pct_threshold") = 0.5,
            py::arg("imbalance_ratio_threshold") = 0.1, py::arg("duplicate_pct_threshold") = 0.0);
    // The settings are exposed read-only, so a configuration cannot be altered from Python through
    // these attributes after construction.
    cls.def_readonly("high_correlation_threshold", &AlertConfig::high_correlation_threshold);
    cls.def_readonly("high_null_pct_threshold", &AlertConfig::high_null_pct_threshold);
    cls.def_readonly("constant_threshold", &AlertConfig::constant_threshold);
    cls.def_readonly("high_cardinality_ratio", &AlertConfig::high_cardinality_ratio);
    cls.def_readonly("skewness_threshold", &AlertConfig::skewness_threshold);
    cls.def_readonly("zero_pct_threshold", &AlertConfig::zero_pct_threshold);
    cls.def_readonly("imbalance_ratio_threshold", &AlertConfig::imbalance_ratio_threshold);
    cls.def_readonly("duplicate_pct_threshold", &AlertConfig::duplicate_pct_threshold);
    cls.def("__repr__", &alert_config_repr);
    set_class_module(cls, "rudivir.ml");
    return py::object(cls);
  });
}

py::handle data_explorer_type(py::module_ module) {
  return data_explorer_class.get_or_create([&] {
    // Fetched before the class is defined because the constructor below captures this handle and
    // compares arguments with it. The handle owns no reference, so it relies on the AlertConfig
    // class staying alive.
    const py::handle config_type = alert_config_type(module);
    DocOptions options;
    py::class_<ExplorerObject> cls(
        module, "DataExplorer",
        signature_doc("DataExplorer", "alert_config=None", "Stateless data profiling and exploration engine").c_str());
    cls.def(py::init([config_type](py::handle given) {
              ExplorerObject o;
              // None keeps the default member values of AlertConfig.
              if (given.is_none()) return o;
              // Checking by hand gives an error that names the argument and the type received.
              // PyObject_TypeCheck also accepts subclasses of AlertConfig.
              if (!PyObject_TypeCheck(given.ptr(), reinterpret_cast<PyTypeObject*>(config_type.ptr())))
                throw_python(PyExc_TypeError, "argument 'alert_config': '" + type_name(given) +
                                                  "' object is not an instance of 'AlertConfig'");
              // The assignment copies the settings out of the Python object.
              o.config = given.cast<const AlertConfig&>();
              return o;
            }),
            py::arg("alert_config") = py::none());
    cls.def(
        "profile",
        [](const ExplorerObject& self, py::handle x, py::handle names) {
          ex::DataProfile p = profile_of("x", x, "feature_names", names);
          // Must follow profiling, since the rules read the finished profile, and precede the
          // conversion, which consumes it. The assignment replaces whatever alerts the profile
          // held. This step runs with the interpreter lock held.
          p.alerts = ex::generate_alerts(p, self.config.thresholds());
          return data_profile_to_py(std::move(p));
        },
        py::arg("x"), py::arg("feature_names") = py::none(),
        signature_doc("profile", "$self, x, feature_names=None",
                      "Profile a dataset using the configured AlertConfig. Returns a dict\n\n"
                      "with the keys n_rows, n_columns, columns, duplicate_rows, duplicate_pct,\n"
                      "memory_bytes and alerts (and correlations with at least two rows and columns).")
            .c_str());
    cls.def(
        "detect_drift",
        [](const ExplorerObject&, py::handle baseline_x, py::handle current_x, py::handle baseline_names,
           py::handle current_names) {
          // The baseline is converted and profiled completely before the current data is looked
          // at, so an error in the baseline is raised first. Each call releases and retakes the
          // lock on its own.
          const ex::DataProfile baseline = profile_of("baseline_x", baseline_x, "baseline_names", baseline_names);
          const ex::DataProfile current = profile_of("current_x", current_x, "current_names", current_names);
          // A profile without columns offers nothing to compare and is reported as invalid input
          // instead of giving an empty list of alerts.
          if (baseline.columns.empty() || current.columns.empty())
            error_from_display(ml::MlError::invalid_input("detect_drift requires non-empty profiles"));
          // These three limits are fixed here and positional; the explorer's AlertConfig has no
          // influence on them, which is why the self parameter is unnamed.
          return alerts_to_py(ex::detect_drift(baseline, current, {0.05, 0.2, 0.3}));
        },
        py::arg("baseline_x"), py::arg("current_x"), py::arg("baseline_names") = py::none(),
        py::arg("current_names") = py::none(),
        signature_doc("detect_drift", "$self, baseline_x, current_x, baseline_names=None, current_names=None",
                      "Compare two profiles and return per-column schema-drift alerts.\n\n"
                      "Args:\n    baseline_x: Baseline data matrix, shape (n_rows, n_cols).\n"
                      "    current_x: Current data matrix, shape (n_rows, n_cols).\n"
                      "    baseline_names: Optional column names of the baseline.\n"
                      "    current_names: Optional column names of the current data.\n\n"
                      "Returns:\n    A list of alert dicts with the keys column, type, severity, message.")
            .c_str());
    // A shortened form: it shows two of the eight settings under abbreviated labels that are not
    // the constructor's keywords, so the text cannot be evaluated back into an object.
    cls.def("__repr__", [](const ExplorerObject& self) {
      return "DataExplorer(alert_config=AlertConfig(high_corr=" +
             ml::number_text(self.config.high_correlation_threshold) +
             ", high_null=" + ml::number_text(self.config.high_null_pct_threshold) + ", ...))";
    });
    set_class_module(cls, "rudivir.ml");
    return py::object(cls);
  });
}

}  // namespace

// Follows the same path as DataExplorer.profile but never calls generate_alerts, so the alerts
// entry holds just what the engine's profile put there.
void add_data_profile(py::module_& module, const char* name) {
  DocOptions options;
  add_cached_function(
      g_data_profile, module, name,
      [](py::handle x, py::handle names) {
        return data_profile_to_py(profile_of("x", x, "feature_names", names));
      },
      py::arg("x"), py::arg("feature_names") = py::none(),
      signature_doc("data_profile", "x, feature_names=None", "Profile a dataset, returning comprehensive statistics.")
          .c_str());
}

// Requesting the type also creates AlertConfig if needed, but adds only DataExplorer under the
// given name here.
void add_data_explorer(py::module_& module, const char* name) { add_to_module(module, name, data_explorer_type(module)); }

void add_alert_config(py::module_& module, const char* name) { add_to_module(module, name, alert_config_type(module)); }

}  // namespace rudivir::python::ml_area
