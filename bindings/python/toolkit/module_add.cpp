#include "toolkit/module_add.h"

#include <cstring>
#include <string>

namespace rudivir::python {

void add_to_module(py::module_ module, std::string_view name, py::handle object) {
  py::object key = py::reinterpret_steal<py::object>(
      checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
  PyObject* all = PyObject_GetAttrString(module.ptr(), "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    all = checked(PyList_New(0));
    if (PyObject_SetAttrString(module.ptr(), "__all__", all) != 0) {
      Py_DECREF(all);
      throw_current();
    }
  }
  py::object all_list = py::reinterpret_steal<py::object>(all);
  if (!PyList_Check(all)) throw_python(PyExc_TypeError, "`__all__` must be a list");
  if (PyList_Append(all, key.ptr()) != 0) throw_current();
  if (PyObject_SetAttr(module.ptr(), key.ptr(), object.ptr()) != 0) throw_current();
}

void set_class_module(py::handle type, std::string_view module_name) {
  py::object text = py::reinterpret_steal<py::object>(
      checked(PyUnicode_FromStringAndSize(module_name.data(), static_cast<Py_ssize_t>(module_name.size()))));
  if (PyObject_SetAttrString(type.ptr(), "__module__", text.ptr()) != 0) throw_current();
  // The printed type name (error messages, the C-level name) follows: pybind11 wrote the
  // scope module's name ("rudivir._rudivir.Workflow"), the class's declaration wants its
  // bare name or "<module>.<name>".
  py::object name_object = py::reinterpret_steal<py::object>(checked(PyObject_GetAttrString(type.ptr(), "__name__")));
  Py_ssize_t size = 0;
  const char* name = PyUnicode_AsUTF8AndSize(name_object.ptr(), &size);
  if (name == nullptr) throw_current();
  std::string full;
  if (module_name != "builtins") {
    full.append(module_name);
    full.push_back('.');
  }
  full.append(name, static_cast<std::size_t>(size));
  // Type objects live for the process, so the text does too.
  char* stored = new char[full.size() + 1];
  std::memcpy(stored, full.c_str(), full.size() + 1);
  auto* type_object = reinterpret_cast<PyTypeObject*>(type.ptr());
  type_object->tp_name = stored;
  PyType_Modified(type_object);
}

void forbid_python_construction(py::handle type) {
  // pybind11 creates instances with tp_alloc, never through tp_new.
  auto* type_object = reinterpret_cast<PyTypeObject*>(type.ptr());
  type_object->tp_new = nullptr;
  PyType_Modified(type_object);
}

void forbid_weak_references(py::handle type) {
  // Safe to clear after creation: pybind11's deallocation clears weak references
  // only when the type has the slot, and none can exist without it.
  auto* type_object = reinterpret_cast<PyTypeObject*>(type.ptr());
  type_object->tp_weaklistoffset = 0;
  PyType_Modified(type_object);
}

py::handle ClassType::get() {
  if (PyObject* type = type_.load(std::memory_order_acquire)) return type;
  std::string message = "failed to create type object for `";
  message += name_;
  message += "`";
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  throw_python(PyExc_TypeError, message);
}

}  // namespace rudivir::python
