// ExperimentTracker: records training runs, their parameters, metric series,
// tags and artifacts, in memory or as JSON files in a directory.
#include "experiment_tracker.h"

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ml/engine/local_tracker.h"
#include "ml/engine/tracker.h"
#include "ml/estimator_class.h"
#include "ml_error.h"
#include "toolkit/binding.h"
#include "toolkit/gil.h"

namespace rudivir::python::ml_area {
namespace {

// Exposes the engine's experiment tracker to Python as a class whose methods share one path. Each
// method converts its arguments to C++ values or views while the interpreter lock is held, then
// passes a small callable to tracker_call, which runs the engine unlocked and raises its error
// after relocking. Results come back as C++ records and are turned into new dicts, lists and
// tuples, so changing them in Python does not alter the tracker. The choice between memory and a
// directory is made once, in the constructor, and the other methods do not depend on it.
constexpr const char* kTrackerDoc =
    "Experiment tracker \xE2\x80\x94 record training runs, hyperparameters, and metrics.\n"
    "\n"
    "The default store keeps runs in memory; they are lost when the process exits.\n"
    "Pass `local_dir` to persist every run as a JSON file on disk (artifacts go to a\n"
    "directory beside it); a tracker opened later on the same directory continues its\n"
    "run numbering.\n"
    "\n"
    "Example:\n"
    "    tracker = ExperimentTracker()\n"
    "    run_id = tracker.start_run(\"trial-1\", experiment=\"baseline\")\n"
    "    tracker.log_param(run_id, \"lr\", 0.01)\n"
    "    tracker.log_metric(run_id, \"loss\", 0.9, step=0)\n"
    "    tracker.log_metric(run_id, \"loss\", 0.5, step=1)\n"
    "    tracker.end_run(run_id)\n"
    "    assert tracker.get_run(run_id)[\"status\"] == \"COMPLETED\"";

// The constructor fills the tracker on both of its paths before handing the object out, which is
// why tracker_of dereferences it without a test. Calls take the borrow as shared and drop the
// interpreter lock, so calls from several Python threads can overlap inside one engine tracker;
// the interpreter lock does not serialise them.
struct TrackerObject {
  std::unique_ptr<ml::ExperimentTracker> tracker;
  BorrowFlag borrow;
};

ClassType experiment_tracker_class{"ExperimentTracker"};

// The view points into the Python string rather than a copy, so it may be used only while the
// argument object is alive. The name is given to argument() so that a failed conversion can be
// tied to its parameter.
std::string_view str_arg(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_str(value); });
}

// None, bool (NumPy's too), a 64-bit int, anything with a float value, str: in
// that order.
ml::ParamValue param_value(py::handle value) {
  PyObject* o = value.ptr();
  if (value.is_none()) return ml::ParamNull{};
  // Bools must be tested before integers: Python's bool is a subclass of int, so True would
  // otherwise be stored as 1. NumPy's bool is recognised by type name, which needs no NumPy
  // import, and the prefix covers both "numpy.bool" and "numpy.bool_".
  if (PyBool_Check(o) || std::string_view(Py_TYPE(o)->tp_name).starts_with("numpy.bool")) {
    return extract_bool(value);
  }
  if (PyLong_Check(o) || PyIndex_Check(o)) {
    // PyNumber_Index lets NumPy integers and other __index__ types take the same path as int. If
    // it raises, the error is cleared and the value is tried as a float.
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (index) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
      // The value -1 is both a legal result and the error marker, so it counts as a failure only
      // with an error set. For example, 2**63 - 1 is kept as an integer, while 2**63 sets overflow
      // and goes on to be stored as the float 9223372036854775808.0.
      if (!(v == -1 && PyErr_Occurred()) && overflow == 0) return static_cast<std::int64_t>(v);
    }
    PyErr_Clear();  // too large for 64 bits: a float below
  }
  // Strings skip the float attempt, so "0.01" stays text. An int too large even for a double, such
  // as 10**400, fails here as well and ends in the TypeError below.
  if (!PyUnicode_Check(o)) {
    double f = PyFloat_AsDouble(o);
    if (!(f == -1.0 && PyErr_Occurred())) return f;
    PyErr_Clear();
  } else {
    return std::string(extract_str(value));
  }
  throw_python(PyExc_TypeError, "unsupported param value type: " + type_name(value));
}

