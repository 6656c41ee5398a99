/*
 * Vets the JSON text of a trust-record dictionary and words the failures around that check. The
 * check narrows the text step by step to an object with an accepted alg_id and stops at the first
 * failure, so a caller sees one message even when several things are wrong. Nothing here keeps
 * state between calls.
 */
#include "morvel/trust_record_gate.h"

#include "core/json.h"
#include "trust_sign/algorithm_id.h"

namespace rudivir::morvel {

std::string_view dictionary_word(TrustRecordKind kind) noexcept {
  switch (kind) {
    case TrustRecordKind::DelegationRecord:
    case TrustRecordKind::GenesisRecord: return "record";
    case TrustRecordKind::AuditAnchor: return "anchor";
    case TrustRecordKind::CapabilityAttestation: return "attestation";
    case TrustRecordKind::ConstraintEnvelope: return "envelope";
    case TrustRecordKind::LineageChain: return "lineage";
  }
  // Reached just for a value outside the enumerators, which a cast from an integer can produce; it
  // reads as a plain record.
  return "record";
}

std::expected<core::ValueMap, std::string> check_trust_record_dict(TrustRecordKind kind, std::string_view json) {
  const std::string word(dictionary_word(kind));
  auto value = core::read_json_value(json);
  if (!value) return std::unexpected("invalid " + word + " dict: " + value.error().to_string());
  const core::ValueMap* object = value->as_object();
  if (!object) return std::unexpected(word + " dict must be a JSON object");
  auto alg = object->find("alg_id");
  if (alg == object->end())
    return std::unexpected("missing alg_id: every L2 " + word + " dict must carry a top-level alg_id");
  // A key of another type stops here: {"alg_id": 5} parses, is an object and has the key, yet is
  // refused as not a string.
  auto token = alg->second.as_str();
  if (!token) return std::unexpected(std::string("alg_id must be a string"));
  if (auto active = trust_sign::require_active_algorithm(*token); !active)
    return std::unexpected(active.error().to_string());
  // The map is moved out last because object and alg point into value. It is fetched again since
  // object points to const, and moving through that would copy the map.
  return std::move(*value->as_object());
}

std::string deserialize_failure(TrustRecordKind kind, std::string_view message) {
  std::string_view prefix;
  switch (kind) {
    case TrustRecordKind::DelegationRecord: prefix = "cannot deserialize delegation record: "; break;
    case TrustRecordKind::GenesisRecord: prefix = "cannot deserialize genesis record: "; break;
    case TrustRecordKind::AuditAnchor: prefix = "cannot deserialize audit anchor: "; break;
    case TrustRecordKind::CapabilityAttestation: prefix = "cannot deserialize capability attestation: "; break;
    case TrustRecordKind::ConstraintEnvelope: prefix = "cannot deserialize constraint envelope: "; break;
    case TrustRecordKind::LineageChain: prefix = "cannot deserialize lineage chain: "; break;
  }
  return std::string(prefix) + std::string(message);
}

std::string child_verification_failure(std::string_view message) {
  return "aggregate child re-verification failed: " + std::string(message);
}

}  // namespace rudivir::morvel
