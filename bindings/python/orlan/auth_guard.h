// The Python AuthGuard class: one immutable route-guard rule, made by its static
// methods require_auth, require_role, require_permission, require_any_role and
// require_all_permissions, and passed as guard= to handler registration.
#pragma once

#include <pybind11/pybind11.h>

#include "orlan/guard.h"

namespace rudivir::python {

pybind11::handle auth_guard_type(pybind11::module_ module);

// The rule of an AuthGuard argument (a copy for the route); any other object
// raises TypeError "'<type>' object is not an instance of 'AuthGuard'".
orlan::AuthGuard auth_guard_of(pybind11::handle object);

}  // namespace rudivir::python
