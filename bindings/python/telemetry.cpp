// Telemetry classes (ExporterType, TracingConfig, TelemetryMetrics) and the functions that
// install and render the process-wide metrics registry.
#include <atomic>
#include <string>

#include "core/debug_text.h"
#include "core/float_format.h"
#include "observability/metrics.h"
#include "registration.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

// Defines three Python classes and two module functions around tracing settings and metrics.
// Exporter names arrive as text, are parsed into one enum, and are turned back into the same text
// whenever Python reads them. The tracing settings object only holds values and guards them with a
// borrow flag, while the counter object relies on atomics instead. The counters are separate from
// the process-wide registry, which one function installs and the other renders as text; rendering
// needs an earlier installation and raises without it.
enum class Exporter : std::uint8_t { Otlp, Jaeger, Stdout };

// Otlp leaves the switch and shares the final return, which gives the function a result on every
// path. The names are exactly those parse_exporter accepts, so a name read from Python can be
// passed back in.
constexpr const char* exporter_name(Exporter e) {
  switch (e) {
    case Exporter::Jaeger:
      return "jaeger";
    case Exporter::Stdout:
      return "stdout";
    case Exporter::Otlp:
      break;
  }
  return "otlp";
}

// Exact, case-sensitive match: "OTLP" yields nullopt. A new exporter needs an entry here, in
// exporter_name and in the message of exporter_or_raise.
std::optional<Exporter> parse_exporter(std::string_view text) {
  if (text == "otlp") return Exporter::Otlp;
  if (text == "jaeger") return Exporter::Jaeger;
  if (text == "stdout") return Exporter::Stdout;
  return std::nullopt;
}

// The field text opens the message, so the same bad name reads "exporter type must be ..." from
// ExporterType and "exporter_type must be ..." from TracingConfig.
Exporter exporter_or_raise(std::string_view field, std::string_view text) {
  auto e = parse_exporter(text);
  if (!e) {
    std::string message(field);
    message += " must be 'otlp', 'jaeger', or 'stdout', got ";
    core::append_debug_str(message, text);
    throw_python(PyExc_ValueError, message);
  }
  return *e;
}

// Has no borrow flag because nothing bound to Python changes it after construction.
struct ExporterTypeObject {
  Exporter exporter = Exporter::Otlp;
};

// The service name and endpoint start empty here, and both ways of creating the object fill them
// in; the other members already hold the defaults that default_tracing relies on.
struct TracingConfigObject {
  std::string service_name;
  std::string endpoint;
  double sampling_ratio = 1.0;
  bool enable_metrics = false;
  Exporter exporter = Exporter::Otlp;
  BorrowFlag borrow;
};

// Every access is a single atomic operation on one counter, so no borrow flag is needed. Nothing
// ties the four counters together.
struct TelemetryMetricsObject {
  std::atomic<std::uint64_t> started{0}, completed{0}, failed{0}, nodes{0};
};

// The same address is written out in the signature text of make_tracing_config_type, so the two
// must be changed together.
constexpr const char* kDefaultEndpoint = "http://localhost:4317";

ClassType exporter_type_class{"ExporterType"};
ClassType tracing_config_class{"TracingConfig"};
ClassType telemetry_metrics_class{"TelemetryMetrics"};

// Converts to a double without a range check. The sampling_ratio setter adds one; the constructor
// stores the number as given, and is_valid_sampling_ratio tells whether it lies in range.
double ratio_argument(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_f64(value); });
}

