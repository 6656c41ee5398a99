/*
 * Wraps the access evaluation and the envelope computation so that callers handle one error type.
 * Each function stamps the call with the current time, passes a success through unchanged and
 * turns a refusal into an unexpected value.
 */
#include "delegate/trust_gate.h"

#include <utility>

namespace rudivir::delegate {

std::expected<zelk::ZelkAccessDecision, DelegateTrustError> check_zelk_access(
    std::string_view role_id, const zelk::CompiledOrg& org, const zelk::KnowledgeItem& item,
    zelk::TrustPostureLevel posture, const zelk::ClearanceLookup& clearances,
    const std::vector<zelk::KnowledgeSharePolicy>& ksps, const std::vector<zelk::ZelkBridge>& bridges) {
  const core::Timestamp now = core::Timestamp::now();
  auto decision = zelk::evaluate_knowledge_access(role_id, item, posture, org, clearances, ksps, bridges, now, now);
  if (decision.allowed) return decision;
  DelegateTrustError error{DelegateTrustError::Kind::AccessDenied};
  error.step = decision.step_reached;
  // The detail wins when present, otherwise the general reason is used; either can be moved from
  // because the local decision is not read again.
  error.detail = decision.denial_detail ? std::move(*decision.denial_detail) : std::move(decision.reason);
  return std::unexpected(std::move(error));
}

std::expected<zelk::EffectiveEnvelopeSnapshot, DelegateTrustError> effective_multi_role_envelope(
    std::span<const zelk::RoleEnvelope> chain, const zelk::TaskEnvelope* task) {
  auto snapshot = zelk::compute_effective_envelope(chain, task, core::Timestamp::now());
  if (!snapshot)
    return std::unexpected(DelegateTrustError{DelegateTrustError::Kind::EffectiveEnvelope, snapshot.error().message()});
  // Dereferencing gives an lvalue, so without the move the snapshot would be copied.
  return std::move(*snapshot);
}

}  // namespace rudivir::delegate
