/*
 * Moves a delegate through its lifecycle, builds posture-downgrade records, and checks delegation
 * edges against a tenant scope. A transition is checked against the current state, written as a
 * JSON event, appended to the audit chain, and only then applied. The downgrade record is built in
 * the same JSON style but is only returned, so appending it is up to the caller. Cascade checks
 * keep no result and report the first rule broken.
 */
#include "delegate/lifecycle.h"

#include <fmt/format.h>

#include "core/debug_text.h"
#include "core/json_writer.h"
#include "qorv/tightening.h"
#include "zelk/tightening.h"

namespace rudivir::delegate {

namespace {
std::string state_name(LifecycleState s) { return std::string(core::enum_name(s)); }
// The tenant name is quoted, so a tenant called None reads Some("None") and cannot be confused
// with the global scope, which reads None.
std::string tenant_text(const TenantScope& t) {
  if (!t.tenant) return "None";
  return "Some(" + core::debug_str(*t.tenant) + ")";
}
}  // namespace

std::string LifecycleError::message() const {
  return fmt::format(
      "illegal Delegate lifecycle transition {} -> {}: the D3 chain is strictly linear (no state-skipping, no backward "
      "edge); the only legal successor of {} is {}",
      state_name(from), state_name(to), state_name(from),
      legal_next ? fmt::format("Some({})", state_name(*legal_next)) : std::string("None"));
}

std::string transition_error_text(const TransitionError& error) {
  if (const auto* l = std::get_if<LifecycleError>(&error)) return l->message();
  // The variant has two alternatives, so once the LifecycleError test fails this is the one left.
  return std::get<qorv::QorvError>(error).to_string();
}

// A coroutine that reads and writes members across a suspension: the object must outlive the
// awaitable, and transitions on one object must not overlap, since the state is checked before the
// wait and set after it.
boost::asio::awaitable<std::expected<AuditChainRecord, TransitionError>> DelegateLifecycle::transition(LifecycleState to) {
  const auto next = legal_next(state_);
  // next is an optional, and an empty one compares unequal to every state, so a state with no
  // successor rejects every target.
  if (next != to) co_return std::unexpected(TransitionError(LifecycleError{state_, to, next}));
  std::string content;
  core::JsonWriter w(content);
  w.begin_object();
  w.key("event");
  w.string("delegate.lifecycle.transition");
  w.key("delegate_id");
  w.string(id_.value.hyphenated());
  w.key("from");
  w.string(state_name(state_));
  w.key("to");
  w.string(state_name(to));
  w.end_object();
  // The text was just produced by the writer above as one closed object, which is why the parse
  // result is dereferenced without a test.
  core::JsonText attested = *core::JsonText::parse(content);  // named: see AuditChainEngine::append
  auto record = co_await audit_->append(std::move(attested));
  // Returning here leaves state_ untouched, so after a failed append the delegate is still in its
  // old state and the same transition can be requested again.
  if (!record) co_return std::unexpected(TransitionError(std::move(record.error())));
  state_ = to;
  co_return std::move(*record);
}

std::string_view PostureDowngradeCause::trigger() const noexcept {
  switch (kind) {
    case Kind::EnvelopeViolation: return "envelope_violation";
    case Kind::AuditFailure: return "audit_failure";
    // Leaves the switch for the shared return below, which also gives the function a result on
    // every path.
    case Kind::PerformanceShortfall: break;
  }
  return "performance_shortfall";
}

std::string PostureDowngradeCause::cause_text() const {
  switch (kind) {
    case Kind::EnvelopeViolation: return fmt::format("posture auto-downgrade: envelope violation -- {}", detail);
    case Kind::AuditFailure: return fmt::format("posture auto-downgrade: audit failure -- {}", detail);
    case Kind::PerformanceShortfall: break;
  }
  return fmt::format(
      "posture auto-downgrade: demonstrated-performance shortfall -- the independent evaluator observed a `Failed` "
      "demonstrated outcome for subject {} (WRAB downgrade-instantly; producer != evaluator signal `x`, F6)",
      detail);
}

// The target posture is fixed text whatever the starting posture is. Nothing is appended and no
// posture is changed here.
core::JsonText posture_downgrade_record(const DelegateId& id, PostureLevel from, const PostureDowngradeCause& cause) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("event");
  w.string("delegate.posture.downgraded");
  w.key("delegate_id");
  w.string(id.value.hyphenated());
  w.key("from");
  w.string(governance::posture_text(from));
  w.key("to");
  w.string("pseudo_agent");
  w.key("trigger");
  w.string(cause.trigger());
  w.key("cause");
  w.string(cause.cause_text());
  w.end_object();
  return *core::JsonText::parse(out);
}

