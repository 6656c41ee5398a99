// The session classes of the service platform: SessionStore (generic sessions with custody
// leases, and authority sessions), SessionLease, AuthorityProjection and SessionConfig.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "orlan/pipeline/session.h"

namespace rudivir::python {

pybind11::handle session_store_type(pybind11::module_ module);
pybind11::handle session_lease_type(pybind11::module_ module);
pybind11::handle authority_projection_type(pybind11::module_ module);
pybind11::handle session_config_type(pybind11::module_ module);

// The settings a SessionConfig holds; nothing for another object.
std::optional<orlan::pipeline::SessionConfig> session_config_of(pybind11::handle object);

}  // namespace rudivir::python
