// The gate every L2 trust-record dictionary passes before it is rebuilt into a record:
// the dictionary's JSON text must parse, be an object, and carry a top-level string
// `alg_id` naming the active signing algorithm. Each record kind has its own word in
// the texts ("record", "anchor", "attestation", "envelope", "lineage") and its own
// prefix for the failures that follow the gate.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/value.h"

namespace rudivir::morvel {

enum class TrustRecordKind : std::uint8_t {
  DelegationRecord,
  GenesisRecord,
  AuditAnchor,
  CapabilityAttestation,
  ConstraintEnvelope,
  LineageChain,
};

// "record" for the delegation and genesis records, "anchor", "attestation",
// "envelope", "lineage".
std::string_view dictionary_word(TrustRecordKind kind) noexcept;

// Checks, in order: "invalid <word> dict: <parser message>", "<word> dict must be a JSON
// object", "missing alg_id: every L2 <word> dict must carry a top-level alg_id",
// "alg_id must be a string", then the unsupported-algorithm text of a token that is not
// active. Returns the parsed object for the record reader.
std::expected<core::ValueMap, std::string> check_trust_record_dict(TrustRecordKind kind, std::string_view json);

// "cannot deserialize delegation record: <message>" (and the other kinds' prefixes).
std::string deserialize_failure(TrustRecordKind kind, std::string_view message);
// "aggregate child re-verification failed: <message>".
std::string child_verification_failure(std::string_view message);

}  // namespace rudivir::morvel
