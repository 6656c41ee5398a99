// Python exceptions of the module: raising with a type and text, exception types
// created once per process with their docstrings, the C++-to-Python boundary, and
// the one place where engine error values become Python exceptions.
//
//   throw_python(PyExc_ValueError, "bad value");          // sets the error and throws
//   auto map = unwrap(core::read_json_value_map(text));    // engine error -> Python
//
// Every helper that raises sets the Python error indicator and throws
// pybind11::error_already_set, which pybind11 and run_guarded turn back into the
// set error at the boundary.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>


namespace rudivir::core {
struct JsonError;
enum class Base64Error : std::uint8_t;
}  // namespace rudivir::core
namespace rudivir::events {
class EventBusError;
}  // namespace rudivir::events

namespace rudivir::python {

namespace py = pybind11;

// Sets `type` with `message` as the current Python error and throws.
[[noreturn]] void throw_python(PyObject* type, std::string_view message);
// Throws the Python error that is already set (a failed C API call).
[[noreturn]] void throw_current();
// Checks a C API result: throws the set error when `result` is null.
inline PyObject* checked(PyObject* result) {
  if (result == nullptr) throw_current();
  return result;
}

// An engine failure as the Python exception it becomes.
struct PythonError {
  PyObject* type;  // borrowed; one of the interpreter's types or a module exception type
  std::string message;
};
[[noreturn]] void throw_python(const PythonError& error);

// The mapping of engine error values to Python exception types. Each engine error
// type that reaches Python gets one overload here, so every area raises the same
// type for the same failure.
PythonError python_error_of(const core::JsonError& error);
PythonError python_error_of(core::Base64Error error);
// A domain event bus error becomes a RuntimeError carrying the bus's own message.
PythonError python_error_of(const events::EventBusError& error);

// The value of a successful engine call, or the mapped Python exception.
template <typename T, typename E>
T unwrap(std::expected<T, E>&& result) {
  if (!result) throw_python(python_error_of(result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Runs `body` and turns any C++ exception into a set Python error. Returns 0 on
// success and -1 with the error set, the contract of module exec slots and
// other raw C API entry points. pybind11-bound functions need no wrapper: pybind11
// catches at their boundary.
int set_python_error_from_current_exception() noexcept;
template <typename F>
int run_guarded(F&& body) noexcept {
  try {
    std::forward<F>(body)();
    return 0;
  } catch (...) {
    return set_python_error_from_current_exception();
  }
}

// A module exception type, created on first use with PyErr_NewExceptionWithDoc
// as "_rudivir.<name>" (so its __module__ is "_rudivir"), or under another prefix
// such as "rudivir._rudivir.", and kept for the life of the process. Define one per
// type at namespace scope:
//
//   ExceptionType gate_undetermined{"GateUndetermined", "doc...", [] { return PyExc_RuntimeError; }};
//
// Concurrent first uses create one type; a thread waiting for another's creation
// does not hold the interpreter lock meanwhile.
class ExceptionType {
 public:
  using BaseGetter = PyObject* (*)();
  constexpr ExceptionType(const char* name, const char* doc, BaseGetter base,
                          const char* prefix = "_rudivir.") noexcept
      : name_(name), doc_(doc), prefix_(prefix), base_(base) {}
  ExceptionType(const ExceptionType&) = delete;
  ExceptionType& operator=(const ExceptionType&) = delete;

  // The type (borrowed), creating it on first use. Throws PanicException
  // "Failed to initialize new exception type." when it cannot be created.
  PyObject* get() {
    if (PyObject* type = type_.load(std::memory_order_acquire)) return type;
    return create();
  }
  py::handle handle() { return py::handle(get()); }
  const char* name() const noexcept { return name_; }

  // Raises this type with `message`.
  [[noreturn]] void raise(std::string_view message) { throw_python(get(), message); }

 private:
  PyObject* create();

  const char* name_;
  const char* doc_;
  const char* prefix_;
  BaseGetter base_;
  std::atomic<PyObject*> type_{nullptr};
  std::once_flag once_;
};

// "<qualified type name>: <str(exc)>", or "<qualified type name>: <exception str()
// failed>" when str() raises: the text of a Python exception inside engine
// messages. Needs the interpreter lock; leaves no error set.
std::string render_python_error(py::handle exception);

}  // namespace rudivir::python
