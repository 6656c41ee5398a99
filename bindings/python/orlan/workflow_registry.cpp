#include "workflow_registry.h"

#include <optional>
#include <string>
#include <utility>

#include "async_bridge.h"
#include "orlan/platform/workflow_registry.h"
#include "runtime.h"
#include "runtime_object.h"
#include "toolkit/binding.h"
#include "toolkit/fast_method.h"
#include "workflow.h"

namespace rudivir::python {
namespace {

struct RegistryObject {
  orlan::WorkflowRegistry registry;
  BorrowFlag borrow;
};
ClassType registry_class{"WorkflowRegistry"};

// A failed run keeps the message "execution error: ..." and carries the run's own exception
// (with the node's error in it) as __cause__, the one Runtime.execute raises.
[[noreturn]] void raise_orlan(const orlan::OrlanError& error) {
  if (const auto* run = error.runtime_error()) {
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(to_py_str(error.message()));
    PyException_SetCause(exc.ptr(), run_error_to_py(*run).release().ptr());
    raise_exception_object(exc);
  }
  throw_python(PyExc_RuntimeError, error.message());
}

void register_workflow(RegistryObject& self, py::handle name, py::handle workflow, py::handle description) {
  ExclusiveBorrow borrow(self.borrow);
  std::string key = argument("name", [&] { return extract_string(name); });
  core::WorkflowHandle handle = extract_workflow_argument(workflow);
  std::optional<std::string> text;
  if (!description.is_none()) text = argument("description", [&] { return extract_string(description); });
  if (auto ok = self.registry.register_workflow(std::move(key), std::move(handle), std::move(text)); !ok) {
    raise_orlan(ok.error());
  }
}

void remove_workflow(RegistryObject& self, py::handle name) {
  ExclusiveBorrow borrow(self.borrow);
  std::string key = argument("name", [&] { return extract_string(name); });
  auto removed = self.registry.remove(key);
  if (!removed) raise_orlan(removed.error());
  // The entry's workflow handle goes with it; the workflow lives on in its other holders.
}

bool contains(RegistryObject& self, py::handle name) {
  SharedBorrow borrow(self.borrow);
  return self.registry.contains(argument("name", [&] { return extract_str(name); }));
}

// The bound Runtime class, looked up once rather than by C++ type on every run.
PyTypeObject* runtime_type() {
  static PyTypeObject* const type = py::detail::get_type_info(typeid(RuntimeObject), true)->type;
  return type;
}

py::dict execute(RegistryObject& self, py::handle name, py::handle runtime, py::handle inputs) {
  SharedBorrow borrow(self.borrow);
  // The str's own UTF-8 text: it outlives the call, and the name is read only before the run.
  const std::string_view key = argument("name", [&] { return extract_str(name); });
  if (!PyObject_TypeCheck(runtime.ptr(), runtime_type())) {
    argument("runtime", [&] { throw_not_instance(runtime, "Runtime"); });
  }
  RuntimeObject* held = cpp_self<RuntimeObject>(runtime.ptr());
  auto& owner = held != nullptr ? *held : runtime.cast<RuntimeObject&>();
  SharedBorrow runtime_borrow(owner.borrow);
  core::ValueMap in;
  if (!inputs.is_none()) {
    if (!PyDict_Check(inputs.ptr())) argument("inputs", [&] { throw_not_instance(inputs, "dict"); });
    in = py_dict_to_json_object(inputs);
  }
  // The workflow is looked up here and its run driven directly, rather than through the
  // registry's own run coroutine: the same lookup and errors, one coroutine frame and two
  // moves of the result fewer per run.
  auto workflow = self.registry.workflow_to_run(key);
  if (!workflow) raise_orlan(workflow.error());
  std::shared_ptr<runtime::Runtime> engine = owner.engine;
  GuardedRuntime host = owner.host;
  // Made in place rather than assigned: the result is not moved once more.
  auto out = [&] {
    GilRelease release;
    // As Runtime.execute drives its run.
    return drive_execute(engine, host.get(), std::move(*workflow), std::move(in));
  }();
  if (!out) throw_python(PyExc_RuntimeError, out.error().message);
  if (!*out) raise_orlan(orlan::OrlanError::execution(std::move(out->error())));
  bool large = false;
  py::dict result = named_run_result_to_py(**out, &large);
  // The engine's copy of a large result is freed while other Python threads run; a small one
  // costs less to free than handing the interpreter lock over and back.
  if (large) {
    GilRelease release;
    out = std::unexpected(BridgeError{});
  }
  return result;
}

// execute(name, runtime) and execute(name, runtime, inputs) by position, with a str, a Runtime
// and None or a dict, without pybind11's dispatch; any other call takes the bound method,
// which reports argument errors.
SlowMethod slow_execute;

PyObject* fast_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  RegistryObject* object = cpp_self<RegistryObject>(self);
  if (object == nullptr || kwnames != nullptr || nargs < 2 || nargs > 3 || !PyUnicode_Check(args[0]) ||
      !PyObject_TypeCheck(args[1], runtime_type()) || (nargs == 3 && args[2] != Py_None && !PyDict_Check(args[2]))) {
    return call_slow(slow_execute, self, args, nargs, kwnames);
  }
  py::handle inputs = nargs == 3 ? py::handle(args[2]) : py::none();
  return fast_result([&] { return execute(*object, args[0], args[1], inputs); });
}

constexpr const char* kExecuteDoc = "Runs the named workflow on the runtime with the interpreter lock released.";

}  // namespace

