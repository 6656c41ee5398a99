// The human-authority runtime: the one way a human decision enters the trust protocol.
// A pseudo agent binds a human origin to the key pair that attests that human's
// decisions: it signs block overrides and escalation approvals, and withdraws every
// active delegation the human issued on a chain. Nothing is stored; the authority of a
// decision is its signature.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp.h"
#include "core/uuid.h"
#include "qorv/delegation.h"
#include "qorv/field_forms.h"
#include "qorv/human_origin.h"
#include "qorv/keys.h"
#include "qorv/qorv_error.h"

namespace rudivir::qorv {

// A capability the human lets through despite a block. The signature covers the
// canonical JSON of action "override_block", override_id, capability, authorized_by,
// authorized_at and justification (all strings, times as "+00:00" text); the expiry is
// advisory and not signed.
struct BlockOverride {
  core::Uuid override_id;
  ActionType capability = ActionType::LlmCall;
  std::string authorized_by;
  core::Timestamp authorized_at;
  std::string justification;
  std::optional<core::Timestamp> expires_at;
  Signature64 signature{};
};

// An approved escalation. The signature covers action "approve_escalation", agent_id,
// approved_by, approved_at and justification; the hold id is made after signing and is
// not covered.
struct EscalationApproval {
  core::Uuid hold_id;
  std::string agent_id;
  std::string approved_by;
  core::Timestamp approved_at;
  std::string justification;
  Signature64 signature{};
};

// The exact bytes each decision's signature covers (plain Ed25519, no domain tag).
std::expected<std::string, QorvError> override_signing_text(const BlockOverride& record);
std::expected<std::string, QorvError> approval_signing_text(const EscalationApproval& record);

// Revokes, with cascade, every delegation on the chain that `delegator` issued and that
// is active now (not revoked, expiry not passed), whether or not it has a parent. A
// delegation an earlier cascade of the same call already revoked is skipped, so each id
// appears once. The ids that changed, in revocation order; revocations made before a
// failure stay.
std::expected<std::vector<core::Uuid>, QorvError> revoke_delegations_issued_by(DelegationChain& chain,
                                                                               std::string_view delegator);

class PseudoAgent {
 public:
  PseudoAgent(HumanOrigin origin, std::shared_ptr<const KeyPair> keys);

  const HumanOrigin& origin() const noexcept { return origin_; }
  const std::shared_ptr<const KeyPair>& keys() const noexcept { return keys_; }
  const Hash32& verifying_key() const noexcept { return keys_->public_key; }

  // A past expiry is accepted: the expiry is not signed and only advises the reader.
  std::expected<BlockOverride, QorvError> override_block(ActionType capability, std::string justification,
                                                         std::optional<core::Timestamp> expires_at,
                                                         core::Timestamp now) const;
  // `agent_id` is signed as given; callers refuse an empty one.
  std::expected<EscalationApproval, QorvError> approve_escalation(std::string agent_id, std::string justification,
                                                                  core::Timestamp now) const;
  // revoke_delegations_issued_by with the origin's identity.
  std::expected<std::vector<core::Uuid>, QorvError> revoke_all_delegations(DelegationChain& chain) const;

 private:
  HumanOrigin origin_;
  std::shared_ptr<const KeyPair> keys_;
};

}  // namespace rudivir::qorv
