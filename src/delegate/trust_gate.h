// The delegate trust layer's two governance gates: the five-step knowledge
// access check, where a denial is an error and never a falsy decision, and the
// effective envelope of a role-envelope chain. Both fail with DelegateTrustError.
#pragma once

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "delegate/lifecycle.h"
#include "zelk/access.h"
#include "zelk/effective_envelope.h"

namespace rudivir::delegate {

// The one failure type of the trust layer: tightening, envelope, chain,
// cascade widening, tenant isolation and access denial.
using DelegateTrustError = CascadeError;

// Reads the clock once; a denial at any step becomes AccessDenied with the
// step and the reason (a clearance denial gives its detail as the reason).
std::expected<zelk::ZelkAccessDecision, DelegateTrustError> check_zelk_access(
    std::string_view role_id, const zelk::CompiledOrg& org, const zelk::KnowledgeItem& item,
    zelk::TrustPostureLevel posture, const zelk::ClearanceLookup& clearances,
    const std::vector<zelk::KnowledgeSharePolicy>& ksps, const std::vector<zelk::ZelkBridge>& bridges);

std::expected<zelk::EffectiveEnvelopeSnapshot, DelegateTrustError> effective_multi_role_envelope(
    std::span<const zelk::RoleEnvelope> chain, const zelk::TaskEnvelope* task);

}  // namespace rudivir::delegate
