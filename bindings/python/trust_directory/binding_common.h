// Small pieces the trust directory's binding files share: timestamps as text,
// optional text as str or None, waiting for an engine-side mutex without the
// interpreter lock, and the type flags every class of the area carries.
#pragma once

#include <pybind11/pybind11.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/timestamp.h"
#include "toolkit/binding.h"

namespace rudivir::python::trust_dir_binding {

// RFC 3339 with "+00:00" and the fewest fraction digits (0, 3, 6 or 9).
inline std::string time_text(core::Timestamp t) {
  return core::format_rfc3339(t, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
}

// Bytes as text, invalid UTF-8 shown as U+FFFD (paths need not be UTF-8).
inline pybind11::str lossy_text(std::string_view bytes) {
  return pybind11::reinterpret_steal<pybind11::str>(
      checked(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace")));
}

inline pybind11::object optional_py(const std::optional<std::string>& text) {
  if (!text) return pybind11::none();
  return to_py_str(*text);
}

// The mutex may be held by a thread that needs the interpreter lock before it lets
// go, so it is waited for with the interpreter lock released.
inline std::unique_lock<std::mutex> lock_released(std::mutex& mutex) {
  std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
  pybind11::gil_scoped_release unlocked;
  lock.lock();
  return lock;
}

// Module "builtins", no weak references, and no Python constructor unless given one.
template <class T>
pybind11::object finish_class(pybind11::class_<T>& cls, bool constructible) {
  if (!constructible) forbid_python_construction(cls);
  forbid_weak_references(cls);
  set_class_module(cls, "builtins");
  return pybind11::object(cls);
}

}  // namespace rudivir::python::trust_dir_binding
