/*
 * Wraps a Python callable as a native text predicate that answers false when the interpreter lock
 * cannot be had or the call fails. A call takes the lock, decodes the text, runs the callable and
 * reduces its result to a bool, clearing Python errors so that none stays pending on the thread.
 */
#include "toolkit/route_predicate.h"

#include <memory>
#include <string_view>

#include "toolkit/gil.h"

namespace rudivir::python {

namespace {

bool call_predicate(PyObject* callable, std::string_view text) {
  // surrogateescape maps bytes that are not valid UTF-8 to lone surrogates, so such text still
  // reaches the callable.
  PyObject* arg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (arg == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyObject* result = PyObject_CallOneArg(callable, arg);
  Py_DECREF(arg);
  if (result == nullptr) {
    PyErr_Clear();
    return false;
  }
  bool answer = false;
  if (PyBool_Check(result)) {
    answer = result == Py_True;
  } else if (std::string_view(Py_TYPE(result)->tp_name) == "numpy.bool_") {
    const int truth = PyObject_IsTrue(result);
    if (truth < 0) PyErr_Clear();
    answer = truth == 1;
  }
  Py_DECREF(result);
  return answer;
}

}  // namespace

RoutePredicate make_route_predicate(pybind11::handle callable) {
  // Copies of the predicate share one reference, released with the last copy
  // (deferred when that happens without the lock).
  auto ref = std::make_shared<PyRef>(callable);
  return [ref](std::string_view text) -> bool {
    auto gil = GilAcquire::try_acquire();
    if (!gil) return false;
    return call_predicate(ref->get(), text);
  };
}

}  // namespace rudivir::python