// The whole dict is converted before the map reaches the tracker, so an unsupported value or a key
// that is not a string raises before any parameter is logged.
ml::ParamMap param_map(py::handle params) {
  py::dict dict = argument("params", [&] { return extract_dict(params); });
  ml::ParamMap out;
  walk_dict(dict.ptr(), [&](PyObject* key, PyObject* value) {
    std::string name(extract_str(key));
    out.insert_or_assign(std::move(name), param_value(value));
  });
  return out;
}

py::object optional_millis(const std::optional<core::Timestamp>& t) {
  if (!t) return py::none();
  return py::int_(ml::to_unix_millis(*t));
}

// Builds the dict from a record already copied out of the tracker, and creates Python objects
// throughout, so it must run with the interpreter lock held. Times are Unix milliseconds, and an
// absent experiment name or end time becomes None.
py::dict run_to_dict(const ml::RunRecord& run) {
  py::dict out;
  out["run_id"] = to_py_str(run.run_id);
  out["name"] = to_py_str(run.name);
  // The cast to py::object gives both branches of the conditional a common type.
  out["experiment_name"] = run.experiment_name ? py::object(to_py_str(*run.experiment_name)) : py::none();
  out["status"] = to_py_str(ml::to_string(run.status));
  out["start_time_ms"] = py::int_(ml::to_unix_millis(run.start_time));
  out["end_time_ms"] = optional_millis(run.end_time);
  py::dict params;
  // param_to_py restores the stored kind, so an int logged as 3 reads back as an int and a missing
  // value as None.
  for (const auto& [key, value] : run.params) params[to_py_str(key)] = param_to_py(value);
  out["params"] = params;
  py::dict metrics;
  for (const auto& [key, entries] : run.metrics) {
    // A list made with a size starts with empty slots, so the loop must fill each index before the
    // list is handed out; the runs and artifacts lists are built the same way.
    py::list points(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      py::dict point;
      point["step"] = py::int_(entries[i].step);
      point["value"] = py::float_(entries[i].value);
      point["timestamp_ms"] = py::int_(ml::to_unix_millis(entries[i].timestamp));
      points[i] = point;
    }
    metrics[to_py_str(key)] = points;
  }
  out["metrics"] = metrics;
  py::dict tags;
  for (const auto& [key, value] : run.tags) tags[to_py_str(key)] = to_py_str(value);
  out["tags"] = tags;
  py::list artifacts(run.artifacts.size());
  for (std::size_t i = 0; i < run.artifacts.size(); ++i) {
    py::dict artifact;
    artifact["name"] = to_py_str(run.artifacts[i].name);
    artifact["size_bytes"] = py::int_(run.artifacts[i].size_bytes);
    artifact["timestamp_ms"] = py::int_(ml::to_unix_millis(run.artifacts[i].timestamp));
    artifacts[i] = artifact;
  }
  out["artifacts"] = artifacts;
  return out;
}

ml::ExperimentTracker& tracker_of(TrackerObject& self) { return *self.tracker; }

// Runs a call of the tracker without the interpreter lock, since the directory
// store reads and writes files and waits for other processes' locks, and raises
// its error once the lock is back. Arguments are converted before: the views
// they hold stay valid, as the caller keeps the objects.
template <typename Call>
auto tracker_call(TrackerObject& self, Call&& call) {
  using Result = decltype(call(tracker_of(self)));
  // Taken before the lock is dropped and released after it is back, so the borrow covers the whole
  // engine call and its flag is changed only under the interpreter lock.
  SharedBorrow borrow(self.borrow);
  // Declared outside the inner block so that the result outlives the unlocked section. The
  // callable must touch no Python object, as it runs inside that section.
  std::optional<Result> result;
  {
    GilRelease released;
    result.emplace(call(tracker_of(self)));
  }
  // Engine calls that can fail return an expected value, which is unwrapped or raised here with
  // the lock held. Plain results, such as the run count used by __repr__, have nothing to unwrap
  // and are moved out as they are.
  if constexpr (requires(Result r) { unwrap_ml(std::move(r)); }) {
    return unwrap_ml(std::move(*result));
  } else {
    return std::move(*result);
  }
}