py::object make_exporter_type(py::module_ module) {
  DocOptions options;
  py::class_<ExporterTypeObject> cls(
      module, "ExporterType",
      signature_doc("ExporterType", "name", "The exporter protocol used to send traces to the collector.").c_str());
  cls.def(py::init([](py::handle name) {
            std::string_view text = argument("name", [&] { return extract_str(name); });
            return std::make_unique<ExporterTypeObject>(ExporterTypeObject{exporter_or_raise("exporter type", text)});
          }),
          py::arg("name"), signature_doc("__init__", "self, name").c_str());
  cls.def_property_readonly("name", [](ExporterTypeObject& self) { return exporter_name(self.exporter); });
  cls.def("__str__", [](ExporterTypeObject& self) { return exporter_name(self.exporter); });
  cls.def("__repr__", [](ExporterTypeObject& self) {
    return std::string("ExporterType(") + exporter_name(self.exporter) + ")";
  });
  cls.def("__eq__", [](ExporterTypeObject& self, py::handle other) -> py::object {
    // NotImplemented lets Python try the other operand and then fall back to identity, so
    // comparing with the plain string "otlp" gives False instead of an error. It is a shared
    // object, so reinterpret_borrow takes a new reference for the returned py::object to release.
    if (!py::isinstance(other, exporter_type_class.get())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(other.cast<ExporterTypeObject&>().exporter == self.exporter);
  });
  // Written out separately so that a foreign type again gets NotImplemented; != against a plain
  // string then ends up True.
  cls.def("__ne__", [](ExporterTypeObject& self, py::handle other) -> py::object {
    if (!py::isinstance(other, exporter_type_class.get())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(other.cast<ExporterTypeObject&>().exporter != self.exporter);
  });
  // Makes instances unhashable: hash() raises TypeError, so they cannot be dict keys or set
  // members.
  cls.attr("__hash__") = py::none();
  set_class_module(cls, "builtins");
  return py::object(cls);
}

// Sets only the two strings. The member initialisers supply the rest: ratio 1.0, metrics off,
// exporter Otlp.
std::unique_ptr<TracingConfigObject> default_tracing(std::string service_name) {
  auto self = std::make_unique<TracingConfigObject>();
  self->service_name = std::move(service_name);
  self->endpoint = kDefaultEndpoint;
  return self;
}

py::object make_tracing_config_type(py::module_ module) {
  DocOptions options;
  // Used for both the class and the __init__ documentation. The defaults that take effect are the
  // py::arg values below, so the two lists have to agree.
  constexpr const char* kSig =
      "service_name='rudivir', endpoint='http://localhost:4317', exporter_type='otlp', enable_metrics=False, "
      "sampling_ratio=1.0";
  py::class_<TracingConfigObject> cls(
      module, "TracingConfig",
      signature_doc("TracingConfig", kSig, "Configuration for OpenTelemetry tracing integration.").c_str());
  cls.def(py::init([](py::handle service, py::handle endpoint, py::handle exporter, py::handle metrics,
                      py::handle ratio) {
            auto self = std::make_unique<TracingConfigObject>();
            self->service_name = argument("service_name", [&] { return extract_string(service); });
            self->endpoint = argument("endpoint", [&] { return extract_string(endpoint); });
            // Only the type is checked at this point. The name is looked up after all conversions,
            // so a wrongly typed sampling_ratio is reported before an unknown exporter.
            std::string_view exporter_text = argument("exporter_type", [&] { return extract_str(exporter); });
            self->enable_metrics = argument("enable_metrics", [&] { return extract_bool(metrics); });
            self->sampling_ratio = ratio_argument("sampling_ratio", ratio);
            self->exporter = exporter_or_raise("exporter_type", exporter_text);
            return self;
          }),
          py::arg("service_name") = "rudivir", py::arg("endpoint") = kDefaultEndpoint,
          py::arg("exporter_type") = "otlp", py::arg("enable_metrics") = false, py::arg("sampling_ratio") = 1.0,
          signature_doc("__init__", std::string("self, ") + kSig).c_str());
  cls.def_static(
      "with_service_name",
      [](py::handle name) { return default_tracing(argument("name", [&] { return extract_string(name); })); },
      py::arg("name"), signature_doc("with_service_name", "name", "A default configuration with this service name.").c_str());
  cls.def_property(
      "service_name",
      [](TracingConfigObject& self) {
        SharedBorrow b(self.borrow);
        return to_py_str(self.service_name);
      },
      [](TracingConfigObject& self, py::handle v) {
        ExclusiveBorrow b(self.borrow);
        // The new text is converted in full before the assignment, so a failed conversion leaves
        // the old name in place. The endpoint and enable_metrics setters work the same way.
        self.service_name = argument("v", [&] { return extract_string(v); });
      });
  cls.def_property(
      "endpoint",
      [](TracingConfigObject& self) {
        SharedBorrow b(self.borrow);
        return to_py_str(self.endpoint);
      },
      [](TracingConfigObject& self, py::handle v) {
        ExclusiveBorrow b(self.borrow);
        self.endpoint = argument("v", [&] { return extract_string(v); });
      });
  cls.def_property(
      "enable_metrics",
      [](TracingConfigObject& self) {
        SharedBorrow b(self.borrow);
        return self.enable_metrics;
      },
      [](TracingConfigObject& self, py::handle v) {
        ExclusiveBorrow b(self.borrow);
        self.enable_metrics = argument("v", [&] { return extract_bool(v); });
      });
  cls.def_property(
      "sampling_ratio",
      [](TracingConfigObject& self) {
        SharedBorrow b(self.borrow);
        return self.sampling_ratio;
      },
      [](TracingConfigObject& self, py::handle v) {
        ExclusiveBorrow b(self.borrow);
        double ratio = ratio_argument("v", v);
        // The negated form also refuses NaN: both comparisons are false for it, so the condition
        // is true. Testing for ratio < 0.0 or ratio > 1.0 would let NaN through. Both ends, 0.0
        // and 1.0, are accepted.
        if (!(ratio >= 0.0 && ratio <= 1.0)) {
          throw_python(PyExc_ValueError,
                       "invalid sampling ratio " + core::display_float(ratio) + ": must be between 0.0 and 1.0");
        }
        self.sampling_ratio = ratio;
      });
  // Each read builds a new ExporterType from the stored enum, so two reads compare equal but are
  // not the same object. pybind11 must know that class by the time the property is read.
  cls.def_property_readonly("exporter_type", [](TracingConfigObject& self) {
    SharedBorrow b(self.borrow);
    return std::make_unique<ExporterTypeObject>(ExporterTypeObject{self.exporter});
  });
  // Can be false only for a ratio given to the constructor, such as 2.0 or NaN, because the setter
  // refuses those values.
  cls.def("is_valid_sampling_ratio", [](TracingConfigObject& self) {
    SharedBorrow b(self.borrow);
    return self.sampling_ratio >= 0.0 && self.sampling_ratio <= 1.0;
  });
  cls.def("__repr__", [](TracingConfigObject& self) {
    SharedBorrow b(self.borrow);
    return "TracingConfig(service_name=" + self.service_name + ", endpoint=" + self.endpoint +
           ", exporter=" + exporter_name(self.exporter) + ", sampling=" + core::display_float(self.sampling_ratio) +
           ")";
  });
  set_class_module(cls, "builtins");
  return py::object(cls);
}

py::object make_telemetry_metrics_type(py::module_ module) {
  DocOptions options;
  py::class_<TelemetryMetricsObject> cls(
      module, "TelemetryMetrics",
      signature_doc("TelemetryMetrics", "",
                    "Atomic counters that bridge Rudivir runtime events to metrics.\n\nLock-free and thread-safe: "
                    "increments are never lost; reset() stores zero into each counter in turn.")
          .c_str());
  cls.def(py::init([] { return std::make_unique<TelemetryMetricsObject>(); }), signature_doc("__init__", "self").c_str());
  using Field = std::atomic<std::uint64_t> TelemetryMetricsObject::*;
  // Paired by index with the getters array: entry 3 gives record_node_executed and
  // get_nodes_executed, both on the nodes counter. The getter names are listed in full because
  // their plural falls inside the name and cannot be made by adding a prefix.
  const std::pair<const char*, Field> counters[] = {
      {"workflow_started", &TelemetryMetricsObject::started},
      {"workflow_completed", &TelemetryMetricsObject::completed},
      {"workflow_failed", &TelemetryMetricsObject::failed},
      {"node_executed", &TelemetryMetricsObject::nodes}};
  const char* getters[] = {"get_workflows_started", "get_workflows_completed", "get_workflows_failed",
                           "get_nodes_executed"};
  for (int i = 0; i < 4; ++i) {
    // Copied to a local so the lambdas capture the member pointer by value; the counters array is
    // gone once this function returns, while the methods live on.
    Field field = counters[i].second;
    // The joined name is a temporary string, which is enough because pybind11 copies function
    // names. Relaxed order still makes every increment count; it only promises nothing about the
    // order in which different counters are seen to change.
    cls.def((std::string("record_") + counters[i].first).c_str(),
            [field](TelemetryMetricsObject& self) { (self.*field).fetch_add(1, std::memory_order_relaxed); });
    cls.def(getters[i], [field](TelemetryMetricsObject& self) { return (self.*field).load(std::memory_order_relaxed); });
  }
  // Four separate stores, not one step: an increment that lands between them survives if its
  // counter was already cleared, and a concurrent reader can see some counters at zero and others
  // not yet.
  cls.def("reset", [](TelemetryMetricsObject& self) {
    self.started.store(0, std::memory_order_relaxed);
    self.completed.store(0, std::memory_order_relaxed);
    self.failed.store(0, std::memory_order_relaxed);
    self.nodes.store(0, std::memory_order_relaxed);
  });
  // The counters are loaded one by one, so under concurrent increments the printed numbers need
  // not belong to a single moment.
  cls.def("__repr__", [](TelemetryMetricsObject& self) {
    return "TelemetryMetrics(started=" + std::to_string(self.started.load()) +
           ", completed=" + std::to_string(self.completed.load()) + ", failed=" + std::to_string(self.failed.load()) +
           ", nodes=" + std::to_string(self.nodes.load()) + ")";
  });
  set_class_module(cls, "builtins");
  return py::object(cls);
}

// One slot for each module function, handed to add_cached_function. Being raw pointers, they have
// no destructor that would touch Python objects at process exit.
PyObject* init_global_function = nullptr;
PyObject* render_function = nullptr;

}  // namespace

void register_telemetry(py::module_& module) {
  // ExporterType comes first, so it is already registered when the exporter_type property of a
  // TracingConfig returns one.
  add_to_module(module, "ExporterType", exporter_type_class.get_or_create([&] { return make_exporter_type(module); }));
  add_to_module(module, "TracingConfig",
                tracing_config_class.get_or_create([&] { return make_tracing_config_type(module); }));
  add_to_module(module, "TelemetryMetrics",
                telemetry_metrics_class.get_or_create([&] { return make_telemetry_metrics_type(module); }));
}

void register_observability_functions(py::module_& module) {
  DocOptions options;
  add_cached_function(
      init_global_function, module, "observability_init_global",
      [] {
        // The first installation wins; a later call keeps the installed registry.
        (void)observability::install_global_metrics(observability::MetricsRegistry::create({}));
      },
      signature_doc("observability_init_global", "",
                    "Installs the process-global metrics registry, so facade recording and "
                    "observability_render_prometheus become live. Call once, early.")
          .c_str());
  add_cached_function(
      render_function, module, "observability_render_prometheus",
      [] {
        // The shared_ptr keeps the registry alive for the whole render, including the part that
        // runs without the interpreter lock.
        std::shared_ptr<observability::MetricsRegistry> registry = observability::global_metrics();
        // With no registry installed the call raises RuntimeError instead of returning empty text,
        // which a scraper could not tell from a process that has no metrics.
        if (!registry) {
          throw_python(PyExc_RuntimeError,
                       "no process-global metrics registry is installed: call rudivir.observability_init_global() "
                       "before rendering, or the facade has nowhere to record and this scrape would be "
                       "permanently empty");
        }
        // Declared outside the block so the text outlives it. The block ends before to_py_str
        // because creating a Python string needs the interpreter lock back.
        std::string text;
        {
          // Other Python threads can run while the text is built. Nothing inside this block may
          // use Python objects or the Python API.
          GilRelease release;
          text = registry->render_prometheus();
        }
        return to_py_str(text);
      },
      signature_doc("observability_render_prometheus", "",
                    "Renders the process-global facade in Prometheus text exposition format.")
          .c_str());
}

}  // namespace rudivir::python
