// The JSON texts the Python classes of the trust records hand out: the record forms in
// declaration order (envelope, audit anchor, lineage chain), and the dictionary forms
// of delegation records and envelopes, whose members come in byte order with the
// algorithm token added.
#pragma once

#include <expected>
#include <string>

#include "qorv/constraint_envelope.h"
#include "qorv/lineage_records.h"
#include "qorv/qorv_error.h"

namespace rudivir::qorv {

std::string envelope_json(const ConstraintEnvelope& envelope);
std::string audit_anchor_json(const AuditAnchor& anchor);
std::string lineage_chain_json(const TrustLineageChain& lineage);

// Members in ascending byte order at every level, plus "alg_id":"qorv-v1" at the top.
std::expected<std::string, QorvError> delegation_record_dict_json(const DelegationRecord& record);
std::expected<std::string, QorvError> envelope_dict_json(const ConstraintEnvelope& envelope);

}  // namespace rudivir::qorv
