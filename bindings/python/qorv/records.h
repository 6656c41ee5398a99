// The signed trust records in their wire form: QorvDelegationRecord, QorvAuditAnchor,
// QorvCapabilityAttestation, QorvGenesisRecord and QorvConstraintEnvelope. No Python
// constructor: objects come from `from_dict` (the alg_id gate, the reader and, for the
// signed ones, re-verification) or from the trust-chain classes through make_*.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "qorv/constraint_envelope.h"
#include "qorv/lineage_records.h"

namespace rudivir::python {

pybind11::handle qorv_delegation_record_type(pybind11::module_ module);
pybind11::handle qorv_audit_anchor_type(pybind11::module_ module);
pybind11::handle qorv_capability_attestation_type(pybind11::module_ module);
pybind11::handle qorv_genesis_record_type(pybind11::module_ module);
pybind11::handle qorv_constraint_envelope_type(pybind11::module_ module);

// Copies of the records held by arguments; TypeError naming `name` for anything else.
qorv::DelegationRecord qorv_delegation_record_argument(pybind11::handle object, std::string_view name);
qorv::AuditAnchor qorv_audit_anchor_argument(pybind11::handle object, std::string_view name);

pybind11::object make_qorv_delegation_record(qorv::DelegationRecord record);
pybind11::object make_qorv_audit_anchor(qorv::AuditAnchor record);
pybind11::object make_qorv_capability_attestation(qorv::CapabilityAttestation record);
pybind11::object make_qorv_genesis_record(qorv::GenesisRecord record);
pybind11::object make_qorv_constraint_envelope(qorv::ConstraintEnvelope envelope);

}  // namespace rudivir::python
