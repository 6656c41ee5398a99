// The module functions list_estimators and estimator_count: the engine's
// inventory of built-in estimators (filled by the families' register_*() calls
// while the module loads).
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::ml_area {

// Adds the function `name` ("list_estimators" or "estimator_count").
void add_inventory_function(pybind11::module_& module, const char* name);

}  // namespace rudivir::python::ml_area
