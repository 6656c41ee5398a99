// The one way binding code reads a dict entry by entry. PyDict_Next hands out
// borrowed references; any conversion that runs Python code (__index__,
// __float__, __str__, isoformat()) may delete the entry or clear the dict, so
// each key and value is held by a strong reference while the callback runs.
// A dict that changes size or keys while it is read raises RuntimeError, as
// iterating it in Python would.
#pragma once

#include <pybind11/pybind11.h>

#include "toolkit/errors.h"

namespace rudivir::python {

// Calls on_entry(PyObject* key, PyObject* value) for every entry, both alive
// for the duration of the call.
template <typename OnEntry>
void walk_dict(PyObject* dict, OnEntry&& on_entry) {
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  Py_ssize_t pos = 0;
  Py_ssize_t seen = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (;;) {
    if (PyDict_GET_SIZE(dict) != size) {
      throw_python(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    if (PyDict_Next(dict, &pos, &key, &value) == 0) break;
    if (++seen > size) throw_python(PyExc_RuntimeError, "dictionary keys changed during iteration");
    pybind11::object held_key = pybind11::reinterpret_borrow<pybind11::object>(key);
    pybind11::object held_value = pybind11::reinterpret_borrow<pybind11::object>(value);
    on_entry(held_key.ptr(), held_value.ptr());
  }
}

}  // namespace rudivir::python
