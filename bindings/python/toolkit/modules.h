// Python modules and classes the binding uses at run time, imported once and kept
// for the life of the process, so hot paths never re-import or look up by name.
//
//   py::handle json = cached_module(PyModuleId::Json);
//   PyObject* datetime_cls = cached_class(PyClassId::Datetime);
//
// Needs the interpreter lock. An import failure raises the ImportError (nothing
// is cached, so a later call tries again).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rudivir::python {

namespace py = pybind11;

enum class PyModuleId : std::uint8_t {
  Json,
  Asyncio,
  Warnings,
  Datetime,
  Uuid,
  Inspect,
  Logging,
  Numpy,
  Count,
};

enum class PyClassId : std::uint8_t {
  Datetime,  // datetime.datetime
  Date,      // datetime.date
  Time,      // datetime.time
  Uuid,      // uuid.UUID
  Count,
};

// Borrowed; lives for the process.
py::handle cached_module(PyModuleId id);
PyObject* cached_class(PyClassId id);

// Calls `warn(message, category)` on `warnings_module` (normally the cached
// `warnings`), the two as positional arguments; returns the call's result. When
// warnings are errors, the raised warning propagates as the Python error.
py::object py_warn(py::handle warnings_module, std::string_view message, py::handle category);
// warnings.warn(message, DeprecationWarning) through the cached module.
void warn_deprecated(std::string_view message);

}  // namespace rudivir::python
