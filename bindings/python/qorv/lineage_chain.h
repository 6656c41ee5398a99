// QorvTrustLineageChain: one agent's trust lineage as a verified aggregate (genesis,
// delegations, base envelope, capability attestations, audit anchors) read from its
// wire dict or minted by a WRAB chain.
#pragma once

#include <pybind11/pybind11.h>

#include "qorv/lineage_records.h"

namespace rudivir::python {

pybind11::handle qorv_trust_lineage_chain_type(pybind11::module_ module);

pybind11::object make_qorv_trust_lineage_chain(qorv::TrustLineageChain lineage);

}  // namespace rudivir::python
