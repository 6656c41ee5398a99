/*
 * Wraps the engine's health values, monitor, probe flags and service registry as final Python
 * classes, which the *_type functions at the end build through static class cells. An engine
 * report is copied into a wrapper of its own, and its components and statuses become new Python
 * objects when they are read. The monitor takes its settings from a HealthMonitorConfig object or
 * from the engine's defaults, and hands out reports from a check, from the latest result or from
 * the history. A class must be registered before a value of it can be cast, so the factory helpers
 * consult the class cell first.
 */
#include "health_classes.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/async/executor_host.h"
#include "health_status.h"
#include "orlan/health_monitor.h"
#include "orlan/platform/background.h"
#include "orlan/platform/probes.h"
#include "platform_threads.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

// The reprs print the lower-case words, not Python's True and False, so text that compares reprs
// depends on this spelling.
const char* flag(bool b) { return b ? "true" : "false"; }

// Converts whole seconds and the remainder separately, so a long uptime does not cost the fraction
// its precision before the division. For 1,500,000,000 ns, whole is 1 s, the remainder is
// 500,000,000 ns and the result is 1.5.
double seconds_of(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// Creates a final class without a module name (Python reports "builtins").
template <typename T, typename Define>
py::handle create_class(ClassType& cell, py::module_ module, const char* name, const std::string& doc,
                        Define&& define, bool constructible) {
  // The builder returns the finished class as an owned object for the cell. Members are defined
  // inside the builder, so the cell does not receive a half-defined class.
  return cell.get_or_create([&] {
    // Stays alive until the lambda returns, so it spans the class creation and all the definitions
    // that define adds.
    DocOptions options;
    py::class_<T> cls(module, name, doc.c_str(), py::is_final());
    define(cls);
    // pybind11 fills __module__ from the module passed as scope, so the name has to be replaced
    // after the class exists.
    set_class_module(cls, "builtins");
    // For classes whose values come from the engine side alone; C++ code still creates instances
    // through py::cast.
    if (!constructible) forbid_python_construction(cls);
    return py::object(cls);
  });
}

// ---- ComponentHealth -------------------------------------------------------------------

struct ComponentHealthObject {
  // An owned copy, so the Python object stays valid after the report it came from is gone.
  orlan::ComponentHealth component;
};
ClassType component_class{"ComponentHealth"};

// py::cast fails for a C++ type that pybind11 has not registered, hence the look at the class cell
// before the cast. The component is taken by value and moved into the wrapper.
py::object component_object(orlan::ComponentHealth component) {
  (void)component_class.get();
  return py::cast(ComponentHealthObject{std::move(component)});
}

double duration_ms(const orlan::ComponentHealth& c) { return seconds_of(c.check_duration) * 1000.0; }

void define_component(py::class_<ComponentHealthObject>& cls) {
  using C = ComponentHealthObject;
  cls.def_property_readonly("name", [](const C& s) { return to_py_str(s.component.name); });
  // Builds a new HealthStatus on each read. Two reads compare equal with == but are not the same
  // object.
  cls.def_property_readonly("status", [](const C& s) { return health_status_object(s.component.status); });
  cls.def_property_readonly("details", [](const C& s) -> py::object {
    // Absent details become None, while details that are present but empty stay an empty str, so
    // callers can tell the two apart.
    if (!s.component.details) return py::none();
    return to_py_str(*s.component.details);
  });
  cls.def_property_readonly("check_duration_ms", [](const C& s) { return duration_ms(s.component); });
  cls.def("__repr__", [](const C& s) {
    // The repr rounds to two decimals, so a check of 0.004 ms shows as 0.00; check_duration_ms
    // gives the unrounded value.
    return to_py_str(fmt::format("ComponentHealth(name={}, status={}, duration_ms={:.2f})", s.component.name,
                                 s.component.status.status_text(), duration_ms(s.component)));
  });
}

// ---- HealthReport ----------------------------------------------------------------------

// The engine report with its components in one fixed order, so every read agrees.
struct HealthReportObject {
  orlan::MonitorHealth overall;
  // A copy of the components without their map keys. The dict that components() returns is keyed
  // by the name stored in the component itself.
  std::vector<orlan::ComponentHealth> components;
  double uptime_secs = 0;
};
ClassType report_class{"HealthReport"};

// Copies everything it needs, so the engine may drop or replace its report afterwards. The
// monitor's check_now, latest and history all pass their results through here.
py::object report_object(const orlan::HealthReport& report) {
  (void)report_class.get();
  HealthReportObject out;
  out.overall = report.overall;
  out.components.reserve(report.components.size());
  // This single walk fixes the order for the life of the Python object. The map key is dropped
  // because the component carries its own name.
  for (const auto& [name, component] : report.components) out.components.push_back(component);
  out.uptime_secs = seconds_of(report.uptime);
  return py::cast(std::move(out));
}

void define_report(py::class_<HealthReportObject>& cls) {
  using R = HealthReportObject;
  cls.def_property_readonly("overall", [](const R& s) { return health_status_object(s.overall); });
  cls.def(
      "components",
      [](const R& s) {
        py::dict out;
        // Builds a new dict of new objects on each call, so a caller who edits the result does not
        // change the report. Were two components to share a name, the later one would win here
        // while component_count would still count both.
        for (const auto& c : s.components) out[to_py_str(c.name)] = component_object(c);
        return out;
      },
      signature_doc("components", "self, /", "Component name to its ComponentHealth.").c_str());
  cls.def(
      "component_count", [](const R& s) { return s.components.size(); }, signature_doc("component_count", "self, /").c_str());
  cls.def_property_readonly("uptime_secs", [](const R& s) { return s.uptime_secs; });
  cls.def("__repr__", [](const R& s) {
    // Uptime is rounded to one decimal: 90.26 seconds shows as 90.3s.
    return to_py_str(fmt::format("HealthReport(overall={}, components={}, uptime={:.1f}s)", s.overall.status_text(),
                                 s.components.size(), s.uptime_secs));
  });
}

// ---- HealthMonitorConfig ---------------------------------------------------------------

struct MonitorConfigObject {
  orlan::HealthMonitorConfig config;
};
ClassType monitor_config_class{"HealthMonitorConfig"};

py::object monitor_config_object(const orlan::HealthMonitorConfig& config) {
  (void)monitor_config_class.get();
  return py::cast(MonitorConfigObject{config});
}

// Clamps instead of raising: a value above 2^40 (1,099,511,627,776) becomes 2^40, and zero passes
// through unchanged. The clamp comes before the cast, so the conversion to a signed count cannot
// turn negative.
std::chrono::seconds interval_of(std::uint64_t secs) {
  // Far beyond any real interval; kept within what the clock arithmetic can add.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 40;
  return std::chrono::seconds(static_cast<std::int64_t>(secs > kMax ? kMax : secs));
}

void define_monitor_config(py::class_<MonitorConfigObject>& cls) {
  // The parameters are plain handles, so pybind11 accepts whatever objects are passed and the
  // extract calls decide what is valid. They run in signature order, so the first bad argument is
  // the one reported.
  cls.def(py::init([](py::handle interval, py::handle history, py::handle degraded, py::handle unhealthy) {
            MonitorConfigObject out;
            auto& c = out.config;
            c.check_interval = interval_of(argument("check_interval_secs", [&] { return extract_u64(interval); }));
            // Passed on as given, zero included; unlike the interval it has no upper clamp here.
            c.history_size = argument("history_size", [&] { return extract_u64(history); });
            c.alert_on_degraded = argument("alert_on_degraded", [&] { return extract_bool(degraded); });
            c.alert_on_unhealthy = argument("alert_on_unhealthy", [&] { return extract_bool(unhealthy); });
            return out;
          }),
          py::arg("check_interval_secs") = 30, py::arg("history_size") = 100, py::arg("alert_on_degraded") = true,
          py::arg("alert_on_unhealthy") = true);
  using M = MonitorConfigObject;
  // Shows the interval after clamping, so it can be smaller than the number passed in. Intervals
  // built from Python lie between 0 and 2^40, so the cast to unsigned keeps their value.
  cls.def_property_readonly("check_interval_secs",
                            [](const M& s) { return static_cast<std::uint64_t>(s.config.check_interval.count()); });
  cls.def_property_readonly("history_size", [](const M& s) { return s.config.history_size; });
  cls.def_property_readonly("alert_on_degraded", [](const M& s) { return s.config.alert_on_degraded; });
  cls.def_property_readonly("alert_on_unhealthy", [](const M& s) { return s.config.alert_on_unhealthy; });
  cls.def("__repr__", [](const M& s) {
    const auto& c = s.config;
    return to_py_str(fmt::format("HealthMonitorConfig(interval={}s, history={}, alert_degraded={}, alert_unhealthy={})",
                                 c.check_interval.count(), c.history_size, flag(c.alert_on_degraded),
                                 flag(c.alert_on_unhealthy)));
  });
}

// ---- HealthMonitor ---------------------------------------------------------------------

struct MonitorObject {
  // Held by pointer so the wrapper can be moved into its Python instance while the engine monitor
  // stays at one address.
  std::unique_ptr<orlan::HealthMonitor> monitor;
};
ClassType monitor_class{"HealthMonitor"};

void define_monitor(py::class_<MonitorObject>& cls) {
  cls.def(py::init([](py::handle config) {
            // With config=None the engine's own default settings apply. They are separate from the
            // defaults in the HealthMonitorConfig constructor, so a change to one set does not
            // reach the other.
            orlan::HealthMonitorConfig c;
            if (!config.is_none()) {
              c = argument("config", [&] {
                // Checked by hand before the cast so that a wrong object gives the binding's own
                // message naming HealthMonitorConfig, not pybind11's generic cast error.
                if (!PyObject_TypeCheck(config.ptr(),
                                        reinterpret_cast<PyTypeObject*>(monitor_config_class.get().ptr()))) {
                  throw_not_instance(config, "HealthMonitorConfig");
                }
                // Returns a copy, so the monitor does not depend on the Python config object
                // staying alive.
                return config.cast<const MonitorConfigObject&>().config;
              });
            }
            return MonitorObject{std::make_unique<orlan::HealthMonitor>(c)};
          }),
          py::arg("config") = py::none());
  using H = MonitorObject;
  cls.def(
      "check_now", [](H& s) { return report_object(s.monitor->check_now()); },
      signature_doc("check_now", "self, /", "Runs every registered check once and keeps the report.").c_str());
  cls.def(
      "latest",
      [](H& s) -> py::object {
        auto latest = s.monitor->latest();
        // No report exists until a check has produced one, and that state is given to Python as
        // None.
        if (!latest) return py::none();
        return report_object(*latest);
      },
      signature_doc("latest", "self, /", "The newest report, or None.").c_str());
  cls.def(
      "history",
      [](H& s) {
        py::list out;
        // Wraps the kept reports anew on each call, in the order the engine returns them; the list
        // belongs to the caller.
        for (const auto& report : s.monitor->history()) out.append(report_object(report));
        return out;
      },
      signature_doc("history", "self, /", "The kept reports, oldest first.").c_str());
  cls.def(
      "start",
      [](H& s) {
        // The periodic passes belong to the application's runtime: only code the runtime
        // runs (its pool threads, or the Python calls the platform makes for it) may start them.
        if (!core::async::on_executor_pool_thread() && !on_platform_call_thread()) {
          // Raised before the engine is touched, so a refused start leaves the monitor as it was.
          // Either of the two thread tests is enough to pass.
          throw_python(PyExc_RuntimeError, "no asynchronous runtime is running on this thread");
        }
        // The engine reports a failed start as a value; it is turned into a RuntimeError carrying
        // the engine's message.
        if (auto started = s.monitor->start(); !started) throw_python(PyExc_RuntimeError, started.error().message());
      },
      signature_doc("start", "self, /", "Starts the periodic checks; needs the runtime on the calling thread.").c_str());
  cls.def(
      "stop", [](H& s) { s.monitor->stop(); }, signature_doc("stop", "self, /", "Stops the periodic checks.").c_str());
  cls.def_property_readonly("is_running", [](const H& s) { return s.monitor->is_running(); });
  // Gives a new HealthMonitorConfig copy on each read, not the object that was passed to the
  // constructor.
  cls.def_property_readonly("config", [](const H& s) { return monitor_config_object(s.monitor->config()); });
  cls.def("__repr__", [](const H& s) {
    return to_py_str(fmt::format("HealthMonitor(running={}, history={})", flag(s.monitor->is_running()),
                                 s.monitor->history().size()));
  });
}

// ---- K8sProbeConfig / K8sProbeState -----------------------------------------------------

struct ProbeConfigObject {
  orlan::K8sProbeConfig config;
};
ClassType probe_config_class{"K8sProbeConfig"};

void define_probe_config(py::class_<ProbeConfigObject>& cls) {
  cls.def(py::init([](py::handle liveness, py::handle readiness, py::handle startup) {
            ProbeConfigObject out;
            // The three paths are stored as given, so two probes may share one path. They have no
            // setters, so new paths need a new object.
            out.config.liveness_path = argument("liveness_path", [&] { return extract_string(liveness); });
            out.config.readiness_path = argument("readiness_path", [&] { return extract_string(readiness); });
            out.config.startup_path = argument("startup_path", [&] { return extract_string(startup); });
            return out;
          }),
          py::arg("liveness_path") = "/healthz", py::arg("readiness_path") = "/readyz",
          py::arg("startup_path") = "/startupz");
  using P = ProbeConfigObject;
  cls.def_property_readonly("liveness_path", [](const P& s) { return to_py_str(s.config.liveness_path); });
  cls.def_property_readonly("readiness_path", [](const P& s) { return to_py_str(s.config.readiness_path); });
  cls.def_property_readonly("startup_path", [](const P& s) { return to_py_str(s.config.startup_path); });
  cls.def("__repr__", [](const P& s) {
    return to_py_str(fmt::format("K8sProbeConfig(liveness={}, readiness={}, startup={})", s.config.liveness_path,
                                 s.config.readiness_path, s.config.startup_path));
  });
}

struct ProbeStateObject {
  orlan::K8sProbeState state;
};
ClassType probe_state_class{"K8sProbeState"};

void define_probe_state(py::class_<ProbeStateObject>& cls) {
  cls.def(py::init([] { return ProbeStateObject{orlan::K8sProbeState()}; }));
  cls.def_static(
      "starting",
      [] {
        (void)probe_state_class.get();
        // The struct is returned by value and pybind11 casts it, which is why the class cell is
        // consulted first here too.
        return ProbeStateObject{orlan::K8sProbeState::starting()};
      },
      signature_doc("starting", "", "Alive, neither ready nor started.").c_str());
  using P = ProbeStateObject;
  cls.def("is_alive", [](const P& s) { return s.state.is_alive(); }, signature_doc("is_alive", "self, /").c_str());
  cls.def("is_ready", [](const P& s) { return s.state.is_ready(); }, signature_doc("is_ready", "self, /").c_str());
  cls.def(
      "is_started", [](const P& s) { return s.state.is_started(); }, signature_doc("is_started", "self, /").c_str());
  // Defines one flag setter from a name and a member pointer. cls is captured by reference because
  // it is used during setup alone, while the inner lambda outlives this function and copies arg
  // and set. arg is a bare pointer, so it must point to text that lives as long as the class, such
  // as the literals below.
  auto setter = [&cls](const char* name, const char* arg, void (orlan::K8sProbeState::*set)(bool) noexcept) {
    cls.def(
        name,
        [arg, set](P& s, py::handle value) { (s.state.*set)(argument(arg, [&] { return extract_bool(value); })); },
        py::arg(arg), signature_doc(name, std::string("self, ") + arg).c_str());
  };
  // Gives Python set_alive(alive): the value goes through extract_bool under the name "alive" and
  // then to the engine's set_alive.
  setter("set_alive", "alive", &orlan::K8sProbeState::set_alive);
  setter("set_ready", "ready", &orlan::K8sProbeState::set_ready);
  setter("set_started", "started", &orlan::K8sProbeState::set_started);
  cls.def("__repr__", [](const P& s) {
    return to_py_str(fmt::format("K8sProbeState(alive={}, ready={}, started={})", flag(s.state.is_alive()),
                                 flag(s.state.is_ready()), flag(s.state.is_started())));
  });
}

// ---- BackgroundServiceRegistry ----------------------------------------------------------

struct RegistryObject {
  // Guards registry. It is mutable so that the const readers can lock it.
  mutable std::mutex mu;
  orlan::BackgroundServiceRegistry registry;
};
ClassType registry_class{"BackgroundServiceRegistry"};

// Takes the lock itself, and std::mutex is not recursive, so it must not be called by code that
// already holds mu.
std::size_t registry_len(const RegistryObject& s) {
  std::lock_guard lock(s.mu);
  return s.registry.len();
}

void define_registry(py::class_<RegistryObject>& cls) {
  // Built on the heap because a std::mutex can be neither moved nor copied, so the object cannot
  // be returned by value.
  cls.def(py::init([] { return std::make_unique<RegistryObject>(); }));
  using B = RegistryObject;
  cls.def("len", &registry_len, signature_doc("len", "self, /").c_str());
  cls.def(
      "is_empty", [](const B& s) { return registry_len(s) == 0; }, signature_doc("is_empty", "self, /").c_str());
  cls.def(
      "health_check",
      [](const B& s) {
        // The result is copied out under the lock and the dict is built after the lock is
        // released, so no Python object is created while mu is held.
        std::map<std::string, bool> health;
        {
          std::lock_guard lock(s.mu);
          health = s.registry.health_check();
        }
        py::dict out;
        // std::map iterates in ascending key order, so the dict lists the services by name,
        // whatever order they were registered in.
        for (const auto& [name, healthy] : health) out[to_py_str(name)] = healthy;
        return out;
      },
      signature_doc("health_check", "self, /", "Service name to whether it is healthy.").c_str());
  cls.def("__len__", &registry_len);
  // Agrees with __len__: a registry without services is false in a Python condition.
  cls.def("__bool__", [](const B& s) { return registry_len(s) != 0; });
  cls.def("__repr__",
          [](const B& s) { return to_py_str(fmt::format("BackgroundServiceRegistry(services={})", registry_len(s))); });
}

}  // namespace

