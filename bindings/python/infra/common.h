// What the infrastructure classes share: the two process-wide pools their engine
// work runs on (infra_shared_runtime for sagas, the in-process queue, the watchdog
// and configuration; task_queue_shared_runtime for the SQL task queue), the wait
// that raises RuntimeError when the bridge fails, and the equality rules of their
// value classes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <utility>

#include "async_bridge.h"
#include "toolkit/binding.h"

namespace rudivir::python::infra {

// Built on first use, kept for the life of the process. A failure to build one
// raises RuntimeError naming the area, and a later call tries again.
core::async::ThreadPoolHost& infra_shared_runtime();
core::async::ThreadPoolHost& task_queue_shared_runtime();

// Runs `work` on `host` with the interpreter lock released; a bridge failure
// becomes RuntimeError.
template <typename T>
T run_on(core::async::ThreadPoolHost& host, boost::asio::awaitable<T> work) {
  auto result = python::block_on(host, std::move(work));
  if (!result) throw_python(PyExc_RuntimeError, result.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Keeps `handle` (the engine object an operation runs on) alive until `op` ends.
template <typename Handle, typename Awaitable>
Awaitable keep_alive(Handle handle, Awaitable op) {
  auto result = co_await std::move(op);
  handle.reset();
  co_return result;
}

// The engine's error text as RuntimeError.
template <typename T, typename E>
T unwrap_runtime_error(std::expected<T, E>&& result) {
  if (!result) throw_python(PyExc_RuntimeError, result.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

py::object not_implemented();

// == between instances of the class (subclasses included) by `equal`; anything
// else is NotImplemented. != negates the interpreter's ==, ordering is refused,
// and the instances are unhashable.
template <typename Object, typename Equal>
void add_value_equality(py::class_<Object>& cls, Equal equal) {
  cls.def(
      "__eq__",
      [equal](const Object& self, py::handle other) -> py::object {
        if (!py::isinstance<Object>(other)) return not_implemented();
        const Object& rhs = other.cast<const Object&>();
        return py::bool_(equal(self, rhs));
      },
      py::arg("other"), signature_doc("__eq__", "self, other, /").c_str());
  cls.def(
      "__ne__",
      [](py::handle self, py::handle other) -> py::object {
        py::object eq = py::reinterpret_steal<py::object>(checked(PyObject_RichCompare(self.ptr(), other.ptr(), Py_EQ)));
        const int truth = PyObject_IsTrue(eq.ptr());
        if (truth < 0) throw_current();
        return py::bool_(truth == 0);
      },
      py::arg("other"), signature_doc("__ne__", "self, other, /").c_str());
  cls.attr("__hash__") = py::none();
}

// __repr__ and __str__ with the same text.
template <typename Object, typename Text>
void add_repr_and_str(py::class_<Object>& cls, Text text) {
  cls.def(
      "__repr__", [text](const Object& self) { return to_py_str(text(self)); },
      signature_doc("__repr__", "self, /").c_str());
  cls.def(
      "__str__", [text](const Object& self) { return to_py_str(text(self)); },
      signature_doc("__str__", "self, /").c_str());
}

// Printed under its bare name; optionally not constructible from Python.
template <typename Object>
py::object finish_class(py::class_<Object>& cls, bool constructible) {
  set_class_module(cls, "builtins");
  if (!constructible) forbid_python_construction(cls);
  return py::object(cls);
}

// A text as the debug-quoted literal of representations.
std::string quoted(std::string_view text);

// Text arguments.
inline std::string str_argument(py::handle object, std::string_view name) {
  return argument(name, [&] { return extract_string(object); });
}
inline std::uint64_t u64_argument(py::handle object, std::string_view name) {
  return argument(name, [&] { return extract_u64(object); });
}

}  // namespace rudivir::python::infra
