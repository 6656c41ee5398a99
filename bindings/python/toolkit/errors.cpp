#include "toolkit/errors.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "core/base64.h"
#include "core/json.h"
#include "events/event_bus_error.h"
#include "toolkit/gil.h"
#include "toolkit/panic.h"

namespace rudivir::python {

void throw_python(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  throw py::error_already_set();
}

void throw_current() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  }
  throw py::error_already_set();
}

void throw_python(const PythonError& error) { throw_python(error.type, error.message); }

PythonError python_error_of(const core::JsonError& error) {
  return {PyExc_ValueError, error.to_string()};
}

PythonError python_error_of(core::Base64Error error) {
  return {PyExc_ValueError, std::string(core::to_string(error))};
}

PythonError python_error_of(const events::EventBusError& error) {
  return {PyExc_RuntimeError, error.message()};
}

int set_python_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception at the Python boundary");
  }
  return -1;
}

namespace {

// Sets PanicException "Failed to initialize new exception type." with the
// interpreter's own error, if any, as its cause.
void set_creation_failure() {
  PyObject *cause_type = nullptr, *cause = nullptr, *trace = nullptr;
  PyErr_Fetch(&cause_type, &cause, &trace);
  PyErr_NormalizeException(&cause_type, &cause, &trace);
  Py_XDECREF(cause_type);
  Py_XDECREF(trace);
  PyObject* panic = panic_exception_type();
  PyErr_SetString(panic != nullptr ? panic : PyExc_RuntimeError, "Failed to initialize new exception type.");
  if (cause != nullptr) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyException_SetCause(value, cause);  // steals `cause`
    PyErr_Restore(type, value, tb);
  }
}

}  // namespace

PyObject* ExceptionType::create() {
  // The once-guard is waited on without the interpreter lock: the creating
  // thread needs the lock (class creation can run Python code), so holding it
  // while waiting could deadlock. The creator re-takes the lock with its own
  // thread state, so an error it sets stays with the caller.
  struct CreationFailed {};
  bool failed = false;
  PyThreadState* saved = PyEval_SaveThread();
  try {
    std::call_once(once_, [&] {
      PyEval_RestoreThread(saved);
      std::string qualified = std::string(prefix_) + name_;
      PyObject* base = base_ != nullptr ? base_() : PyExc_Exception;
      PyObject* type =
          base != nullptr ? PyErr_NewExceptionWithDoc(qualified.c_str(), doc_, base, nullptr) : nullptr;
      if (type == nullptr) set_creation_failure();
      saved = PyEval_SaveThread();
      if (type == nullptr) {
        failed = true;
        throw CreationFailed{};  // leaves the once-flag unset: a later use tries again
      }
      type_.store(type, std::memory_order_release);
    });
  } catch (const CreationFailed&) {
  }
  PyEval_RestoreThread(saved);
  drain_deferred_releases();
  if (PyObject* type = type_.load(std::memory_order_acquire)) return type;
  if (!failed) set_creation_failure();  // another thread's attempt failed
  throw_current();
}

std::string render_python_error(py::handle exception) {
  std::string out;
  PyTypeObject* type = Py_TYPE(exception.ptr());
  if (PyObject* qualname = PyType_GetQualName(type)) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(qualname, &size)) out.assign(text, static_cast<std::size_t>(size));
    Py_DECREF(qualname);
  }
  if (out.empty()) {
    PyErr_Clear();
    out = type->tp_name;
  }
  out += ": ";
  PyObject* text = PyObject_Str(exception.ptr());
  Py_ssize_t size = 0;
  const char* utf8 = text != nullptr ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  if (utf8 != nullptr) {
    out.append(utf8, static_cast<std::size_t>(size));
  } else {
    PyErr_Clear();
    out += "<exception str() failed>";
  }
  Py_XDECREF(text);
  return out;
}

}  // namespace rudivir::python
