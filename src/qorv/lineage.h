// Signed lineage records verified on their own (genesis records, capability
// attestations, audit anchors), the constraint envelope's signature and meet, the
// migration of legacy constraints into an envelope, and a lineage's verification and
// effective constraints.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qorv/clock.h"
#include "qorv/constraint_envelope.h"
#include "qorv/keys.h"
#include "qorv/lineage_records.h"
#include "qorv/qorv_error.h"

namespace rudivir::qorv {

inline constexpr std::uint64_t kMaxLineageEntries = 10'000'000;

// Canonical JSON of the eight members before `signature`, times with "+00:00".
std::expected<std::string, QorvError> genesis_signing_payload(const GenesisRecord& record);
std::expected<std::string, QorvError> attestation_signing_bytes(const CapabilityAttestation& record);
std::expected<std::string, QorvError> anchor_signing_bytes(const AuditAnchor& record);

// Active alg_id, a self-signed genesis, digest limits, the embedded key, then the signature.
std::expected<void, QorvError> verify_genesis_record(const GenesisRecord& record);
std::expected<void, QorvError> verify_attestation(const CapabilityAttestation& record);
std::expected<void, QorvError> verify_anchor(const AuditAnchor& record);

// The chain's genesis block as a record signed with the chain root key.
std::expected<GenesisRecord, QorvError> genesis_from_chain_genesis(const GenesisBlock& block, const KeyPair& root,
                                                                   std::string_view alg_id);
// An anchor for `event`, signed with `keys`.
std::expected<AuditAnchor, QorvError> mint_audit_anchor(const AuditEvent& event, const KeyPair& keys,
                                                        std::string_view alg_id);

// The envelope tag followed by the canonical form without signed_by, signed_at, signature.
std::expected<std::string, QorvError> envelope_signing_bytes(const ConstraintEnvelope& envelope);
std::expected<void, QorvError> verify_envelope_signature(const ConstraintEnvelope& envelope, const Hash32& key);
// The meet of two envelopes: fresh identity, dimensions by intersect_dimensions, merged
// and checked thresholds, unsigned.
std::expected<ConstraintEnvelope, QorvError> intersect_envelopes(const ConstraintEnvelope& a,
                                                                 const ConstraintEnvelope& b, core::Timestamp now);
// No constraint at all on `subject`: issuer "unconstrained", every dimension absent.
std::expected<ConstraintEnvelope, QorvError> unconstrained_envelope(const Subject& subject, core::Timestamp now);
// A new unsigned envelope carrying the legacy flags, tools and limits.
std::expected<ConstraintEnvelope, QorvError> envelope_from_legacy(const ConstraintDimensions& constraints,
                                                                  const ResourceLimits& limits, core::Timestamp now);

struct LineageVerification {
  std::uint64_t verified_children = 0;
  bool not_determined = false;  // no agent-scoped child: nothing was established
};

// Re-verifies every record of the lineage and its isolation to the lineage's agent.
// Attestations must be signed by the genesis key.
std::expected<LineageVerification, QorvError> verify_all(const TrustLineageChain& lineage);
// "verified" or "not_determined".
std::string_view verification_basis(const TrustLineageChain& lineage) noexcept;
// The base envelope (its signature checked under the genesis key when it has one)
// narrowed by every active delegation; run verify_all first.
std::expected<ConstraintEnvelope, QorvError> effective_constraints(const TrustLineageChain& lineage,
                                                                   const Clock& clock = system_clock());

// The delegate runtime's genesis record: the block, the version of its format and the
// delegate's capability texts.
struct DelegateGenesisRecord {
  GenesisBlock block;
  std::string spec_version;
  std::vector<std::string> capabilities;
  friend bool operator==(const DelegateGenesisRecord&, const DelegateGenesisRecord&) = default;
};
// One whitespace-free JSON object, members in declaration order (not sorted).
std::string delegate_genesis_text(const DelegateGenesisRecord& record);

}  // namespace rudivir::qorv
