// The interpreter's style of argument errors for every bound function.
//
// pybind11 reports any call it cannot bind as "f(): incompatible function arguments. The
// following argument types are supported: ..." followed by every signature. Python users
// expect what the interpreter says for its own functions instead, and the module promises it:
//
//   Foo.__new__() missing 1 required positional argument: 'name'
//   Foo.run() got an unexpected keyword argument 'x'
//   Foo.run() got multiple values for argument 'prompt'
//   Foo.run() takes 1 positional arguments but 2 given
//   'int' object is not an instance of 'str'        (note: "while processing 'prompt'")
//   out of range integral type conversion attempted (OverflowError)
//
// The bound functions keep pybind11's dispatch; only its failure to bind is rewritten, from
// the function's own record (argument names, defaults, annotated types). A call that binds
// costs nothing extra beyond one indirect call; errors raised by a function body are left as
// they are.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

namespace rudivir::python {

// Rewrites the binding failures of every pybind11 function reachable from the module: its
// functions and the methods, static methods and properties of its classes.
void install_argument_errors(pybind11::module_ module);

// The same for one pybind11 function object (one that is no longer reachable from a class
// dict, such as a fast method's fallback).
void install_argument_errors_on(PyObject* function);

// For hand-written vectorcall methods, the same messages: binds positional and keyword
// arguments to `names` (out[i] for names[i], null when not given) and throws TypeError when
// they do not bind or one of the first `required` is missing. `function` is the qualified
// name, "PostureSystem.transition_to".
void bind_arguments(std::string_view function, std::span<const std::string_view> names, std::size_t required,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
inline void bind_arguments(std::string_view function, std::initializer_list<std::string_view> names,
                           std::size_t required, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyObject** out) {
  bind_arguments(function, std::span<const std::string_view>(names.begin(), names.size()), required, args, nargs,
                 kwnames, out);
}

}  // namespace rudivir::python
