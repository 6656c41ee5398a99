#include "toolkit/module_add.h"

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
