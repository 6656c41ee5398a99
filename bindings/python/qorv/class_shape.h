// The shape shared by the value classes of the trust records: final classes printed
// under their bare names, equality with instances of the same class only (anything
// else is NotImplemented, so the interpreter falls back to identity), != as the
// negation of the interpreter's full ==, no ordering and no hash.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "toolkit/binding.h"

namespace rudivir::python::qorv_area {

// Properties hand out new Python objects: a list of str, a str or None.
inline py::list text_list(const std::vector<std::string>& texts) {
  py::list out(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) out[i] = to_py_str(texts[i]);
  return out;
}
inline py::object optional_text(const std::optional<std::string>& text) {
  if (!text) return py::none();
  return to_py_str(*text);
}

inline py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// The classes are final, so "same class" is an exact type test.
inline bool is_exact(py::handle object, ClassType& cell) {
  return Py_TYPE(object.ptr()) == reinterpret_cast<PyTypeObject*>(cell.get().ptr());
}

// != as `not (self == other)`, evaluated by the interpreter with all its fallbacks.
template <typename Object>
void define_ne_as_not_eq(py::class_<Object>& cls) {
  cls.def(
      "__ne__",
      [](py::handle self, py::handle other) -> py::object {
        py::object equal =
            py::reinterpret_steal<py::object>(checked(PyObject_RichCompare(self.ptr(), other.ptr(), Py_EQ)));
        const int truth = PyObject_IsTrue(equal.ptr());
        if (truth < 0) throw_current();
        return py::bool_(truth == 0);
      },
      py::arg("other"), signature_doc("__ne__", "self, other, /").c_str());
}

// == between instances of the same class by `equal(a, b)`, NotImplemented otherwise;
// != its negation; instances unhashable.
template <typename Object, typename Equal>
void define_value_equality(py::class_<Object>& cls, ClassType& cell, Equal equal) {
  cls.def(
      "__eq__",
      [&cell, equal](const Object& self, py::handle other) -> py::object {
        if (!is_exact(other, cell)) return not_implemented();
        return py::bool_(equal(self, other.cast<const Object&>()));
      },
      py::arg("other"), signature_doc("__eq__", "self, other, /").c_str());
  define_ne_as_not_eq(cls);
  cls.attr("__hash__") = py::none();
}

// The instance held by `object` when it is of the class (exactly); TypeError naming the
// argument otherwise.
template <typename Object>
const Object& instance_argument(py::handle object, ClassType& cell, std::string_view name) {
  return argument(name, [&]() -> const Object& {
    if (!is_exact(object, cell)) throw_not_instance(object, cell.name());
    return object.cast<const Object&>();
  });
}

// __repr__ and __str__ giving the same text.
template <typename Object, typename Render>
void define_repr_str(py::class_<Object>& cls, Render render) {
  cls.def(
      "__repr__", [render](const Object& self) { return to_py_str(render(self)); },
      signature_doc("__repr__", "self, /").c_str());
  cls.def(
      "__str__", [render](const Object& self) { return to_py_str(render(self)); },
      signature_doc("__str__", "self, /").c_str());
}

// Makes a class of this area final-shaped: bare name, optionally no constructor.
template <typename Object>
py::object finish_area_class(py::class_<Object>& cls, bool constructible) {
  set_class_module(cls, "builtins");
  if (!constructible) forbid_python_construction(cls);
  return py::object(cls);
}

}  // namespace rudivir::python::qorv_area
