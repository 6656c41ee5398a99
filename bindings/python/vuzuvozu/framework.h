// Vuzuvozu, the framework object over one database, with its raw SQL methods, and
// RowStream, the memory-bounded read it opens.
//
// The engine's calls block their thread while the database works, so every database
// method runs its engine call on the calling thread with the interpreter lock released
// and the context's clearance in the thread byte (CallClearance); no thread hop is
// needed to carry the clearance.
#pragma once

#include <pybind11/pybind11.h>

#include "dudirar_evuvozaz/engine.h"
#include "toolkit/borrow.h"

namespace rudivir::python::vuzuvozu {

namespace py = pybind11;

py::handle framework_type(py::module_ module);

// The engine behind a Vuzuvozu argument (TypeError naming `name` for anything else), the
// object's borrow flag, and whether it was opened with auto_migrate. The references live
// as long as the Python object.
struct FrameworkHandle {
  dudirar_evuvozaz::Vuzuvozu& engine;
  BorrowFlag& borrow;
  bool auto_migrate;
};
FrameworkHandle framework_handle(const char* name, py::handle object);
py::handle row_stream_type(py::module_ module);

// A shared handle to the engine of a Vuzuvozu object, for the classes of other files; the
// _arg form raises TypeError naming `name` for anything but a Vuzuvozu.
dudirar_evuvozaz::Vuzuvozu framework_engine(py::handle object);
dudirar_evuvozaz::Vuzuvozu framework_engine_arg(const char* name, py::handle object);

}  // namespace rudivir::python::vuzuvozu
