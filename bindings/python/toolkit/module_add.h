// Adding names to the module, and the process-wide cells of class type objects.
//
// Every class, exception type and function is set as a module attribute and
// appended to the module's __all__, in the order of addition:
//
//   add_to_module(m, "Workflow", workflow_type(m));
//   add_function(m, "mask_value", &mask_value, signature_doc("mask_value", "value").c_str());
//
// A class's type object is created once per process (pybind11 registers a C++
// type only once) and re-attached to a module created by a second import:
//
//   ClassType workflow_class{"Workflow"};
//   py::handle workflow_type(py::module_ m) {
//     return workflow_class.get_or_create([&] { return py::class_<Workflow>(m, "Workflow", doc); });
//   }
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <string_view>
#include <utility>

#include "toolkit/errors.h"

namespace rudivir::python {

namespace py = pybind11;

// Appends `name` to __all__ (creating the list on first use) and sets the attribute.
void add_to_module(py::module_ module, std::string_view name, py::handle object);

// Binds a function as a module-level builtin (pybind11 cpp_function with the
// module as its scope) and adds it under `name`.
template <typename F, typename... Extra>
void add_function(py::module_ module, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function function(std::forward<F>(f), py::name(name), py::scope(module),
                            py::sibling(py::getattr(module, name, py::none())), extra...);
  add_to_module(module, name, function);
}

// The same for a function made once per process, so a second import of the module
// sees the same function object, as it sees the same classes. `cell` is filled under
// the interpreter lock and keeps its reference for the life of the process.
template <typename F, typename... Extra>
void add_cached_function(PyObject*& cell, py::module_ module, const char* name, F&& f, const Extra&... extra) {
  if (cell == nullptr) {
    py::cpp_function function(std::forward<F>(f), py::name(name), py::scope(module), extra...);
    cell = function.release().ptr();
  }
  add_to_module(module, name, cell);
}

// Sets a class's __module__ and its type name. pybind11 sets the scope module's
// name ("rudivir._rudivir.Workflow"); a class whose declaration names a module gets
// that name ("rudivir": __module__ "rudivir", type name rudivir.ExecuteOpts), and one
// that names none gets "builtins", so it prints as its bare name (Workflow) in its
// repr and in the interpreter's messages.
void set_class_module(py::handle type, std::string_view module_name);

// For a class without a Python constructor: calling the class raises the
// interpreter's own TypeError "cannot create '<type name>' instances" (pybind11's
// default is its "No constructor defined!"). Instances are still made from C++.
void forbid_python_construction(py::handle type);

// pybind11 gives every instance a weak-reference slot; a class that offers none
// makes weakref.ref(instance) raise the interpreter's TypeError.
void forbid_weak_references(py::handle type);

// The cell of one class's type object. Filled at most once, under the
// interpreter lock (module exec and class creation both hold it), never emptied.
class ClassType {
 public:
  explicit constexpr ClassType(const char* name) noexcept : name_(name) {}
  ClassType(const ClassType&) = delete;
  ClassType& operator=(const ClassType&) = delete;

  // The type, creating it with `create` (returning the new type object, e.g. a
  // py::class_) on the first call.
  template <typename Create>
  py::handle get_or_create(Create&& create) {
    if (PyObject* type = type_.load(std::memory_order_acquire)) return type;
    py::object created = std::forward<Create>(create)();
    PyObject* expected = nullptr;
    if (type_.compare_exchange_strong(expected, created.ptr(), std::memory_order_acq_rel)) {
      return created.release();  // the cell keeps this reference for the process
    }
    return expected;
  }

  // The type after registration; when it is missing (registration failed), the
  // error goes to the unraisable hook and TypeError "failed to create type
  // object for `<name>`" is raised.
  py::handle get();
  const char* name() const noexcept { return name_; }

 private:
  const char* name_;
  std::atomic<PyObject*> type_{nullptr};
};

}  // namespace rudivir::python
