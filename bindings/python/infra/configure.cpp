// Configuration of a Runtime from the environment: configure_from_env,
// configure_from_env_full and the ConfiguredInfra they return.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "infra/classes.h"
#include "infra/common.h"
#include "node_registry.h"
#include "runtime/auto_configure.h"
#include "runtime_object.h"

namespace rudivir::python::infra {
namespace {

// An engine runtime together with the pool that drives its runs. The two travel as one value so
// that they are handed over together, never one without the other.
struct RuntimePair {
  std::shared_ptr<runtime::Runtime> engine;
  GuardedRuntime host;
};

struct ConfiguredInfraObject {
  std::string worker_id;
  // Filled at creation, emptied by the first read of `runtime`.
  std::optional<RuntimePair> runtime;
  stores::InfraLevel level = stores::InfraLevel::InMemory;
  // Taken exclusively by the `runtime` getter, which empties the pair, and shared by the getters
  // and representations that only read.
  BorrowFlag borrow;
};

ClassType configured_infra_class{"ConfiguredInfra"};

// A new Python Runtime holding the pair; nothing is built.
py::object runtime_to_py(RuntimePair pair) {
  // The pair's members are moved into the new object, which Python then owns through the
  // unique_ptr. The last member starts value-initialised.
  std::unique_ptr<RuntimeObject> object(new RuntimeObject{std::move(pair.engine), std::move(pair.host), {}});
  return py::cast(std::move(object));
}

std::shared_ptr<const core::NodeRegistry> registry_argument(py::handle registry) {
  NodeRegistryObject& object = extract_node_registry_argument(registry, "registry");
  // The returned handle is constructed before the borrow ends, because locals are destroyed after
  // the return value is initialised. From then on the caller holds the registry through that
  // handle and no longer needs the Python object's borrow.
  SharedBorrow borrow(object.borrow);
  return object.registry;
}

// Each configured runtime drives its runs on a pool of its own.
GuardedRuntime dedicated_runtime() {
  try {
    return GuardedRuntime::create("rudivir-runtime");
  } catch (const std::exception& e) {
    throw_python(PyExc_RuntimeError, std::string("failed to create the runtime: ") + e.what());
  }
}

py::object configure_from_env(py::handle registry) {
  auto handle = registry_argument(registry);
  core::async::ThreadPoolHost& host = infra_shared_runtime();
  // Two kinds of failure surface here, both as RuntimeError: run_on raises when the bridge fails,
  // and unwrap_runtime_error raises with the engine's own text when the configuration is refused.
  // The shared infra pool only carries out the configuring; the dedicated pool is made afterwards,
  // so a failed configuration creates none.
  auto engine = unwrap_runtime_error(run_on(host, runtime::configure_from_env(std::move(handle))));
  return runtime_to_py(RuntimePair{std::move(engine), dedicated_runtime()});
}

py::object configure_from_env_full(py::handle registry) {
  auto handle = registry_argument(registry);
  core::async::ThreadPoolHost& host = infra_shared_runtime();
  auto configured = unwrap_runtime_error(run_on(host, runtime::configure_from_env_full(std::move(handle))));
  // Python receives neither the task queue nor the pool of the multi-worker level.
  configured.task_queue.reset();
  // These handles are let go before the Python object is built, so the object keeps just the
  // worker ID, the level and the runtime pair.
  configured.pool.reset();
  configured.saga_store.reset();
  auto object = std::make_unique<ConfiguredInfraObject>();
  object->worker_id = std::move(configured.worker_id);
  object->level = configured.level;
  object->runtime.emplace(RuntimePair{std::move(configured.runtime), dedicated_runtime()});
  return py::cast(std::move(object));
}

// For a worker "w1" the text ends in `worker_id="w1", runtime_available=true)`, and in
// `runtime_available=false)` once `runtime` has been read. The flag is written in lowercase,
// unlike Python's True and False.
std::string configured_repr(const ConfiguredInfraObject& self) {
  return "ConfiguredInfra(level=" + quoted(stores::infra_level_kind(self.level)) +
         ", worker_id=" + quoted(self.worker_id) +
         ", runtime_available=" + (self.runtime ? "true" : "false") + ")";
}

}  // namespace

py::handle configured_infra_type(py::module_ module) {
  return configured_infra_class.get_or_create([&] {
    DocOptions options;
    py::class_<ConfiguredInfraObject> cls(
        module, "ConfiguredInfra",
        "Result of full infrastructure auto-configuration.\n\n"
        "Holds the configured runtime (taken once through `runtime`), the detected\n"
        "infrastructure level and the worker ID.");
    cls.def_property_readonly(
        "runtime",
        [](ConfiguredInfraObject& self) {
          // Reading this property changes the object, so it needs the exclusive borrow where the
          // other getters take a shared one.
          ExclusiveBorrow borrow(self.borrow);
          if (!self.runtime) throw_python(PyExc_RuntimeError, "runtime already taken from ConfiguredInfra");
          RuntimePair pair = std::move(*self.runtime);
          // Moving out of an optional's value leaves the optional engaged. Without this reset a
          // second read would pass the check above and hand out an emptied pair instead of
          // raising.
          self.runtime.reset();
          return runtime_to_py(std::move(pair));
        },
        "Extract the runtime from this ConfiguredInfra.\n\n"
        "The runtime can only be taken once; subsequent calls raise `RuntimeError`.");
    cls.def_property_readonly(
        "level",
        [](ConfiguredInfraObject& self) {
          SharedBorrow borrow(self.borrow);
          return infra_level_to_py(self.level);
        },
        "The detected infrastructure level.");
    cls.def_property_readonly(
        "worker_id",
        [](ConfiguredInfraObject& self) {
          SharedBorrow borrow(self.borrow);
          return to_py_str(self.worker_id);
        },
        "The worker ID chosen for this process.");
    auto repr = [](ConfiguredInfraObject& self) {
      SharedBorrow borrow(self.borrow);
      return to_py_str(configured_repr(self));
    };
    cls.def("__repr__", repr, signature_doc("__repr__", "self, /").c_str());
    cls.def("__str__", repr, signature_doc("__str__", "self, /").c_str());
    // Python cannot construct this class; instances come from configure_from_env_full.
    return finish_class(cls, false);
  });
}

void add_configure_functions(py::module_ module) {
  // Static cells, so a repeated registration passes add_cached_function the same storage as the
  // first one did.
  static PyObject* configure_cell = nullptr;
  static PyObject* configure_full_cell = nullptr;
  add_cached_function(
      configure_cell, module, "configure_from_env", &configure_from_env, py::arg("registry"),
      signature_doc(
          "configure_from_env", "registry",
          "Auto-configures a `Runtime` from environment variables.\n\n"
          "Reads RUDIVIR_DATABASE_URL, RUDIVIR_CHECKPOINT_POLICY, RUDIVIR_IDEMPOTENCY,\n"
          "RUDIVIR_WORKERS and RUDIVIR_WORKER_ID, detects the infrastructure level, opens the\n"
          "stores and creates their schemas.\n\n"
          "Raises:\n    RuntimeError: if the database connection or schema initialisation fails.")
          .c_str());
  add_cached_function(
      configure_full_cell, module, "configure_from_env_full", &configure_from_env_full, py::arg("registry"),
      signature_doc(
          "configure_from_env_full", "registry",
          "Auto-configures infrastructure from environment variables and returns\n"
          "the full result including runtime, level, and worker ID.\n\n"
          "Reads the same variables as `configure_from_env`.\n\n"
          "Raises:\n    RuntimeError: if the database connection or schema initialisation fails.")
          .c_str());
}

}  // namespace rudivir::python::infra
