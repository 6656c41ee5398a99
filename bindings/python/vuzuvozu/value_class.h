// The shape of the area's small value classes (DataClassification, MaskingStrategy,
// ClearanceVerdict, PoolSize, ...): final, no Python constructor, printed under the bare
// name, == against the same class only (NotImplemented otherwise), no ordering.
#pragma once

#include <pybind11/pybind11.h>

#include "toolkit/binding.h"

namespace rudivir::python::vuzuvozu {

namespace py = pybind11;

inline py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

inline bool is_exact_instance(py::handle object, ClassType& cell) {
  return Py_TYPE(object.ptr()) == reinterpret_cast<PyTypeObject*>(cell.get().ptr());
}

// __ne__ as the negation of the interpreter's full ==.
inline py::object negated_equality(py::handle self, py::handle other) {
  py::object equal = py::reinterpret_steal<py::object>(checked(PyObject_RichCompare(self.ptr(), other.ptr(), Py_EQ)));
  const int truth = PyObject_IsTrue(equal.ptr());
  if (truth < 0) throw_current();
  return py::bool_(truth == 0);
}

// Objects compare by their `value` member. Defining __eq__ clears the hash; a class that
// hashes defines __hash__ afterwards.
template <typename Object>
py::class_<Object> new_value_class(py::module_ module, ClassType& cell, const char* doc) {
  py::class_<Object> cls(module, cell.name(), doc, py::is_final());
  cls.def(
      "__eq__",
      [&cell](const Object& self, py::handle other) -> py::object {
        if (!is_exact_instance(other, cell)) return not_implemented();
        return py::bool_(self.value == other.cast<const Object&>().value);
      },
      py::arg("other"), signature_doc("__eq__", "self, other, /").c_str());
  cls.def("__ne__", &negated_equality, py::arg("other"), signature_doc("__ne__", "self, other, /").c_str());
  return cls;
}

template <typename Object>
py::object finish_value_class(py::class_<Object>& cls) {
  set_class_module(cls, "builtins");
  forbid_python_construction(cls);
  return py::object(cls);
}

}  // namespace rudivir::python::vuzuvozu