py::handle workflow_registry_type(py::module_ module) {
  return registry_class.get_or_create([&] {
    DocOptions options;
    std::string doc = signature_doc("WorkflowRegistry", "", "Built workflows kept by name and run on a Runtime.");
    py::class_<RegistryObject> cls(module, "WorkflowRegistry", doc.c_str(), py::is_final());
    cls.def(py::init([] { return std::make_unique<RegistryObject>(); }));
    cls.def("register", &register_workflow, py::arg("name"), py::arg("workflow"), py::arg("description") = py::none(),
            signature_doc("register", "self, name, workflow, description=None",
                          "Keeps the workflow under a new name; a taken name is refused.")
                .c_str());
    cls.def("remove", &remove_workflow, py::arg("name"), signature_doc("remove", "self, name").c_str());
    cls.def("contains", &contains, py::arg("name"), signature_doc("contains", "self, name").c_str());
    cls.def(
        "get",
        [](RegistryObject& self, py::handle name) -> py::object {
          SharedBorrow borrow(self.borrow);
          const orlan::WorkflowEntry* entry = self.registry.get(argument("name", [&] { return extract_str(name); }));
          if (entry == nullptr) return py::none();
          return make_workflow_object(entry->workflow);
        },
        py::arg("name"), signature_doc("get", "self, name", "The workflow registered under the name, or None.").c_str());
    cls.def(
        "list",
        [](RegistryObject& self) {
          SharedBorrow borrow(self.borrow);
          py::list out;
          for (const std::string& n : self.registry.names()) out.append(to_py_str(n));
          return out;
        },
        signature_doc("list", "self, /", "The registered names, in no particular order.").c_str());
    cls.def(
        "count",
        [](RegistryObject& self) {
          SharedBorrow borrow(self.borrow);
          return self.registry.count();
        },
        signature_doc("count", "self, /", "The number of registered workflows.").c_str());
    cls.def("__len__", [](RegistryObject& self) {
      SharedBorrow borrow(self.borrow);
      return self.registry.count();
    });
    cls.def("__repr__", [](RegistryObject& self) {
      SharedBorrow borrow(self.borrow);
      return "WorkflowRegistry(count=" + std::to_string(self.registry.count()) + ")";
    });
    cls.def("execute", &execute, py::arg("name"), py::arg("runtime"), py::arg("inputs") = py::none(),
            signature_doc("execute", "self, name, runtime, inputs=None", kExecuteDoc).c_str());
    install_fast_method(cls, "execute", fast_execute, slow_execute,
                        signature_doc("execute", "$self, name, runtime, inputs=None", kExecuteDoc));
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python
