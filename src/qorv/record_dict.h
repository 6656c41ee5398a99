// Signed trust records read from their wire dictionaries: the JSON text of one dict
// (as the interpreter's json.dumps writes it) parsed into an integer-keeping value, the
// top-level `alg_id` gate, the record reader and, for the signed records, the
// re-verification of the signature. Every failure is the one text the caller shows.
//
// The gate, in order: "invalid <word> dict: <parser message>", "<word> dict must be a
// JSON object", "missing alg_id: every L2 <word> dict must carry a top-level alg_id",
// "alg_id must be a string", the unsupported-algorithm text; then "cannot deserialize
// <record>: <reader message>" and the verification text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "qorv/constraint_envelope.h"
#include "qorv/lineage_records.h"

namespace rudivir::qorv {

// Delegation records verify on their own embedded key; the message is the error's text.
std::expected<DelegationRecord, std::string> delegation_record_from_dict_json(std::string_view json);
// The projection records: "signature re-verification failed: <error text>".
std::expected<AuditAnchor, std::string> audit_anchor_from_dict_json(std::string_view json);
std::expected<CapabilityAttestation, std::string> attestation_from_dict_json(std::string_view json);
std::expected<GenesisRecord, std::string> genesis_record_from_dict_json(std::string_view json);
// The lineage aggregate: every child re-verified and bound to the lineage's agent
// ("aggregate child re-verification failed: <error text>"). A lineage without
// agent-scoped children is accepted (its verification basis is not determined).
std::expected<TrustLineageChain, std::string> lineage_from_dict_json(std::string_view json);
// The envelope holds no token (it is removed before reading) and is not verified.
std::expected<ConstraintEnvelope, std::string> envelope_from_dict_json(std::string_view json);

// The same over the dict's value already in JsonText's normalised form (written from the
// dict's objects): the gate's first text, "invalid <word> dict: <parser message>", cannot
// arise, the rest is as above.
std::expected<DelegationRecord, std::string> delegation_record_from_dict_json(core::JsonText value);
std::expected<AuditAnchor, std::string> audit_anchor_from_dict_json(core::JsonText value);
std::expected<CapabilityAttestation, std::string> attestation_from_dict_json(core::JsonText value);
std::expected<GenesisRecord, std::string> genesis_record_from_dict_json(core::JsonText value);
std::expected<TrustLineageChain, std::string> lineage_from_dict_json(core::JsonText value);
std::expected<ConstraintEnvelope, std::string> envelope_from_dict_json(core::JsonText value);

}  // namespace rudivir::qorv
