// Migration (one generated or applied schema migration, read-only) and MigrationManager
// (generate, apply, roll back, list and report migrations of a Vuzuvozu's database,
// tracked in "_rudivir_migrations"). The engine's calls block their thread; they run on
// the calling thread with the interpreter lock released.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::vuzuvozu {

namespace py = pybind11;

py::handle migration_type(py::module_ module);
py::handle migration_manager_type(py::module_ module);

}  // namespace rudivir::python::vuzuvozu
