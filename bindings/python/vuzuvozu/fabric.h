// DataFabricEngine: the data fabric over one database (record operations, REST data
// sources behind circuit breakers, classification and retention queries).
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::vuzuvozu {

namespace py = pybind11;

py::handle data_fabric_type(py::module_ module);

}  // namespace rudivir::python::vuzuvozu
