// Helpers of the area's immutable value classes: the object layout (value and
// borrow flag), instance creation, extraction with the argument note, read-only
// getters, repr, and value equality (== by value against the same class, !=
// through the interpreter's protocol, no ordering, no hash).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/debug_text.h"
#include "toolkit/binding.h"

namespace rudivir::python::durability::internal {

// One immutable engine value and the object's borrow flag. Each class wraps a
// distinct value type, so each gets its own C++ type for pybind11.
template <class V>
struct ValueObject {
  V value;
  BorrowFlag borrow;
};

template <class V>
py::object make_object(ClassType& cls, V value) {
  (void)cls.get();  // the type must exist before its first instance
  auto object = std::make_unique<ValueObject<V>>();
  object->value = std::move(value);
  return py::cast(std::move(object));
}

// A copy of the value inside an instance of `cls`, under a shared borrow.
template <class V>
V extract_value(ClassType& cls, py::handle object, std::string_view name) {
  return argument(name, [&]() -> V {
    check_instance(object, cls.get(), cls.name());
    auto& self = object.cast<ValueObject<V>&>();
    SharedBorrow borrow(self.borrow);
    return self.value;
  });
}

template <class V, class F>
void getter(py::class_<ValueObject<V>>& cls, const char* name, F get) {
  cls.def_property_readonly(name, [get](ValueObject<V>& self) -> py::object {
    SharedBorrow borrow(self.borrow);
    return get(self.value);
  });
}

template <class V, class F>
void getter(py::class_<ValueObject<V>>& cls, const char* name, const char* doc, F get) {
  cls.def_property_readonly(
      name,
      [get](ValueObject<V>& self) -> py::object {
        SharedBorrow borrow(self.borrow);
        return get(self.value);
      },
      doc);
}

template <class V, class F>
void repr(py::class_<ValueObject<V>>& cls, F render) {
  cls.def(
      "__repr__",
      [render](ValueObject<V>& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(render(self.value));
      },
      signature_doc("__repr__", "self").c_str());
}

// == by value against the same class (a subclass too), NotImplemented otherwise;
// != through the interpreter's full protocol. Defining __eq__ leaves the class
// unhashable; ordering stays undefined, so it raises TypeError.
template <class V>
void value_equality(py::class_<ValueObject<V>>& cls, ClassType& type) {
  cls.def(
      "__eq__",
      [&type](ValueObject<V>& self, py::handle other) -> py::object {
        if (!py::isinstance(other, type.get())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        auto& rhs = other.cast<ValueObject<V>&>();
        SharedBorrow left(self.borrow);
        SharedBorrow right(rhs.borrow);
        return py::bool_(self.value == rhs.value);
      },
      py::arg("other"), signature_doc("__eq__", "self, value, /").c_str());
  cls.def(
      "__ne__",
      [](py::handle self, py::handle other) -> py::object {
        py::object equal =
            py::reinterpret_steal<py::object>(checked(PyObject_RichCompare(self.ptr(), other.ptr(), Py_EQ)));
        const int truth = PyObject_IsTrue(equal.ptr());
        if (truth < 0) throw_current();
        return py::bool_(truth == 0);
      },
      py::arg("other"), signature_doc("__ne__", "self, value, /").c_str());
}

inline std::string debug_quoted(std::string_view text) {
  std::string out;
  core::append_debug_str(out, text);
  return out;
}

}  // namespace rudivir::python::durability::internal
