// ZevadevaRiduver and ZevadevaRiduverSync, the express facades: direct create, read,
// list, count, update, upsert, delete, restore, bulk and grouped calls on registered
// models without building workflows.
//
// The engine's express calls block their thread while the database works, so every
// method runs its call on the calling thread with the interpreter lock released and the
// context's clearance in the thread byte; the awaitable methods run the same call on an
// executor thread of the running loop (asyncio.to_thread).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "dudirar_evuvozaz/express/express.h"
#include "vuzuvozu/framework.h"

namespace rudivir::python::vuzuvozu {

namespace py = pybind11;

py::handle express_type(py::module_ module);
py::handle express_sync_type(py::module_ module);
// A new ZevadevaRiduver over an express handle (the Vuzuvozu.express property).
py::object new_express_object(dudirar_evuvozaz::Express engine);
// The engine behind a ZevadevaRiduver argument (the standard argument TypeError naming
// `name` for anything else), and whether its connection handle is held elsewhere too,
// by an awaitable in flight.
struct ExpressArgument {
  FrameworkHandle handle;
  bool shared = false;
};
ExpressArgument express_argument(const char* name, py::handle object);

}  // namespace rudivir::python::vuzuvozu
