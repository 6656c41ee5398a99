// QorvPseudoAgentConfig and QorvPseudoAgent: a human operator's identity bound to the
// key pair that signs the operator's decisions (block overrides, escalation approvals)
// and withdraws the delegations the operator issued.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle qorv_pseudo_agent_config_type(pybind11::module_ module);
pybind11::handle qorv_pseudo_agent_type(pybind11::module_ module);

}  // namespace rudivir::python
