/*
 * Puts a runtime's metrics counters and its resource registry behind two Python classes. A Python
 * object pairs a shared_ptr to its engine object with a borrow flag; methods take their own share
 * through hold, which ends the borrow at once, and then work on that share. Metrics calls go
 * straight to the counters, while counting or shutting down the registry wraps the engine's
 * awaitable in a coroutine and waits for it with block_on. A wait that fails comes back as an
 * error value and is raised as RuntimeError.
 */
#include "durability/metrics_classes.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "durability/shared_runtimes.h"
#include "runtime/resource_registry.h"
#include "runtime/runtime_metrics.h"
#include "toolkit/binding.h"

namespace rudivir::python::durability {
namespace {

namespace asio = boost::asio;

// The counters sit behind a shared_ptr so that a method can keep them alive without holding the
// borrow flag while it works.
struct MetricsObject {
  std::shared_ptr<runtime::RuntimeMetrics> metrics;
  BorrowFlag borrow;
};

struct RegistryObject {
  std::shared_ptr<runtime::ResourceRegistry> registry;
  BorrowFlag borrow;
};

// These slots are filled by the two type functions at the end of the file; the define functions
// return the class and leave storing it to get_or_create.
ClassType runtime_metrics_class{"RuntimeMetrics"};
ClassType resource_registry_class{"ResourceRegistry"};

constexpr const char* kDeprecation =
    "RuntimeMetrics.to_prometheus() is deprecated since 4.47.0. Call observability_init_global() once at "
    "startup and read observability_render_prometheus() instead. Two differences to plan for: that surface is "
    "PROCESS-GLOBAL (it sums every runtime in the process, so a multi-runtime process reads the total rather "
    "than one runtime's share), and the cumulative counter rudivir_workflow_execution_duration_seconds_total "
    "arrives as the histogram's rudivir_workflow_execution_duration_seconds_sum, so dashboards keyed on the "
    "_total name need editing. This symbol is removed in 4.49.0.";

// The borrow lasts only for the copy of the pointer. Callers therefore run with no borrow held,
// and the returned share keeps the counters alive until they finish.
std::shared_ptr<runtime::RuntimeMetrics> hold(MetricsObject& self) {
  SharedBorrow borrow(self.borrow);
  return self.metrics;
}

template <class Read>
void reader(py::class_<MetricsObject>& cls, const char* name, Read read) {
  // The temporary share from hold lives until the end of the full expression, so the counters
  // outlast the read. The result is returned by value and pybind11 turns it into a Python int.
  cls.def(
      name, [read](MetricsObject& self) { return read(*hold(self)); }, signature_doc(name, "self").c_str());
}

template <class Record>
void recorder(py::class_<MetricsObject>& cls, const char* name, Record record) {
  cls.def(
      name, [record](MetricsObject& self) { record(*hold(self)); }, signature_doc(name, "self").c_str());
}

template <class Record>
void duration_recorder(py::class_<MetricsObject>& cls, const char* name, Record record) {
  cls.def(
      name,
      [record](MetricsObject& self, py::handle duration_us) {
        // Taking a plain handle leaves the conversion to this line, so an error can name
        // duration_us. It runs before anything is recorded: a bad argument raises and leaves the
        // counters as they were, while 1500 reaches the engine as us = 1500.
        const std::uint64_t us = argument("duration_us", [&] { return extract_u64(duration_us); });
        record(*hold(self), us);
      },
      py::arg("duration_us"), signature_doc(name, "self, duration_us").c_str());
}

py::object define_runtime_metrics(py::module_ module) {
  DocOptions options;
  py::class_<MetricsObject> cls(module, "RuntimeMetrics",
                                signature_doc("RuntimeMetrics", "",
                                              "Process-level metrics for the workflow runtime.\n\n"
                                              "Lock-free atomic counters: no overhead on the hot path.")
                                    .c_str());
  cls.def(py::init([] {
            auto object = std::make_unique<MetricsObject>();
            object->metrics = std::make_shared<runtime::RuntimeMetrics>();
            return object;
          }),
          signature_doc("__init__", "self").c_str());
  using M = runtime::RuntimeMetrics;
  recorder(cls, "record_workflow_start", [](M& m) { m.record_workflow_start(); });
  duration_recorder(cls, "record_workflow_complete", [](M& m, std::uint64_t us) { m.record_workflow_complete(us); });
  duration_recorder(cls, "record_workflow_failed", [](M& m, std::uint64_t us) { m.record_workflow_failed(us); });
  recorder(cls, "record_node_executed", [](M& m) { m.record_node_executed(); });
  recorder(cls, "record_node_failed", [](M& m) { m.record_node_failed(); });
  reader(cls, "workflows_started", [](const M& m) { return m.workflows_started(); });
  reader(cls, "workflows_completed", [](const M& m) { return m.workflows_completed(); });
  reader(cls, "workflows_failed", [](const M& m) { return m.workflows_failed(); });
  reader(cls, "nodes_executed", [](const M& m) { return m.nodes_executed(); });
  reader(cls, "nodes_failed", [](const M& m) { return m.nodes_failed(); });
  reader(cls, "total_execution_us", [](const M& m) { return m.total_execution_us(); });
  cls.def(
      "to_prometheus",
      [](MetricsObject& self) {
        // The share is taken before the warning because PyErr_WarnEx can run Python code, which
        // then finds no borrow held. A nonzero result means a warning filter turned the warning
        // into an exception; that exception is passed on and no text is rendered. Stack level 1
        // points the warning at the Python line that made the call.
        auto metrics = hold(self);
        if (PyErr_WarnEx(PyExc_DeprecationWarning, kDeprecation, 1) != 0) throw_current();
        return to_py_str(runtime::render_runtime_metrics(*metrics));
      },
      signature_doc("to_prometheus", "self", "Export metrics in Prometheus text format.").c_str());
  cls.def(
      "__repr__",
      [](MetricsObject& self) {
        // The three counters are read one after another, so the text is not a single snapshot if
        // another thread records in between.
        auto m = hold(self);
        return to_py_str("RuntimeMetrics(started=" + std::to_string(m->workflows_started()) +
                         ", completed=" + std::to_string(m->workflows_completed()) +
                         ", failed=" + std::to_string(m->workflows_failed()) + ")");
      },
      signature_doc("__repr__", "self").c_str());
  set_class_module(cls, "builtins");
  return py::object(cls);
}

// The share is a by-value parameter, so it lives in the coroutine frame and the registry stays
// alive across the suspension. A reference here could dangle once the caller has moved on.
asio::awaitable<std::size_t> count_of(std::shared_ptr<runtime::ResourceRegistry> registry) {
  auto counting = registry->count();
  co_return co_await std::move(counting);
}

// The bridge waits for a value; the shutdown yields none.
asio::awaitable<bool> shut_down(std::shared_ptr<runtime::ResourceRegistry> registry) {
  auto closing = registry->shutdown_all();
  co_await std::move(closing);
  co_return true;
}

std::shared_ptr<runtime::ResourceRegistry> hold(RegistryObject& self) {
  SharedBorrow borrow(self.borrow);
  return self.registry;
}

// Serves count, __len__ and __repr__ alike, so printing a registry also waits on the runtime. With
// __len__ and no __bool__, Python's truth test comes here too: an empty registry is false.
std::size_t registry_count(RegistryObject& self) {
  auto registry = hold(self);
  auto counted = python::block_on(core_types_runtime(), count_of(std::move(registry)));
  if (!counted) throw_python(PyExc_RuntimeError, counted.error().message);
  return *counted;
}

py::object define_resource_registry(py::module_ module) {
  DocOptions options;
  py::class_<RegistryObject> cls(module, "ResourceRegistry",
                                 signature_doc("ResourceRegistry", "max_entries=None",
                                               "Registry for managing the lifecycle of resources.\n\n"
                                               "Resources are shut down in reverse registration order (LIFO).")
                                     .c_str());
  cls.def(py::init([](py::handle max_entries) {
            // None, the default, keeps the engine's own bound; a given number replaces it, so
            // ResourceRegistry(2) passes 2. Zero is not treated as None and is passed on as 0.
            std::size_t bound = runtime::ResourceRegistry::kDefaultMaxEntries;
            if (!max_entries.is_none()) {
              bound = static_cast<std::size_t>(argument("max_entries", [&] { return extract_u64(max_entries); }));
            }
            auto object = std::make_unique<RegistryObject>();
            object->registry = std::make_shared<runtime::ResourceRegistry>(bound);
            return object;
          }),
          py::arg("max_entries") = py::none(), signature_doc("__init__", "self, max_entries=None").c_str());
  cls.def("count", &registry_count,
          signature_doc("count", "self", "Returns the number of registered resources.").c_str());
  cls.def("__len__", &registry_count, signature_doc("__len__", "self, /").c_str());
  cls.def(
      "shutdown_all",
      [](RegistryObject& self) {
        // No borrow is held during the wait, so another thread can still call methods on this
        // object while resources are closing.
        auto registry = hold(self);
        auto done = python::block_on(core_types_runtime(), shut_down(std::move(registry)));
        if (!done) throw_python(PyExc_RuntimeError, done.error().message);
      },
      signature_doc("shutdown_all", "self", "Shut down all resources in LIFO order.").c_str());
  cls.def(
      "__repr__",
      [](RegistryObject& self) {
        return to_py_str("ResourceRegistry(count=" + std::to_string(registry_count(self)) + ")");
      },
      signature_doc("__repr__", "self").c_str());
  set_class_module(cls, "builtins");
  return py::object(cls);
}

}  // namespace

py::handle runtime_metrics_type(py::module_ module) {
  return runtime_metrics_class.get_or_create([&] { return define_runtime_metrics(module); });
}
py::handle resource_registry_type(py::module_ module) {
  return resource_registry_class.get_or_create([&] { return define_resource_registry(module); });
}

}  // namespace rudivir::python::durability
