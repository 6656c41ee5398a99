// The data explorer of rudivir.ml (explorer.cpp): the module function
// data_profile and the classes DataExplorer and AlertConfig.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::ml_area {

void add_data_profile(pybind11::module_& module, const char* name);
void add_data_explorer(pybind11::module_& module, const char* name);
void add_alert_config(pybind11::module_& module, const char* name);

}  // namespace rudivir::python::ml_area
