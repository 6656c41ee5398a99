// Registration of PermissionManager, ElicitationSystem and the elicitation exception
// types (part of the MCP records step).
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

void add_permission_and_elicitation(pybind11::module_ module);

}  // namespace rudivir::python
