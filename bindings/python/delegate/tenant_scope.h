// DelegateTenantScope: one concrete tenant or the explicitly named global scope.
#pragma once

#include <pybind11/pybind11.h>

#include "delegate/lifecycle.h"

namespace rudivir::python::delegate_area {

pybind11::handle delegate_tenant_scope_type(pybind11::module_ module);
// A copy of the scope held by a DelegateTenantScope argument (TypeError otherwise).
delegate::TenantScope tenant_scope_of(pybind11::handle object, const char* parameter);
pybind11::object make_tenant_scope(delegate::TenantScope scope);

}  // namespace rudivir::python::delegate_area
