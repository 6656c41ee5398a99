// PluginManager, and the adapter that turns a Python object into a platform plugin (for
// PluginManager.load and the application's add_plugin).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "orlan/plugin.h"

namespace rudivir::python {

pybind11::handle plugin_manager_type(pybind11::module_ module);

// Checks the object's name() and on_register(), reads its name and dependencies; the hooks
// are called later, with the interpreter lock taken by the adapter itself. TypeError and
// ValueError for an object that is no plugin; an exception of name() or dependencies()
// propagates.
std::unique_ptr<orlan::OrlanPlugin> wrap_python_plugin(pybind11::handle plugin);

}  // namespace rudivir::python
