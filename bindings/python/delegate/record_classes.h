// The delegate area's record classes built so far, with their type getters.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::delegate_area {

pybind11::handle delegate_role_type(pybind11::module_ module);
pybind11::handle delegate_posture_level_type(pybind11::module_ module);
pybind11::handle delegate_trust_posture_level_type(pybind11::module_ module);

}  // namespace rudivir::python::delegate_area
