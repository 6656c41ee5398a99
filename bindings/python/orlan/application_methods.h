// Orlan methods kept in files of their own, added to the class object once the application
// area has made it: the event methods, mounting another application, and plugin and route
// settings.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

// emit_event and on.
void add_event_methods(pybind11::handle orlan_class);
// mount.
void add_mount_method(pybind11::handle orlan_class);
// add_plugin and set_builtin_root_route.
void add_setting_methods(pybind11::handle orlan_class);

}  // namespace rudivir::python
