/*
 * Turns Python arguments into C++ values by checking the type or asking the interpreter to
 * convert, then throwing when either fails. Type mismatches found here go through
 * throw_not_instance, which builds its text from type_name; errors raised by C API calls are
 * passed on unchanged by throw_current or checked. The integer readers release the temporary from
 * PyNumber_Index before they test the result, so no failure leaks it.
 */
#include "toolkit/extract.h"

#include <cstring>

namespace rudivir::python {

// Signed 64-bit integers are read as C longs, for the interpreter's own wording
// ("Python int too large to convert to C long").
static_assert(sizeof(long) == sizeof(std::int64_t));

// Falls back to tp_name, which may carry a module prefix, when the name can't be read or encoded.
// The error is cleared because callers are usually building another error's message.
std::string type_name_of_type(PyTypeObject* type) {
  PyObject* name = PyType_GetName(type);
  if (name == nullptr) {
    PyErr_Clear();
    return type->tp_name;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  std::string out = text != nullptr ? std::string(text, static_cast<std::size_t>(size)) : std::string(type->tp_name);
  if (text == nullptr) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

std::string type_name(py::handle object) { return type_name_of_type(Py_TYPE(object.ptr())); }

void throw_not_instance(py::handle object, std::string_view expected) {
  std::string message;
  if (object.is_none()) {
    message = "'None' is not an instance of '";
  } else {
    message = "'" + type_name(object) + "' object is not an instance of '";
  }
  message += expected;
  message += "'";
  throw_python(PyExc_TypeError, message);
}

void add_argument_note(py::error_already_set& error, std::string_view name) {
  std::string note = "while processing '";
  note += name;
  note += "'";
  // A failure to add the note must not replace the original error.
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  // Sets aside any pending error, since the calls below need a clear indicator; the note goes on
  // the exception held by `error`, not on this one.
  PyErr_Fetch(&type, &value, &trace);
  PyObject* text = PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size()));
  PyObject* method = PyUnicode_InternFromString("add_note");
  PyObject* result = text != nullptr && method != nullptr
                         ? PyObject_CallMethodOneArg(error.value().ptr(), method, text)
                         : nullptr;
  if (result == nullptr) PyErr_Clear();
  Py_XDECREF(result);
  Py_XDECREF(method);
  Py_XDECREF(text);
  PyErr_Restore(type, value, trace);
}

std::string_view extract_str(py::handle object) {
  if (!PyUnicode_Check(object.ptr())) throw_not_instance(object, "str");
  Py_ssize_t size = 0;
  // The UTF-8 bytes are cached inside the str object, so nothing is copied and there is nothing to
  // free.
  const char* text = PyUnicode_AsUTF8AndSize(object.ptr(), &size);
  if (text == nullptr) throw_current();
  return std::string_view(text, static_cast<std::size_t>(size));
}

namespace {
bool is_numpy_bool(PyTypeObject* type) {
  // Matching by type name recognises the scalar without importing NumPy; its name differs between
  // NumPy versions.
  return std::strcmp(type->tp_name, "numpy.bool_") == 0 || std::strcmp(type->tp_name, "numpy.bool") == 0;
}
}  // namespace

bool extract_bool(py::handle object) {
  PyObject* o = object.ptr();
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  if (is_numpy_bool(Py_TYPE(o))) {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) throw_current();
    return truth != 0;
  }
  throw_not_instance(object, "bool");
}

double extract_f64(py::handle object) {
  double v = PyFloat_AsDouble(object.ptr());
  // -1.0 is also a legitimate result, so only a set error marks failure.
  if (v == -1.0 && PyErr_Occurred()) throw_current();
  return v;
}

std::int64_t extract_i64(py::handle object) {
  PyObject* o = object.ptr();
  // bool is a subclass of int, so True passes here and gives 1.
  if (PyLong_Check(o)) {
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) throw_current();
    return v;
  }
  PyObject* index = checked(PyNumber_Index(o));
  long v = PyLong_AsLong(index);
  Py_DECREF(index);
  if (v == -1 && PyErr_Occurred()) throw_current();
  return v;
}

std::uint64_t extract_u64(py::handle object) {
  // For an int this gives a new reference to an int; a negative one then fails in the conversion
  // below with OverflowError.
  PyObject* index = checked(PyNumber_Index(object.ptr()));
  unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_current();
  return v;
}

std::uint64_t extract_narrow_unsigned(py::handle object, std::uint64_t max) {
  PyObject* index = checked(PyNumber_Index(object.ptr()));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (v == -1 && PyErr_Occurred()) throw_current();
  // Overflow reports -1 with no Python error set, so it reaches this test. With max 255, the
  // inputs 256, -1 and 2**70 all end in the same message.
  if (overflow != 0 || v < 0 || static_cast<unsigned long long>(v) > max) {
    throw_python(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<std::uint64_t>(v);
}

py::dict extract_dict(py::handle object) {
  if (!PyDict_Check(object.ptr())) throw_not_instance(object, "dict");
  return py::reinterpret_borrow<py::dict>(object);
}

py::list extract_list(py::handle object) {
  if (!PyList_Check(object.ptr())) throw_not_instance(object, "list");
  return py::reinterpret_borrow<py::list>(object);
}

void check_instance(py::handle object, py::handle type, std::string_view expected) {
  // May run a Python __instancecheck__, hence the separate negative result for an error.
  int is = PyObject_IsInstance(object.ptr(), type.ptr());
  if (is < 0) throw_current();
  if (is == 0) throw_not_instance(object, expected);
}

}  // namespace rudivir::python
