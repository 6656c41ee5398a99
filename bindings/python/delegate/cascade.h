// DelegateTenantScopedCascade and the DelegateCascadeApproval of an accepted edge.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::delegate_area {

pybind11::handle delegate_cascade_approval_type(pybind11::module_ module);
pybind11::handle delegate_tenant_scoped_cascade_type(pybind11::module_ module);

}  // namespace rudivir::python::delegate_area
