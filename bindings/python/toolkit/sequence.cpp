/*
 * Turns Python sequence arguments into C++ vectors or raw bytes. The str and byte extractors share
 * one item walk, which refuses str and non-sequences before it iterates; the byte extractor first
 * copies bytes and bytearray contents directly and uses the walk for the rest. Failures leave as
 * Python exceptions.
 */
#include "toolkit/sequence.h"

#include "toolkit/binding.h"

namespace rudivir::python {

std::vector<py::object> sequence_items(py::handle sequence) {
  PyObject* o = sequence.ptr();
  if (PyUnicode_Check(o)) throw_python(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) throw_not_instance(sequence, "Sequence");
  std::vector<py::object> items;
  // The length is a capacity hint only.
  Py_ssize_t size = PySequence_Size(o);
  // A failing length leaves a Python error pending. It has to be cleared, or the check after the
  // loop would report it as a failed iteration.
  if (size < 0) {
    PyErr_Clear();
  } else {
    items.reserve(static_cast<std::size_t>(size));
  }
  py::object iterator = py::reinterpret_steal<py::object>(checked(PyObject_GetIter(o)));
  while (PyObject* item = PyIter_Next(iterator.ptr())) items.push_back(py::reinterpret_steal<py::object>(item));
  // PyIter_Next returns null both at the end and on an error, so only a pending exception tells
  // the two apart.
  if (PyErr_Occurred()) throw_current();
  return items;
}

std::vector<std::string> extract_str_sequence(py::handle sequence) {
  std::vector<py::object> items = sequence_items(sequence);
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const py::object& item : items) texts.emplace_back(extract_str(item));
  return texts;
}

std::string extract_byte_sequence(py::handle sequence) {
  PyObject* o = sequence.ptr();
  if (PyBytes_Check(o)) return {PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
  if (PyByteArray_Check(o)) return {PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o))};
  std::vector<py::object> items = sequence_items(sequence);
  std::string bytes;
  bytes.reserve(items.size());
  for (const py::object& item : items) bytes.push_back(static_cast<char>(extract_int<std::uint8_t>(item)));
  return bytes;
}

}  // namespace rudivir::python
