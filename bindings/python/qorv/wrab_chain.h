// QorvWrabChain: an organisation's trust chain from Python (genesis, signed trust
// blocks per agent, fail-closed questions on an agent's latest grant).
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "qorv/authority_registry.h"

namespace rudivir::python {

pybind11::handle qorv_wrab_chain_type(pybind11::module_ module);

// The authority a chain argument's genesis block names (organisation, key, root
// capabilities); QorvAuthorityError when the chain is consumed or has no genesis.
qorv::OrganizationalAuthority authority_of_wrab_chain(pybind11::handle chain, std::string_view name);

// The genesis block of a chain argument as a signed QorvGenesisRecord embedding the
// signer's key; ValueError when the chain is consumed, has no genesis or cannot sign.
pybind11::object genesis_record_of_wrab_chain(pybind11::handle chain, std::string_view name);

}  // namespace rudivir::python
