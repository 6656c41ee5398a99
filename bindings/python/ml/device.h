// Device selection in rudivir.ml: the function device(prefer=None) and the
// context manager use_device(name), which pins a device for the current
// operating-system thread for the duration of a `with` block.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::ml_area {

// Adds `device` or `use_device`; other names are left alone.
void add_device_api(pybind11::module_& module, const char* name);

}  // namespace rudivir::python::ml_area
