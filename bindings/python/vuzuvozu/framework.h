// Vuzuvozu, the framework object over one database, with its raw SQL methods, and
// RowStream, the memory-bounded read it opens.
//
// The engine's calls block their thread while the database works, so every database
// method runs its engine call on the calling thread with the interpreter lock released
// and the context's clearance in the thread byte (CallClearance); no thread hop is
// needed to carry the clearance.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::vuzuvozu {

namespace py = pybind11;

py::handle framework_type(py::module_ module);
py::handle row_stream_type(py::module_ module);

}  // namespace rudivir::python::vuzuvozu
