// The Python ConformanceReport class and the run_conformance module function.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle conformance_report_type(pybind11::module_ module);
// Adds run_conformance to the module.
void add_conformance_function(pybind11::module_ module);

}  // namespace rudivir::python
