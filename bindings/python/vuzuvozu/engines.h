// LazyVuzuvozu and VuzuvozuEngine with its builder.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::vuzuvozu {

namespace py = pybind11;

py::handle lazy_framework_type(py::module_ module);
py::handle unified_engine_type(py::module_ module);
py::handle engine_builder_type(py::module_ module);

}  // namespace rudivir::python::vuzuvozu
