// QorvTrustOperations: one object for the everyday trust operations (establishing
// authority from a WRAB chain, verifying key-pair signatures, delegating, auditing,
// revoking and reading a delegation chain). It routes to the objects it is given and
// keeps no state but its configured depth ceiling.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "core/uuid.h"

namespace rudivir::python {

pybind11::handle qorv_trust_operations_type(pybind11::module_ module);

// Lower-case hyphenated texts of revoked ids, as a Python list.
pybind11::list revoked_id_list(const std::vector<core::Uuid>& ids);

}  // namespace rudivir::python