// Which members matter depends on the kind: TenantIsolation reads parent and child and ignores
// detail, AccessDenied reads step and detail, and the rest read detail alone.
std::string CascadeError::message() const {
  switch (kind) {
    case Kind::TighteningViolated: return fmt::format("monotonic tightening violated: {}", detail);
    case Kind::EffectiveEnvelope: return fmt::format("effective envelope computation failed: {}", detail);
    case Kind::DelegationChain: return fmt::format("delegation chain operation failed: {}", detail);
    case Kind::CascadeWidening:
      return fmt::format("cascade widening: child scope is not a subset of parent (domain={})", detail);
    case Kind::TenantIsolation:
      return fmt::format("tenant isolation violated: parent tenant {} != child tenant {}", tenant_text(parent),
                         tenant_text(child));
    case Kind::AccessDenied: break;
  }
  return fmt::format("ZELK access denied at step {}: {}", step, detail);
}

// Stops at the first failed check, so a child with both a foreign tenant and a wider scope is
// reported only as TenantIsolation.
std::expected<CascadeApproval, CascadeError> TenantScopedCascade::cascade_child(
    const qorv::DelegationScope& parent_scope, const qorv::DelegationScope& child_scope,
    const qorv::ConstraintEnvelope& parent_envelope, const qorv::ConstraintEnvelope& child_envelope,
    const TenantScope& child_tenant) const {
  // The match is exact, and the global scope is no wildcard: a global cascade rejects a child of
  // tenant "t1", and a cascade for "t1" rejects a global child.
  if (!(child_tenant == scope_)) {
    CascadeError e{CascadeError::Kind::TenantIsolation};
    e.parent = scope_;
    e.child = child_tenant;
    return std::unexpected(std::move(e));
  }
  // The child comes first in this call, whereas the tightening check below takes the parent first;
  // swapping either pair would reverse the test.
  if (!qorv::scope_is_subset_of(child_scope, parent_scope))
    return std::unexpected(CascadeError{CascadeError::Kind::CascadeWidening, child_scope.domain});
  if (auto violation = zelk::check_monotonic_tightening(parent_envelope.dimensions, child_envelope.dimensions,
                                                         zelk::TighteningMode::Strict))
    return std::unexpected(CascadeError{CascadeError::Kind::TighteningViolated, violation->message()});
  return CascadeApproval{};
}

std::string delegation_scope_debug_text(const qorv::DelegationScope& scope) {
  std::string out;
  core::DebugWriter w(out, false);
  w.begin_struct("DelegationScope");
  w.field_str("domain", scope.domain);
  w.field("operations");
  w.begin_list();
  for (const auto& op : scope.operations) {
    w.entry();
    w.str(op);
  }
  w.end();
  w.field("max_financial_cents");
  // An unset limit prints None, which stays distinct from a limit of zero, printed as Some(0).
  if (scope.max_financial_cents) {
    w.begin_some();
    w.unsigned_integer(*scope.max_financial_cents);
    w.end();
  } else {
    w.none();
  }
  w.end();
  return out;
}

}  // namespace rudivir::delegate
