// The Python class AutoMl (module rudivir.ml): automatic model search as two
// static methods.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::ml_area {

pybind11::handle automl_type(pybind11::module_ module);

}  // namespace rudivir::python::ml_area
