/*
 * Writes trust records as JSON by way of core::record_to_json. The plain forms return that text
 * unchanged, while the dictionary forms pass it through sorted_with_alg_id, whose parse step can
 * fail and is reported as a serialization error.
 */
#include "qorv/binding_forms.h"

#include "core/json_text.h"
#include "core/record.h"
#include "trust_sign/algorithm_id.h"

namespace rudivir::qorv {
namespace {

// The record's form re-read as a sorted value, with the algorithm token added.
std::expected<std::string, QorvError> sorted_with_alg_id(std::string form) {
  // The text must be an object with at least one member, since a comma follows: {"b":1} becomes
  // {"b":1,"alg_id":"..."} and parsing then moves alg_id ahead of b.
  form.pop_back();  // the closing brace of the object
  form += R"(,"alg_id":")";
  form += trust_sign::kActiveAlgorithm;
  form += "\"}";
  auto value = core::JsonText::parse(form);
  if (!value) return std::unexpected(QorvError::serialization(value.error().to_string()));
  return std::string(value->text());
}

}  // namespace

std::string envelope_json(const ConstraintEnvelope& envelope) { return core::record_to_json(envelope); }
std::string audit_anchor_json(const AuditAnchor& anchor) { return core::record_to_json(anchor); }
std::string lineage_chain_json(const TrustLineageChain& lineage) { return core::record_to_json(lineage); }

std::expected<std::string, QorvError> delegation_record_dict_json(const DelegationRecord& record) {
  return sorted_with_alg_id(core::record_to_json(record));
}

std::expected<std::string, QorvError> envelope_dict_json(const ConstraintEnvelope& envelope) {
  return sorted_with_alg_id(core::record_to_json(envelope));
}

}  // namespace rudivir::qorv
