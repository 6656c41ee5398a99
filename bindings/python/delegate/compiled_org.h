// DelegateCompiledOrg and delegate_compile_org: an organisation definition compiled
// into the address-assigned tree that the access check resolves roles in; the
// check itself, whose grants are DelegateAccessDecision values and whose denials raise.
#pragma once

#include <pybind11/pybind11.h>

#include "zelk/compiled_org.h"

namespace rudivir::python::delegate_area {

pybind11::handle delegate_compiled_org_type(pybind11::module_ module);
void add_compile_org(pybind11::module_ module);
pybind11::handle delegate_access_decision_type(pybind11::module_ module);
void add_check_zelk_access(pybind11::module_ module);

}  // namespace rudivir::python::delegate_area
