// What the agent governance and tool binding files share: the shape of their classes
// (bare names, optional constructors), instance checks that accept subclasses, value
// equality by ordinal, and the registration steps each file exports.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/tool_def.h"
#include "toolkit/binding.h"

namespace rudivir::python::governance_area {

inline py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

inline bool is_instance_of(py::handle object, ClassType& cell) {
  const int result = PyObject_IsInstance(object.ptr(), cell.get().ptr());
  if (result < 0) throw_current();
  return result == 1;
}

// The value held by an instance of one of these classes (or of a subclass): pybind11's
// simple layout of one value without multiple inheritance, read without the generic type
// lookup of a cast (these checks sit on hot paths).
template <typename Object>
Object& instance_value(py::handle object) {
  auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
  return *static_cast<Object*>(instance->get_value_and_holder().value_ptr());
}

// The instance an argument holds; TypeError naming the argument for anything else.
template <typename Object>
Object& instance_argument(py::handle object, ClassType& cell, std::string_view name) {
  if (!is_instance_of(object, cell)) argument(name, [&] { throw_not_instance(object, cell.name()); });
  return instance_value<Object>(object);
}

// A new Python object of the class, creating the type first when nothing asked for it yet.
template <typename Object>
py::object make_object(ClassType& cell, Object value) {
  (void)cell.get();
  return py::cast(std::move(value));
}

// The class object cached in `cell`, printed under its bare name; without a Python
// constructor unless `constructible`.
template <typename Object, typename Define>
py::handle area_class(ClassType& cell, py::module_ module, const std::string& doc, Define define,
                      bool constructible) {
  return cell.get_or_create([&] {
    DocOptions options;
    py::class_<Object> cls(module, cell.name(), doc.c_str());
    define(cls);
    set_class_module(cls, "builtins");
    if (!constructible) forbid_python_construction(cls);
    return py::object(cls);
  });
}

// == between instances of the class by `key`, NotImplemented for anything else (so the
// interpreter falls back to identity), != its negation, no ordering and no hash.
template <typename Object, typename Key>
void define_key_equality(py::class_<Object>& cls, ClassType& cell, Key key) {
  cls.def(
      "__eq__",
      [&cell, key](const Object& self, py::handle other) -> py::object {
        if (!is_instance_of(other, cell)) return not_implemented();
        return py::bool_(key(self) == key(instance_value<const Object>(other)));
      },
      py::arg("other"));
  cls.def(
      "__ne__",
      [&cell, key](const Object& self, py::handle other) -> py::object {
        if (!is_instance_of(other, cell)) return not_implemented();
        return py::bool_(key(self) != key(instance_value<const Object>(other)));
      },
      py::arg("other"));
  cls.attr("__hash__") = py::none();
}

// __repr__ and __str__ giving the same text.
template <typename Object, typename Render>
void define_repr(py::class_<Object>& cls, Render render) {
  cls.def("__repr__", [render](const Object& self) { return to_py_str(render(self)); });
  cls.def("__str__", [render](const Object& self) { return to_py_str(render(self)); });
}

// "Class.name" texts of the enumeration classes.
inline std::string dotted(std::string_view class_name, std::string_view member) {
  return enum_repr(class_name, member, EnumReprStyle::Dotted);
}

// One hit of a hydrator search.
struct ToolSearchResultObject {
  std::string name;
  std::string description;
  double relevance = 0;
};
py::object make_tool_search_result(ToolSearchResultObject result);

// The tool classes as another area takes them (an Agent's tools): the type objects and
// readers that copy out what an instance holds (lock held; nullptr / empty for an object
// of another class).
PyObject* tool_def_type_object();
PyObject* tool_registry_type_object();
std::shared_ptr<const morvel::ToolDef> tool_def_of(py::handle object);
std::vector<std::shared_ptr<const morvel::ToolDef>> registry_tools_of(py::handle object);

// No function of the module returns a ToolHydrator. Native code (the test hooks) makes one
// through this table, published as the module's _tool_hydrator_capi capsule: from a
// ToolRegistry and a ToolHydratorConfig, a new reference, or null with the error set.
inline constexpr const char* kToolHydratorCapsule = "_rudivir._tool_hydrator_capi";
struct ToolHydratorApi {
  PyObject* (*make)(PyObject* registry, PyObject* config);
};

// The registration steps of the agent governance and tool files, run in this order by the
// agents step.
void register_tool_definitions(py::module_& module);
void register_trust_classes(py::module_& module);
void register_tool_hydration(py::module_& module);
void register_observability(py::module_& module);
void register_diagnostics(py::module_& module);
void register_multimodal(py::module_& module);
void register_manifests(py::module_& module);
void register_mcp_records(py::module_& module);
void register_tool_execution(py::module_& module);
void register_governed_runtime(py::module_& module);

}  // namespace rudivir::python::governance_area