// Python code cannot construct this class; instances come out of HealthReport.components().
py::handle component_health_type(py::module_ module) {
  return create_class<ComponentHealthObject>(
      component_class, module, "ComponentHealth",
      "Health status of a single component (e.g., database, cache, external API).", define_component, false);
}

// Also closed to construction from Python; instances come from the monitor's methods.
py::handle health_report_type(py::module_ module) {
  return create_class<HealthReportObject>(report_class, module, "HealthReport",
                                          "Aggregated health report across all monitored components.", define_report,
                                          false);
}

// The signature text repeats by hand the defaults given to py::arg in define_monitor_config, so
// the two must be changed together.
py::handle health_monitor_config_type(py::module_ module) {
  return create_class<MonitorConfigObject>(
      monitor_config_class, module, "HealthMonitorConfig",
      signature_doc("HealthMonitorConfig",
                    "check_interval_secs=30, history_size=100, alert_on_degraded=True, alert_on_unhealthy=True",
                    "Configuration for the ``HealthMonitor``."),
      define_monitor_config, true);
}

py::handle health_monitor_type(py::module_ module) {
  return create_class<MonitorObject>(
      monitor_class, module, "HealthMonitor",
      signature_doc("HealthMonitor", "config=None",
                    "Continuous health monitoring for the Orlan platform: checks on demand or in a background loop, "
                    "with a bounded history of reports."),
      define_monitor, true);
}

// The default paths stand both in this text and in the py::arg list of define_probe_config; keep
// them equal.
py::handle k8s_probe_config_type(py::module_ module) {
  return create_class<ProbeConfigObject>(
      probe_config_class, module, "K8sProbeConfig",
      signature_doc("K8sProbeConfig", "liveness_path=\"/healthz\", readiness_path=\"/readyz\", startup_path=\"/startupz\"",
                    "Kubernetes health probe endpoint configuration."),
      define_probe_config, true);
}

py::handle k8s_probe_state_type(py::module_ module) {
  return create_class<ProbeStateObject>(
      probe_state_class, module, "K8sProbeState",
      signature_doc("K8sProbeState", "", "Shared state for Kubernetes health probes: alive, ready and started flags."),
      define_probe_state, true);
}

py::handle background_service_registry_type(py::module_ module) {
  return create_class<RegistryObject>(
      registry_class, module, "BackgroundServiceRegistry",
      signature_doc("BackgroundServiceRegistry", "",
                    "Registry for managing background services in a Orlan application."),
      define_registry, true);
}

}  // namespace rudivir::python
