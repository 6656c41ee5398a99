// DelegateConformanceVector and the functions over the published vector set.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::delegate_area {

pybind11::handle delegate_conformance_vector_type(pybind11::module_ module);
void add_conformance_functions(pybind11::module_ module);

}  // namespace rudivir::python::delegate_area
