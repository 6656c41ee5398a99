// The Python delegation and hold managers and their record views.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle delegation_manager_type(pybind11::module_ module);
pybind11::handle delegate_type(pybind11::module_ module);
pybind11::handle hold_manager_type(pybind11::module_ module);
pybind11::handle hold_record_type(pybind11::module_ module);

}  // namespace rudivir::python
