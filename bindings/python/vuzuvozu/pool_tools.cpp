/*
 * Builds the Python classes for logging presets, background pool sampling and tracking of
 * checkouts held too long. Each builder function hands a lambda to a file-level ClassType, and
 * check_leaks and the guard constructor later fetch the record and detector types from those same
 * objects, so both types must exist by then. Arguments are read from Python while the interpreter
 * lock is held; starting, stopping and destroying the monitor then happen with it released. A
 * LeakDetector and its guards share one engine detector through a shared pointer, while a monitor
 * handle owns its task alone and protects it with a mutex.
 */
#include "vuzuvozu/pool_tools.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/log.h"
#include "dudirar_evuvozaz/leak_detector.h"
#include "dudirar_evuvozaz/pool_monitor.h"
#include "runtime.h"
#include "toolkit/binding.h"
#include "vuzuvozu/framework.h"
#include "vuzuvozu/pool.h"

namespace rudivir::python::vuzuvozu {

namespace dz = dudirar_evuvozaz;

namespace {

ClassType logging_class{"LoggingConfig"};
ClassType monitor_class{"PoolMonitorHandle"};
ClassType detector_class{"LeakDetector"};
ClassType record_class{"LeakRecord"};
ClassType guard_class{"CheckoutGuard"};

std::chrono::nanoseconds duration_arg(const char* name, py::handle value) {
  const double secs = argument(name, [&] { return extract_f64(value); });
  auto d = seconds_to_duration(name, secs);
  if (!d) throw_python(PyExc_ValueError, d.error());
  return d->to_chrono();
}

// ---- logging presets ----------------------------------------------------------------------

constexpr const char* kLevels[] = {"error", "warn", "info", "debug", "trace"};

// The values behind a Python LoggingConfig. Only getters are bound, so a preset does not change
// once it is made. The level is an index into kLevels and must stay within 0 to 4; the default 3
// means "debug".
struct LoggingObject {
  std::string preset;
  std::uint8_t level = 3;
  bool queries = false;
  bool results = false;
  bool timing = false;
};

// Hands a new preset to Python, which owns it from then on. The cast needs LoggingObject to be
// registered with pybind11; that holds because the callers are static methods of that very class.
py::object logging_value(std::string preset, std::uint8_t level, bool queries, bool results, bool timing) {
  return py::cast(std::make_unique<LoggingObject>(LoggingObject{std::move(preset), level, queries, results, timing}));
}

// The returned numbers are positions in kLevels, so the two must change together. "warning" is
// accepted as a second spelling of "warn": both give 1, which apply later reports as "warn".
// Matching is case-sensitive, so "INFO" raises ValueError.
std::uint8_t parse_level(std::string_view text) {
  if (text == "error") return 0;
  if (text == "warn" || text == "warning") return 1;
  if (text == "info") return 2;
  if (text == "debug") return 3;
  if (text == "trace") return 4;
  throw_python(PyExc_ValueError,
               fmt::format("unknown log level: '{}'. Valid levels: error, warn, info, debug, trace", text));
}

// ---- pool monitor ---------------------------------------------------------------------------

struct MonitorObject {
  // Guards the task pointer, not the monitor's own work. It is held just long enough to read a
  // sample or move the pointer out, and the interpreter lock is not released while it is held.
  // Releasing it there could deadlock with a thread that holds the interpreter lock and waits for
  // this mutex.
  std::mutex mu;
  std::unique_ptr<dz::PeriodicPoolMonitor> task;  // present from spawn to shutdown
  ~MonitorObject() {
    if (!task) return;
    // Destroying the monitor may take time, so the interpreter lock is given up for it, but only
    // when this thread holds it, since a lock that is not held cannot be released. The explicit
    // reset makes the destruction happen inside the scope of `release`; left to the member's own
    // destructor, it would run after the lock was taken back.
    if (PyGILState_Check()) {
      GilRelease release;
      task.reset();
    } else {
      task.reset();
    }
  }
};

// ---- leak detection -------------------------------------------------------------------------

struct DetectorObject {
  // Shared with each CheckoutGuard made from this object, so the engine detector stays alive until
  // the last guard is gone, even if Python drops the LeakDetector first.
  std::shared_ptr<dz::LeakDetector> detector;
};

struct RecordObject {
  dz::LeakRecord record;
};

struct GuardObject {
  // Optional because the object is created empty and the guard is put in place once the arguments
  // have been checked. It stays engaged after __exit__, which checks in without resetting it.
  std::optional<dz::CheckoutGuard> guard;
};

// Converts whole seconds and the remainder apart, so a large nanosecond count is not squeezed into
// a double in one piece. 1,500,000,000 ns gives 1 + 500,000,000 / 1e9 = 1.5. For negative values
// both parts carry the minus sign, so the sum still holds.
double seconds_of(std::chrono::nanoseconds d) {
  return static_cast<double>(d.count() / 1'000'000'000) + static_cast<double>(d.count() % 1'000'000'000) / 1e9;
}

}  // namespace

py::handle logging_config_type(py::module_ module) {
  return logging_class.get_or_create([&] {
    DocOptions options;
    py::class_<LoggingObject> cls(module, logging_class.name(),
                                  "Configurable logging presets for Vuzuvozu operations.\n"
                                  "\n"
                                  "Presets:\n"
                                  "- production: Errors only, no SQL logging.\n"
                                  "- development: SQL queries at DEBUG, results at TRACE.\n"
                                  "- quiet: No logging at all.\n"
                                  "- custom: Full control.\n"
                                  "\n"
                                  "Example::\n"
                                  "\n"
                                  "    LoggingConfig.development().apply()",
                                  py::is_final());
    cls.def_static("production", [] { return logging_value("production", 0, false, false, false); },
                   signature_doc("production", "", "Production preset: errors only, no SQL logging.").c_str());
    cls.def_static("development", [] { return logging_value("development", 3, true, true, true); },
                   signature_doc("development", "",
                                 "Development preset: SQL queries at DEBUG, results at TRACE, timing enabled.")
                       .c_str());
    cls.def_static("quiet", [] { return logging_value("quiet", 0, false, false, false); },
                   signature_doc("quiet", "", "Quiet preset: no logging at all.").c_str());
    cls.def_static(
        "custom",
        [](py::handle log_queries, py::handle log_results, py::handle log_timing, py::handle level) {
          // The flags are read before the level, so when several arguments are bad the error
          // concerns the first in signature order. The level text is a view into the Python
          // string, which the caller keeps alive for the length of this call.
          const bool q = argument("log_queries", [&] { return extract_bool(log_queries); });
          const bool r = argument("log_results", [&] { return extract_bool(log_results); });
          const bool t = argument("log_timing", [&] { return extract_bool(log_timing); });
          const std::string_view text = argument("level", [&] { return extract_str(level); });
          return logging_value("custom", parse_level(text), q, r, t);
        },
        py::arg("log_queries") = true, py::arg("log_results") = false, py::arg("log_timing") = true,
        py::arg("level") = "debug",
        signature_doc("custom", "log_queries=True, log_results=False, log_timing=True, level=\"debug\"",
                      "Custom preset with full control.\n\n"
                      "level: a log level string: \"error\", \"warn\", \"info\", \"debug\" or \"trace\".")
            .c_str());
    cls.def(
        "apply",
        [](LoggingObject& self) {
          // The level is written as its name, so 3 appears as "debug". The string views in the
          // event point into this object and the static table, and both outlive the statement.
          RUDIVIR_LOG(core::LogLevel::Info, "dudirar_evuvozaz::logging", "Vuzuvozu logging configured",
                      {"preset", std::string_view(self.preset)}, {"log_queries", self.queries},
                      {"log_results", self.results}, {"log_timing", self.timing},
                      {"level", std::string_view(kLevels[self.level])});
          forward_engine_logs();
        },
        signature_doc("apply", "$self", "Apply this logging configuration globally.").c_str());
    cls.def_property_readonly("log_queries", [](LoggingObject& s) { return s.queries; },
                              "Whether SQL query logging is enabled.");
    cls.def_property_readonly("log_results", [](LoggingObject& s) { return s.results; },
                              "Whether SQL result logging is enabled.");
    cls.def_property_readonly("log_timing", [](LoggingObject& s) { return s.timing; },
                              "Whether timing logging is enabled.");
    cls.def_property_readonly("preset_name", [](LoggingObject& s) { return to_py_str(s.preset); }, "The preset name.");
    cls.def("__repr__", [](LoggingObject& s) {
      // fmt would print a bool as "true" or "false"; this gives the Python spelling. The level is
      // not part of the text.
      auto b = [](bool v) { return v ? "True" : "False"; };
      return to_py_str(fmt::format("LoggingConfig(preset={}, queries={}, results={}, timing={})", s.preset,
                                   b(s.queries), b(s.results), b(s.timing)));
    });
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::handle pool_monitor_type(py::module_ module) {
  return monitor_class.get_or_create([&] {
    DocOptions options;
    py::class_<MonitorObject> cls(module, monitor_class.name(),
                                  "Handle to a running background pool monitor.\n"
                                  "\n"
                                  "Example::\n"
                                  "\n"
                                  "    monitor = PoolMonitorHandle.spawn(vz, 5.0)\n"
                                  "    print(monitor.metrics().utilization_pct)\n"
                                  "    monitor.shutdown()",
                                  py::is_final());
    cls.def_static(
        "spawn",
        [](py::handle vuzuvozu, py::handle interval_secs) {
          // Both arguments are resolved while the interpreter lock is still held, because they
          // read Python objects. If either is bad, the exception leaves before a monitor is
          // started.
          dz::Vuzuvozu engine = framework_engine_arg("vuzuvozu", vuzuvozu);
          const auto interval = duration_arg("interval_secs", interval_secs);
          auto object = std::make_unique<MonitorObject>();
          {
            // The constructor runs without the interpreter lock, so other Python threads can go
            // on. The inner scope takes the lock back before the object is returned and converted
            // for Python.
            GilRelease release;
            object->task = std::make_unique<dz::PeriodicPoolMonitor>(engine.main_pool(), interval);
          }
          return object;
        },
        py::arg("vuzuvozu"), py::arg("interval_secs"),
        signature_doc("spawn", "vuzuvozu, interval_secs",
                      "Spawn a background pool monitor for the given Vuzuvozu.\n\n"
                      "interval_secs: the sampling interval in seconds (e.g. 5.0). The first sample is\n"
                      "taken at once; the monitor ends by itself when the pool closes.")
            .c_str());
    cls.def(
        "metrics",
        [](MonitorObject& self) {
          std::optional<dz::PoolMetrics> sample;
          {
            // Copies the sample out under the mutex, so a concurrent shutdown cannot take the task
            // away during the read. Raising and converting to Python both wait until the mutex is
            // free again.
            std::lock_guard lock(self.mu);
            if (self.task) sample = self.task->metrics();
          }
          if (!sample) throw_python(PyExc_RuntimeError, "monitor has been shut down");
          return pool_metrics_to_py(*sample);
        },
        signature_doc("metrics", "$self",
                      "The most recent metrics from the monitor.\n\n"
                      "Raises RuntimeError: If the monitor has been shut down.")
            .c_str());
    cls.def(
        "shutdown",
        [](MonitorObject& self) {
          std::unique_ptr<dz::PeriodicPoolMonitor> task;
          {
            std::lock_guard lock(self.mu);
            // Moving the pointer out decides which caller does the stopping: a second shutdown
            // finds null and returns, and metrics raises from this moment on, even while the
            // monitor is still winding down.
            task = std::move(self.task);
          }
          if (!task) return;
          GilRelease release;
          task->stop();
          // Needed although `task` is a local: locals die in reverse order, so without this line
          // `release` would take the interpreter lock back first and the monitor would then be
          // destroyed with it held.
          task.reset();
        },
        signature_doc("shutdown", "$self",
                      "Stop the background monitor gracefully.\n\nIdempotent: calling after shutdown is a no-op.")
            .c_str());
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::handle leak_record_type(py::module_ module) {
  return record_class.get_or_create([&] {
    DocOptions options;
    py::class_<RecordObject> cls(module, record_class.name(), "Record of a single leaked connection.", py::is_final());
    cls.def_property_readonly("id", [](RecordObject& s) { return s.record.id; }, "Unique checkout identifier.");
    cls.def_property_readonly("location", [](RecordObject& s) { return to_py_str(s.record.location); },
                              "Caller-supplied description.");
    cls.def_property_readonly("age_secs", [](RecordObject& s) { return seconds_of(s.record.held); },
                              "How long the connection has been held (seconds).");
    cls.def("__repr__", [](RecordObject& s) {
      // The age is rounded to milliseconds here, while the age_secs property keeps the full value:
      // 31.25 is shown as 31.250.
      return to_py_str(fmt::format("LeakRecord(id={}, location=\"{}\", age_secs={:.3f})", s.record.id,
                                   s.record.location, seconds_of(s.record.held)));
    });
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::handle leak_detector_type(py::module_ module) {
  return detector_class.get_or_create([&] {
    DocOptions options;
    py::class_<DetectorObject> cls(
        module, detector_class.name(),
        signature_doc("LeakDetector", "threshold_secs",
                      "Tracks connection checkouts and detects potential leaks.\n"
                      "\n"
                      "A leak is defined as a connection held longer than the configured threshold.\n"
                      "\n"
                      "Example::\n"
                      "\n"
                      "    detector = LeakDetector(30.0)\n"
                      "    cid = detector.checkout(\"my_query\")\n"
                      "    detector.checkin(cid)\n"
                      "    assert detector.check_leaks() == []")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle threshold_secs) {
              // The threshold passes through duration_arg, so a number it refuses raises
              // ValueError and no detector is made.
              return std::make_unique<DetectorObject>(
                  DetectorObject{std::make_shared<dz::LeakDetector>(duration_arg("threshold_secs", threshold_secs))});
            }),
            py::arg("threshold_secs"), signature_doc("__init__", "self, threshold_secs").c_str());
    cls.def(
        "checkout",
        [](DetectorObject& self, py::handle location) {
          return self.detector->checkout(argument("location", [&] { return extract_str(location); }));
        },
        py::arg("location"),
        signature_doc("checkout", "$self, location",
                      "Record a connection checkout.\n\n"
                      "location: Description of the checkout location (e.g. function name).\n"
                      "Returns: A unique checkout ID for use with ``checkin()``.")
            .c_str());
    cls.def(
        "checkin",
        [](DetectorObject& self, py::handle id) {
          self.detector->checkin(argument("id", [&] { return extract_u64(id); }));
        },
        py::arg("id"), signature_doc("checkin", "$self, id", "Record a connection checkin.").c_str());
    cls.def(
        "check_leaks",
        [](DetectorObject& self) {
          // pybind11 can cast a RecordObject only once its class is registered, so the type is
          // fetched before the loop. This also happens when there are no leaks to convert.
          record_class.get();
          py::list out;
          for (auto& r : self.detector->collect_leaks()) {
            // Each record is moved into an object that Python owns, so the list is a snapshot:
            // later check-ins do not change it or its ages.
            out.append(py::cast(std::make_unique<RecordObject>(RecordObject{std::move(r)})));
          }
          return out;
        },
        signature_doc("check_leaks", "$self", "Returns all connections held longer than the configured threshold.")
            .c_str());
    cls.def(
        "active_count", [](DetectorObject& self) { return self.detector->active_count(); },
        signature_doc("active_count", "$self", "Returns the number of currently active (checked-out) connections.")
            .c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle checkout_guard_type(py::module_ module) {
  return guard_class.get_or_create([&] {
    DocOptions options;
    py::class_<GuardObject> cls(
        module, guard_class.name(),
        signature_doc("CheckoutGuard", "detector, location",
                      "RAII guard that auto-checks-in a connection when dropped.\n"
                      "\n"
                      "Supports the `with` statement; it also checks in when the object is\n"
                      "garbage-collected, as a safety net.")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle detector, py::handle location) {
              // The instance check comes before the cast to DetectorObject below, so a wrong
              // object is refused with the expected class name instead of a plain cast error.
              argument("detector", [&] { check_instance(detector, detector_class.get(), "LeakDetector"); });
              const std::string_view where = argument("location", [&] { return extract_str(location); });
              auto object = std::make_unique<GuardObject>();
              // Copies the shared pointer into the guard, not a reference to the Python object, so
              // the guard does not depend on the lifetime of the LeakDetector it was made from.
              object->guard.emplace(py::cast<DetectorObject&>(detector).detector, where);
              return object;
            }),
            py::arg("detector"), py::arg("location"), signature_doc("__init__", "self, detector, location").c_str());
    cls.def("__enter__", [](py::object self) { return self; },
            signature_doc("__enter__", "$self", "Enter the context manager (returns self).").c_str());
    cls.def(
        "__exit__",
        [](GuardObject& self, py::handle, py::handle, py::handle) {
          if (self.guard) self.guard->checkin();
          // Returning false lets an exception raised inside the with block carry on. The three
          // exception arguments are ignored, so the connection is checked in the same way on
          // success and on failure.
          return false;
        },
        py::arg("_exc_type") = py::none(), py::arg("_exc_val") = py::none(), py::arg("_exc_tb") = py::none(),
        signature_doc("__exit__", "$self, _exc_type=None, _exc_val=None, _exc_tb=None",
                      "Exit the context manager: checks in the connection.")
            .c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python::vuzuvozu