void define_members(py::class_<TrackerObject>& cls) {
  cls.def(py::init([](py::handle local_dir) {
            std::optional<std::string> dir;
            // Copied into an owned string, and only when given: None selects the in-memory store,
            // while an empty string still counts as a directory and is passed to open.
            if (!local_dir.is_none()) dir = std::string(str_arg("local_dir", local_dir));
            auto self = std::make_unique<TrackerObject>();
            if (dir) {
              // Opening the directory may block on file access, so it runs unlocked. The inner
              // lambda ends before unwrap_ml starts, which brings the lock back before an error is
              // raised; in that case the half-built object is freed by its unique_ptr.
              auto backend = unwrap_ml([&] {
                GilRelease released;
                return ml::LocalTrackerBackend::open(*dir);
              }());
              self->tracker = std::make_unique<ml::ExperimentTracker>(std::move(backend));
            } else {
              self->tracker = std::make_unique<ml::ExperimentTracker>();
            }
            return self;
          }),
          py::arg("local_dir") = py::none(), signature_doc("__init__", "self, local_dir=None").c_str());

  cls.def(
      "start_run",
      [](TrackerObject& self, py::handle name, py::handle experiment) {
        std::string_view run_name = str_arg("name", name);
        std::optional<std::string_view> exp;
        // None stays an empty optional, so the tracker can tell a run without an experiment from
        // one whose experiment name is an empty string.
        if (!experiment.is_none()) exp = str_arg("experiment", experiment);
        return to_py_str(tracker_call(self, [&](ml::ExperimentTracker& t) { return t.start_run(run_name, exp); }));
      },
      py::arg("name"), py::arg("experiment") = py::none(),
      signature_doc("start_run", "$self, name, experiment=None",
                    "Start a new run.\n\n"
                    "Args:\n"
                    "    name: Human-readable run name.\n"
                    "    experiment: Optional experiment name to group the run under.\n\n"
                    "Returns:\n"
                    "    The run ID.")
          .c_str());

  cls.def(
      "log_param",
      [](TrackerObject& self, py::handle run_id, py::handle key, py::handle value) {
        std::string_view id = str_arg("run_id", run_id);
        std::string_view k = str_arg("key", key);
        ml::ParamValue v = argument("value", [&] { return param_value(value); });
        // Moving out of the captured value is sound because tracker_call invokes the callable
        // exactly once; its decltype use is never evaluated.
        tracker_call(self, [&](ml::ExperimentTracker& t) { return t.log_param(id, k, std::move(v)); });
      },
      py::arg("run_id"), py::arg("key"), py::arg("value"),
      signature_doc("log_param", "$self, run_id, key, value", "Log a single hyperparameter (name -> value).").c_str());

  cls.def(
      "log_params",
      [](TrackerObject& self, py::handle run_id, py::handle params) {
        std::string_view id = str_arg("run_id", run_id);
        ml::ParamMap map = argument("params", [&] { return param_map(params); });
        tracker_call(self, [&](ml::ExperimentTracker& t) { return t.log_params(id, map); });
      },
      py::arg("run_id"), py::arg("params"),
      signature_doc("log_params", "$self, run_id, params", "Log multiple hyperparameters from a dict.").c_str());

  cls.def(
      "log_metric",
      [](TrackerObject& self, py::handle run_id, py::handle key, py::handle value, py::handle step) {
        std::string_view id = str_arg("run_id", run_id);
        std::string_view k = str_arg("key", key);
        double v = argument("value", [&] { return extract_f64(value); });
        std::optional<std::uint64_t> s;
        // An omitted step is passed on as absent, not as 0, since 0 is a valid explicit step and
        // absence is what asks for auto-increment. With two values already logged for the metric,
        // the next one without a step gets step 2.
        if (!step.is_none()) s = argument("step", [&] { return extract_u64(step); });
        tracker_call(self, [&](ml::ExperimentTracker& t) { return t.log_metric(id, k, v, s); });
      },
      py::arg("run_id"), py::arg("key"), py::arg("value"), py::arg("step") = py::none(),
      signature_doc("log_metric", "$self, run_id, key, value, step=None",
                    "Log a metric value, optionally at a specific step.\n\n"
                    "Without a step, the step auto-increments (the number of values already\n"
                    "logged for the metric). The value must be finite: NaN and infinities are\n"
                    "rejected.")
          .c_str());

  cls.def(
      "log_metrics",
      [](TrackerObject& self, py::handle run_id, py::handle metrics) {
        std::string_view id = str_arg("run_id", run_id);
        py::dict dict = argument("metrics", [&] { return extract_dict(metrics); });
        std::map<std::string, double> values;
        // Values are gathered completely before the single tracker call. With {"loss": 0.5, "acc":
        // nan} the ValueError for acc leaves the loop early, so loss is not recorded either.
        walk_dict(dict.ptr(), [&](PyObject* key, PyObject* value) {
          std::string name(extract_str(key));
          double v = extract_f64(value);
          // Checked here so that one bad value records none of the dict.
          if (!std::isfinite(v)) throw_python(PyExc_ValueError, ml::non_finite_metric(v, name).message());
          values.insert_or_assign(std::move(name), v);
        });
        tracker_call(self, [&](ml::ExperimentTracker& t) { return t.log_metrics(id, values); });
      },
      py::arg("run_id"), py::arg("metrics"),
      signature_doc("log_metrics", "$self, run_id, metrics",
                    "Log multiple metrics at once from a `{name: value}` dict.")
          .c_str());

  cls.def(
      "log_artifact",
      [](TrackerObject& self, py::handle run_id, py::handle name, py::handle data) {
        std::string_view id = str_arg("run_id", run_id);
        std::string_view artifact = str_arg("name", name);
        std::string_view bytes = argument("data", [&] {
          if (!PyBytes_Check(data.ptr())) throw_not_instance(data, "bytes");
          // The view covers the object's own buffer without copying, and the explicit size keeps
          // embedded zero bytes. Reading it unlocked relies on bytes being immutable, which is why
          // a bytearray, whose contents can change or move, is refused.
          return std::string_view(PyBytes_AS_STRING(data.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())));
        });
        tracker_call(self, [&](ml::ExperimentTracker& t) { return t.log_artifact(id, artifact, bytes); });
      },
      py::arg("run_id"), py::arg("name"), py::arg("data"),
      signature_doc("log_artifact", "$self, run_id, name, data",
                    "Log raw artifact bytes (model weights, plot SVG, JSON report, ...).")
          .c_str());

  cls.def(
      "set_tag",
      [](TrackerObject& self, py::handle run_id, py::handle key, py::handle value) {
        std::string_view id = str_arg("run_id", run_id);
        std::string_view k = str_arg("key", key);
        std::string_view v = str_arg("value", value);
        tracker_call(self, [&](ml::ExperimentTracker& t) { return t.set_tag(id, k, v); });
      },
      py::arg("run_id"), py::arg("key"), py::arg("value"),
      signature_doc("set_tag", "$self, run_id, key, value", "Set a free-form tag on a run.").c_str());

  // The three ways to end a run differ only in name, docstring and engine method, so one table
  // drives their registration. Another ending needs just one more row, provided its engine method
  // has the same signature.
  struct Ending {
    const char* name;
    const char* doc;
    std::expected<void, ml::MlError> (ml::ExperimentTracker::*op)(std::string_view);
  };
  for (const Ending& e : {Ending{"end_run", "Mark a run as completed.", &ml::ExperimentTracker::end_run},
                          Ending{"fail_run", "Mark a run as failed.", &ml::ExperimentTracker::fail_run},
                          Ending{"kill_run", "Mark a run as killed.", &ml::ExperimentTracker::kill_run}}) {
    cls.def(
        e.name,
        [op = e.op](TrackerObject& self, py::handle run_id) {
          std::string_view id = str_arg("run_id", run_id);
          tracker_call(self, [&](ml::ExperimentTracker& t) { return (t.*op)(id); });
        },
        py::arg("run_id"), signature_doc(e.name, "$self, run_id", e.doc).c_str());
  }

  cls.def(
      "get_run",
      [](TrackerObject& self, py::handle run_id) {
        std::string_view id = str_arg("run_id", run_id);
        // The engine call ends, with its borrow released and the lock back, before the conversion
        // to Python objects begins.
        return run_to_dict(tracker_call(self, [&](ml::ExperimentTracker& t) { return t.get_run(id); }));
      },
      py::arg("run_id"),
      signature_doc("get_run", "$self, run_id", "Get a run as a dict with status/params/metrics/tags/artifacts.")
          .c_str());

  cls.def(
      "list_runs",
      [](TrackerObject& self) {
        // The records are fetched in one call and keep the order the tracker returns. The dicts
        // are then built from that copy, so runs started meanwhile do not show up in the list.
        std::vector<ml::RunRecord> runs = tracker_call(self, [](ml::ExperimentTracker& t) { return t.list_runs(); });
        py::list out(runs.size());
        for (std::size_t i = 0; i < runs.size(); ++i) out[i] = run_to_dict(runs[i]);
        return out;
      },
      signature_doc("list_runs", "$self", "List all runs (newest first).").c_str());

  cls.def(
      "get_metric_history",
      [](TrackerObject& self, py::handle run_id, py::handle key) {
        std::string_view id = str_arg("run_id", run_id);
        std::string_view k = str_arg("key", key);
        std::vector<ml::MetricEntry> history =
            tracker_call(self, [&](ml::ExperimentTracker& t) { return t.get_metric_history(id, k); });
        py::list out(history.size());
        for (std::size_t i = 0; i < history.size(); ++i) {
          // Each entry becomes a tuple of two integers around a float, in the order step, value,
          // time. A metric with an empty history gives an empty list.
          out[i] = py::make_tuple(history[i].step, history[i].value, ml::to_unix_millis(history[i].timestamp));
        }
        return out;
      },
      py::arg("run_id"), py::arg("key"),
      signature_doc("get_metric_history", "$self, run_id, key",
                    "Get the full time series of a metric as (step, value, timestamp_ms) tuples.")
          .c_str());

  cls.def(
      "plot_training_history",
      [](TrackerObject& self, py::handle run_id) {
        std::string_view id = str_arg("run_id", run_id);
        // The chart is rendered by the engine while other Python threads can run; only the
        // conversion of the finished SVG text to a str needs the lock.
        return to_py_str(tracker_call(self, [&](ml::ExperimentTracker& t) { return t.plot_training_history(id); }));
      },
      py::arg("run_id"),
      signature_doc("plot_training_history", "$self, run_id", "Render an SVG line chart of all metrics for a run.")
          .c_str());

  cls.def(
      "__repr__",
      [](TrackerObject& self) {
        // The size is taken inside the callable, so the record list is also destroyed unlocked and
        // just a number comes back. The count covers every run the tracker lists, whatever its
        // status, and with a directory store even a repr may wait for files.
        const std::size_t runs = tracker_call(self, [](ml::ExperimentTracker& t) { return t.list_runs().size(); });
        return "ExperimentTracker(runs=" + std::to_string(runs) + ")";
      },
      signature_doc("__repr__", "$self").c_str());
}

}  // namespace

// Hands a builder to the class holder and returns a handle, which owns no reference, so the holder
// must keep the type alive.
py::handle experiment_tracker_type(py::module_ module) {
  return experiment_tracker_class.get_or_create([&] {
    DocOptions options;
    py::class_<TrackerObject> cls(module, "ExperimentTracker",
                                  signature_doc("ExperimentTracker", "local_dir=None", kTrackerDoc).c_str());
    define_members(cls);
    // pybind11 derives __module__ from the module the class is created in, so the public name has
    // to be set after the class exists.
    set_class_module(cls, "rudivir.ml");
    return py::object(cls);
  });
}

}  // namespace rudivir::python::ml_area
