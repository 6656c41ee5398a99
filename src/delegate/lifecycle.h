// The Delegate lifecycle (strictly linear, every accepted move attested on the
// audit chain before it takes effect), posture-downgrade records, and the
// tenant-scoped cascade that validates delegation edges between Delegates.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "delegate/audit_chain.h"
#include "delegate/ids.h"
#include "delegate/states.h"
#include "qorv/constraint_envelope.h"

namespace rudivir::delegate {

constexpr bool is_legal_transition(LifecycleState from, LifecycleState to) noexcept { return legal_next(from) == to; }

struct LifecycleError {
  LifecycleState from;
  LifecycleState to;
  std::optional<LifecycleState> legal_next;

  std::string message() const;
};

using TransitionError = std::variant<LifecycleError, qorv::QorvError>;
std::string transition_error_text(const TransitionError& error);

class DelegateLifecycle {
 public:
  DelegateLifecycle(DelegateId id, std::shared_ptr<AuditChainEngine> audit)
      : id_(id), audit_(std::move(audit)) {}

  LifecycleState state() const noexcept { return state_; }
  const DelegateId& delegate_id() const noexcept { return id_; }
  // Only the legal next state is accepted; the audit entry is written first and
  // the state changes only once it is.
  boost::asio::awaitable<std::expected<AuditChainRecord, TransitionError>> transition(LifecycleState to);

 private:
  DelegateId id_;
  LifecycleState state_ = LifecycleState::Proposed;
  std::shared_ptr<AuditChainEngine> audit_;
};

struct PostureDowngradeCause {
  enum class Kind : std::uint8_t { EnvelopeViolation, AuditFailure, PerformanceShortfall };
  Kind kind = Kind::AuditFailure;
  std::string detail;  // the violation, the audit error or the subject

  // "envelope_violation", "audit_failure", "performance_shortfall".
  std::string_view trigger() const noexcept;
  std::string cause_text() const;
};

// {"event":"delegate.posture.downgraded","delegate_id":..,"from":..,"to":"pseudo_agent","trigger":..,"cause":..}
core::JsonText posture_downgrade_record(const DelegateId& id, PostureLevel from, const PostureDowngradeCause& cause);

// DelegationScope { domain: "finance", operations: ["read"], max_financial_cents: Some(500) }.
std::string delegation_scope_debug_text(const qorv::DelegationScope& scope);

// A concrete tenant, or the explicit global scope (never a missing value).
struct TenantScope {
  std::optional<std::string> tenant;  // none: global
  static TenantScope global() { return {}; }
  static TenantScope of(std::string id) { return {std::move(id)}; }
  friend bool operator==(const TenantScope&, const TenantScope&) = default;
};

struct CascadeError {
  enum class Kind : std::uint8_t {
    TighteningViolated,
    EffectiveEnvelope,
    DelegationChain,
    CascadeWidening,
    TenantIsolation,
    AccessDenied,
  };
  Kind kind = Kind::TighteningViolated;
  std::string detail;             // detail, error text, domain
  TenantScope parent, child;      // TenantIsolation
  std::uint8_t step = 0;          // AccessDenied

  std::string message() const;
};

struct CascadeApproval {
  explicit operator bool() const noexcept { return true; }
};

class TenantScopedCascade {
 public:
  explicit TenantScopedCascade(TenantScope scope) : scope_(std::move(scope)) {}
  const TenantScope& scope() const noexcept { return scope_; }
  // Tenant boundary, then scope subset, then envelope tightening.
  std::expected<CascadeApproval, CascadeError> cascade_child(const qorv::DelegationScope& parent_scope,
                                                             const qorv::DelegationScope& child_scope,
                                                             const qorv::ConstraintEnvelope& parent_envelope,
                                                             const qorv::ConstraintEnvelope& child_envelope,
                                                             const TenantScope& child_tenant) const;

 private:
  TenantScope scope_;
};

}  // namespace rudivir::delegate
