// The frame of the governance area's classes: classes printed under their bare names,
// read-only properties that build new Python objects at each read, and the text forms'
// small pieces.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qorv/class_shape.h"
#include "toolkit/binding.h"

namespace rudivir::python::governance_engine {

using qorv_area::define_ne_as_not_eq;
using qorv_area::define_value_equality;
using qorv_area::instance_argument;
using qorv_area::not_implemented;
using qorv_area::optional_text;
using qorv_area::text_list;

// Bare name; without a constructor, calling the class raises the interpreter's TypeError.
template <typename Object>
py::object finish_class(py::class_<Object>& cls, bool constructible) {
  return qorv_area::finish_area_class(cls, constructible);
}

// A new instance owning `value`: the area's instances are made only from C++ records.
template <typename Object, typename Value>
py::object make_instance(ClassType& cell, Value&& value) {
  (void)cell.get();  // the type must exist before its first instance
  auto object = std::make_unique<Object>();
  object->value = std::forward<Value>(value);
  return py::cast(std::move(object));
}

// A read-only property computed from the held value.
template <typename Object, typename Get>
void property(py::class_<Object>& cls, const char* name, Get get, const char* doc = "") {
  cls.def_property_readonly(
      name, [get](const Object& self) -> py::object { return py::cast(get(self.value)); }, doc);
}
template <typename Object, typename Get>
void text_property(py::class_<Object>& cls, const char* name, Get get, const char* doc = "") {
  cls.def_property_readonly(
      name, [get](const Object& self) -> py::object { return to_py_str(get(self.value)); }, doc);
}

template <typename Object, typename Render>
void define_repr(py::class_<Object>& cls, Render render) {
  cls.def(
      "__repr__", [render](const Object& self) { return to_py_str(render(self.value)); },
      signature_doc("__repr__", "self, /").c_str());
}
template <typename Object, typename Render>
void define_str(py::class_<Object>& cls, Render render) {
  cls.def(
      "__str__", [render](const Object& self) { return to_py_str(render(self.value)); },
      signature_doc("__str__", "self, /").c_str());
}

inline py::list text_set_list(const std::set<std::string>& texts) {
  py::list out(texts.size());
  std::size_t i = 0;
  for (const std::string& t : texts) out[i++] = to_py_str(t);
  return out;
}

inline const char* bool_text(bool value) noexcept { return value ? "true" : "false"; }

}  // namespace rudivir::python::governance_engine
