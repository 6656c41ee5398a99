// The plugin binding area's classes.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::plugin_area {

// Adds PluginManifest, PluginParamDef, PluginWasiCapabilities and PluginError, in that order.
void add_plugin_classes(pybind11::module_& module);

}  // namespace rudivir::python::plugin_area
