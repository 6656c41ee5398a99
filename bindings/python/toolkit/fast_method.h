// Hot methods on the interpreter's vectorcall road. pybind11's generic dispatch costs a few
// hundred nanoseconds a call, more than many engine operations themselves; a fast method
// reads the common argument shapes itself (exact types, by position) and hands any other
// call to the pybind11-bound method it replaces, which converts and reports errors as every
// other method does.
//
//   SlowMethod slow_check;
//   PyObject* fast_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
//     if (nargs != 1 || kwnames || !PyUnicode_CheckExact(args[0])) return call_slow(slow_check, self, args, nargs, kwnames);
//     Engine* engine = cpp_self<EngineObject>(self);
//     if (engine == nullptr) return call_slow(...);
//     ...
//   }
//   install_fast_method(cls, "check", fast_check, slow_check, doc);   // after cls.def("check", ...)
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace rudivir::python {

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The bound method a fast method falls back to.
struct SlowMethod {
  PyObject* function = nullptr;  // kept for the process
};

// The C++ value of a pybind11 instance whose type the method descriptor has checked; null
// when the instance holds none yet (its __init__ did not run), for the slow road to report.
template <typename T>
T* cpp_self(PyObject* self) noexcept {
  auto* inst = reinterpret_cast<pybind11::detail::instance*>(self);
  void* value = inst->simple_layout ? inst->simple_value_holder[0] : inst->nonsimple.values_and_holders[0];
  return static_cast<T*>(value);
}

// Calls the bound method with `self` first and the same arguments.
PyObject* call_slow(const SlowMethod& slow, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames);

// Replaces the bound method `name` of `type` (already defined) by `fast`, with docstring
// `doc`; `slow` keeps the bound method for the fallback.
void install_fast_method(pybind11::handle type, const char* name, FastMethod fast, SlowMethod& slow,
                         const std::string& doc);

// The UTF-8 text of an exact str, or false (with any error cleared) for the slow road.
inline bool fast_text(PyObject* object, std::string_view& out) noexcept {
  if (!PyUnicode_CheckExact(object)) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return false;
  }
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

}  // namespace rudivir::python
