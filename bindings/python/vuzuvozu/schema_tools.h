// VuzuvozuInspector (static reads of the live schema behind a Vuzuvozu) and SchemaCache
// (those reads kept, with an optional time-to-live). Both run the engine's blocking
// inspector on the calling thread with the interpreter lock released.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::vuzuvozu {

namespace py = pybind11;

py::handle inspector_type(py::module_ module);
py::handle schema_cache_type(py::module_ module);

}  // namespace rudivir::python::vuzuvozu
