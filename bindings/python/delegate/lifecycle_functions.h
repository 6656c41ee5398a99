// The lifecycle chain's module functions: the legal successor of a state and
// whether an edge is the legal one.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::delegate_area {

void add_legal_next(pybind11::module_ module);
void add_is_legal_transition(pybind11::module_ module);

}  // namespace rudivir::python::delegate_area
