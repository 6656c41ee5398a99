// The Python class ExperimentTracker (module rudivir.ml).
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::ml_area {

pybind11::handle experiment_tracker_type(pybind11::module_ module);

}  // namespace rudivir::python::ml_area
