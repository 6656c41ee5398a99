// QorvDelegationScope (a delegation's domain, operations and spending cap, with the
// subset rule), QorvHumanOrigin and QorvOrganizationalAuthority (an organisation bound
// to a public key and its root capabilities).
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "qorv/authority_registry.h"
#include "qorv/constraint_envelope.h"
#include "qorv/human_origin.h"

namespace rudivir::python {

pybind11::handle qorv_delegation_scope_type(pybind11::module_ module);
pybind11::handle qorv_human_origin_type(pybind11::module_ module);
pybind11::handle qorv_organizational_authority_type(pybind11::module_ module);

// The records held by arguments of the trust-chain classes; TypeError naming `name`.
qorv::DelegationScope qorv_delegation_scope_argument(pybind11::handle object, std::string_view name);
qorv::HumanOrigin qorv_human_origin_argument(pybind11::handle object, std::string_view name);
qorv::OrganizationalAuthority qorv_organizational_authority_argument(pybind11::handle object, std::string_view name);

pybind11::object make_qorv_human_origin(qorv::HumanOrigin origin);
pybind11::object make_qorv_organizational_authority(qorv::OrganizationalAuthority authority);

}  // namespace rudivir::python
