// Delegations: creating a signed grant on a delegation chain, the pre-image its
// signature covers, verifying the whole chain, the queries on it and cascade revocation.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/uuid.h"
#include "qorv/clock.h"
#include "qorv/keys.h"
#include "qorv/lineage_records.h"
#include "qorv/qorv_error.h"

namespace rudivir::qorv {

// The canonical bytes a delegation's signature covers, by its payload version: v1 covers
// identity, parties, capabilities, times, parent and the optional multi_sig and
// dimension_scope members; v2 adds the version, constraints, limits, scope and the
// reasoning hash ("sha256:<hex>" or null); v3 adds the multi-sig threshold and the
// sorted signer keys (Serialization when the record has no policy).
std::expected<std::string, QorvError> delegation_signing_payload(const DelegationRecord& record);
// The same bytes through the general road (the JSON writer, the reader's normalised form,
// the canonicaliser); the function above takes it only for texts that are not UTF-8.
std::expected<std::string, QorvError> delegation_signing_payload_general(const DelegationRecord& record);

// The reasoning triple of a delegation checked against its verifying key; the failure's
// message text.
std::expected<void, std::string> check_reasoning_binding(const DelegationRecord& record, const Hash32& key);

namespace internal {
// Whether the record's JSON form is plainly within the digest limits, without writing it:
// no open-ended member (reasoning trace, bundle), every list far below the children limit
// (so depth and node counts stay small), and ASCII texts far below the byte limit (ASCII
// always reads back, so no serialization error can arise). False says nothing.
bool plainly_within_digest_limits(const DelegationRecord& record);
}  // namespace internal

// Re-verifies a record on its own, under its embedded delegator key.
std::expected<void, QorvError> verify_delegation_record(const DelegationRecord& record);

struct DelegationRequest {
  std::string delegator;
  std::string delegate;
  std::vector<ActionType> capabilities;
  ConstraintDimensions constraints;
  ResourceLimits resource_limits;
  DelegationScope scope;
  std::optional<core::Timestamp> expires_at;
  std::optional<core::Uuid> parent_delegation_id;
  const KeyPair* signer = nullptr;  // the chain's root key pair when null
};

class DelegationChain {
 public:
  explicit DelegationChain(KeyPair root, Clock clock = system_clock());

  const Hash32& root_public_key() const noexcept { return root_.public_key; }
  const std::unordered_map<core::Uuid, DelegationRecord>& delegations() const noexcept { return delegations_; }
  // For callers that import stored records.
  std::unordered_map<core::Uuid, DelegationRecord>& delegations() noexcept { return delegations_; }

  // Checks the parent (present, linked, not revoked, not expired, no wider), signs a
  // V2Complete record and stores it. The chain is unchanged on failure.
  std::expected<DelegationRecord, QorvError> delegate_capabilities(const DelegationRequest& request);

  // No cycles, every signature over its version's pre-image under the right key,
  // anchored embedded keys, bound reasoning and multi-signature attachments, nothing
  // active expired, every sub-delegation no wider than its parent.
  std::expected<void, QorvError> verify() const;

  // Active records (not revoked, expiry not passed) held by `agent_id`.
  std::vector<const DelegationRecord*> delegations_for(std::string_view agent_id) const;
  // The constraints of an active record; nothing for absent, revoked or expired ones.
  std::optional<ConstraintDimensions> constraints_for(const core::Uuid& delegation_id) const;
  // Revokes the delegation and its descendants; the ids that changed, parents first.
  std::expected<std::vector<core::Uuid>, QorvError> revoke(const core::Uuid& delegation_id);

  bool is_active(const DelegationRecord& record) const;

 private:
  std::expected<void, QorvError> verify_record(const DelegationRecord& record, core::Timestamp now) const;

  KeyPair root_;
  Clock clock_;
  std::unordered_map<core::Uuid, DelegationRecord> delegations_;
};

}  // namespace rudivir::qorv
