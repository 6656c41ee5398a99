// The governance engine: one compiled organisation plus the mutable state that
// governs it. Queries take the engine lock for reading and return copies; the
// stores serialise their own writes.
//
//   auto engine = ZelkGovernanceEngine::create(definition);   // or the compile error
//   (*engine)->get_node("D1-R1");
//   (*engine)->is_role_vacant("D1-R1-R2");
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audit_anchor/anchor.h"
#include "core/string_hash.h"
#include "core/timestamp.h"
#include "zelk/access.h"
#include "zelk/breaker.h"
#include "zelk/compiled_org.h"
#include "zelk/rate_window.h"
#include "zelk/effective_envelope.h"
#include "zelk/envelope_cache.h"
#include "zelk/envelope_store.h"
#include "zelk/held_action.h"
#include "zelk/rbac_matrix.h"
#include "zelk/clearance.h"
#include "zelk/verdict.h"
#include "zelk/org_definition.h"
#include "zelk/zelk_error.h"
#include "zelk/posture.h"

namespace rudivir::zelk {

// Replaceable so tests can stand exactly on an expiry instant.
using EngineClock = std::function<core::Timestamp()>;

// An acting occupant covering a vacant or suspended role until expires_at
// (the instant itself still counts).
struct ZelkVacancyDesignation {
  governance::Address role_address;
  std::string acting_occupant;  // configured role id
  std::string designated_by;
  core::Timestamp designated_at;
  core::Timestamp expires_at;

  friend bool operator==(const ZelkVacancyDesignation&, const ZelkVacancyDesignation&) = default;
};

inline bool designation_is_current(core::Timestamp expires_at, core::Timestamp now) noexcept {
  return !(now > expires_at);
}

// One designation per role, keyed by canonical address text.
class VacancyDesignationStore {
 public:
  virtual ~VacancyDesignationStore() = default;
  virtual std::expected<void, StoreError> put(ZelkVacancyDesignation designation) = 0;
  virtual std::expected<std::optional<ZelkVacancyDesignation>, StoreError> get(std::string_view address_text) const = 0;
  virtual std::expected<void, StoreError> remove(std::string_view address_text) = 0;
};

std::unique_ptr<VacancyDesignationStore> make_memory_vacancy_store();

struct RoleSummary {
  std::string address;
  std::string role_id;
  std::string name;
  std::string department;  // display name of the role's top-level department, or empty

  friend bool operator==(const RoleSummary&, const RoleSummary&) = default;
};

enum class ZelkEnforcementMode : std::uint8_t { Enforce, Audit, Disabled };

using VerdictContext = std::map<std::string, double, std::less<>>;
// Called with each freshly held action, inside the engine's read section: it
// must not call an engine operation that writes.
using HeldActionNotifier = std::function<void(const ZelkHeldAction&)>;

enum class RoleVacancyState : std::uint8_t { NotFound, Suspended, Vacant, Fine };

// One summary per role node, in node-map order.
std::vector<RoleSummary> build_role_summaries(const CompiledOrg& org, const OrgDefinition& definition);
// Nodes whose address text is `unit` or begins with `unit` followed by "-", in map order.
std::vector<const OrgNode*> nodes_under_unit(const CompiledOrg& org, std::string_view unit);

// Role clearances by configured role id.
class ClearanceStore {
 public:
  virtual ~ClearanceStore() = default;
  virtual std::expected<void, StoreError> grant(RoleClearance clearance) = 0;
  virtual std::expected<void, StoreError> revoke(std::string_view role_id) = 0;
  virtual std::expected<std::optional<RoleClearance>, StoreError> get(std::string_view role_id) const = 0;
};

// At capacity the earliest granted clearance is dropped (losing one only narrows access).
std::unique_ptr<ClearanceStore> make_memory_clearance_store(std::size_t capacity = kMemoryStoreCapacity);

struct ZelkChainVerificationResult {
  enum class Status : std::uint8_t { Verified, Failed, NotDetermined };
  Status status = Status::NotDetermined;
  std::uint64_t verified_count = 0;  // Verified and Failed
  std::uint64_t broken_at_seq = 0;   // Failed
  std::string first_break_reason;    // Failed
  core::Timestamp verified_at;
};

// A frozen view of what one role may do, handed to governed agents.
struct ZelkGovernanceContext {
  std::string role_address;
  std::string org_id;
  TrustPostureLevel posture = TrustPostureLevel::PseudoAgent;
  std::set<std::string> allowed_actions;
  std::optional<ClassificationLevel> effective_clearance;
  std::set<std::string> compartments;
  std::optional<qorv::ConstraintEnvelope> envelope;
  core::Timestamp created_at;
};

// A point-in-time copy of the audit anchors naming one envelope, for forensic
// use; anchors recorded later never reach it.
struct ZelkEnvelopeSnapshot {
  std::string envelope_id;
  core::Timestamp snapshot_taken_at;
  std::vector<audit_anchor::CanonicalAnchorEntry> anchors;  // append order
};

ZelkEnvelopeSnapshot build_envelope_snapshot(std::string envelope_id, core::Timestamp taken_at,
                                             std::vector<audit_anchor::CanonicalAnchorEntry> anchors);

// The lower of the clearance and the level the posture can see (pseudo_agent
// sees public ... delegated sees top_secret).
ClassificationLevel effective_clearance_level(ClassificationLevel clearance, TrustPostureLevel posture) noexcept;

// One line: "financial: max_tx=$2500.00, spending=yes; operational: ...".
std::string summarize_envelope(const qorv::ConstraintEnvelope& envelope);
// "[R] Engineer ([R] Team Lead > [R] Head of Engineering) (D1-R1-T1-R2)".
std::string describe_address_text(const governance::Address& address, const CompiledOrg& org);

class ZelkGovernanceEngine {
 public:
  static std::expected<std::shared_ptr<ZelkGovernanceEngine>, ZelkError> create(
      OrgDefinition definition, EngineClock clock = {}, ZelkEnforcementMode mode = ZelkEnforcementMode::Enforce);

  std::optional<OrgNode> get_node(std::string_view address_text) const;
  std::optional<OrgNode> get_node_by_role_id(std::string_view role_id) const;
  std::optional<std::string> resolve_role_id(std::string_view identifier) const;
  std::vector<RoleSummary> list_roles() const;
  VacancyStatus get_vacancy_status() const;
  // None for an unknown address; a configured vacancy counts unless a current
  // designation covers it (an unreadable designation leaves it vacant).
  std::optional<bool> is_role_vacant(std::string_view address_text) const;
  // Structural: designations do not lift suspension.
  std::optional<bool> is_role_suspended(std::string_view address_text) const;
  RoleVacancyState role_vacancy_state(std::string_view address_text) const;

  std::expected<void, ZelkError> set_vacancy_designation(ZelkVacancyDesignation designation);
  std::expected<std::optional<ZelkVacancyDesignation>, ZelkError> get_vacancy_designation(
      std::string_view address_text) const;
  std::expected<void, ZelkError> remove_vacancy_designation(std::string_view address_text);

  // Role envelopes must name a known role, carry deny entries that can fire,
  // usable gradient thresholds, and not widen the nearest enveloped ancestor.
  std::expected<void, ZelkError> set_role_envelope(RoleEnvelope envelope);
  // A task envelope may not widen its role's envelope.
  std::expected<void, ZelkError> set_task_envelope(TaskEnvelope envelope);
  std::expected<std::optional<RoleEnvelope>, ZelkError> get_role_envelope(std::string_view address_text) const;
  std::expected<void, ZelkError> delete_task_envelope(std::string_view task_id);
  // The fold of the envelopes on the role's chain, root first, narrowed by the
  // task envelope when one is stored under task_id. No envelope on the chain
  // fails closed.
  std::expected<EffectiveEnvelopeSnapshot, ZelkError> compute_envelope(
      std::string_view address_text, std::optional<std::string_view> task_id = std::nullopt) const;
  // The task-less one as the cache shares it, without a copy.
  std::expected<std::shared_ptr<const EffectiveEnvelopeSnapshot>, ZelkError> shared_envelope(
      std::string_view address_text) const;
  // Fails only on an unparseable address; an envelope that cannot be computed
  // gives a context that allows nothing.
  std::expected<ZelkGovernanceContext, ZelkError> get_context(std::string_view address_text,
                                                              TrustPostureLevel posture) const;
  // An envelope that constrains nothing, for a delegate run without limits.
  std::expected<EffectiveEnvelopeSnapshot, ZelkError> unconstrained_snapshot(const governance::Address& role) const;
  // The breaker of the subject's effective envelope: none, a usable
  // configuration, or the reason it cannot be used.
  BreakerResolution resolve_circuit_breaker_config(const governance::Address& subject) const;
  // None when the call may proceed; else why it is held. Fails closed.
  std::optional<std::string> circuit_breaker_check(std::string_view subject, std::string_view operation);
  void circuit_breaker_record(std::string_view subject, std::string_view operation, bool failed);
  std::optional<BreakerState> circuit_breaker_state(std::string_view subject, std::string_view operation) const;

  // Counts the operation against the rate limits of the subject's effective
  // envelope. Changed limits start the subject's counts afresh.
  RateWindowResult rate_limit_check(std::string_view subject, std::string_view operation);

  // How the role's effective envelope is built along its ancestor chain.
  std::expected<std::string, ZelkError> explain_envelope(std::string_view role_address) const;
  std::expected<std::string, ZelkError> describe_address(std::string_view address_text) const;

  // Whether the chain's stored versions still hash to the snapshot's.
  std::expected<bool, ZelkError> is_envelope_chain_current(std::string_view address_text,
                                                           const EffectiveEnvelopeSnapshot& snapshot) const;

  // The gate for every governed action. Errors only for an action text that
  // cannot be evaluated or an unparseable address; every doubtful case is a
  // blocked verdict. A held verdict is recorded for human review.
  std::expected<ZelkGovernanceVerdict, ZelkError> verify_action(std::string_view role_address, std::string_view action,
                                                                const VerdictContext& context,
                                                                const IntrinsicRiskProfile* risk = nullptr,
                                                                std::optional<std::string_view> data_source = std::nullopt);
  // verify_action at every role of the address's chain, shortest first.
  std::expected<std::vector<ZelkGovernanceVerdict>, ZelkError> verify_action_chain(
      std::string_view role_address, std::string_view action, const VerdictContext& context,
      std::optional<std::string_view> data_source = std::nullopt);

  std::expected<void, ZelkError> approve_held_action(std::uint64_t action_id, std::string_view approver);
  std::expected<void, ZelkError> reject_held_action(std::uint64_t action_id, std::string_view rejector,
                                                    std::string_view reason);
  std::expected<ZelkGovernanceVerdict, ZelkError> retry_held_action(std::uint64_t action_id);
  std::expected<std::optional<ZelkHeldAction>, ZelkError> get_held_action(std::uint64_t action_id) const;
  // Copies of the held actions (all, or only the pending ones), by ascending id.
  std::expected<std::vector<ZelkHeldAction>, ZelkError> list_held_actions(bool pending_only) const;
  void set_held_action_notifier(HeldActionNotifier notifier);

  // Every role against every action its own envelope names. The cells are the
  // verdicts verify_action would give, evaluated without its effects: nobody
  // attempted these actions, so nothing is held, notified or recorded.
  RbacMatrix export_rbac_matrix() const;

  // Clearances are stored under the configured role id; either that id or the
  // role's address text may name the role.
  std::expected<void, ZelkError> grant_clearance(RoleClearance clearance);
  std::expected<void, ZelkError> grant_clearance_by_identifier(std::string_view identifier, ClassificationLevel level);
  std::expected<void, ZelkError> revoke_clearance(std::string_view identifier);
  std::expected<std::optional<RoleClearance>, ZelkError> get_clearance(std::string_view role_id) const;

  // The engine's hash-chained audit trail. Recording does not check the link
  // to the previous anchor; verification reports the first broken link.
  std::expected<audit_anchor::CanonicalAnchorEntry, audit_anchor::ConformanceVectorError> record_audit_anchor(
      const audit_anchor::ConformanceVectorInput& input);
  std::vector<audit_anchor::CanonicalAnchorEntry> iter_audit_anchors() const;
  std::optional<std::string> last_audit_anchor_hash() const;
  std::size_t audit_anchor_count() const;
  // The anchors whose envelope id equals envelope_id exactly; none is an
  // empty snapshot, not an error.
  ZelkEnvelopeSnapshot envelope_snapshot(std::string_view envelope_id) const;
  ZelkChainVerificationResult verify_audit_chain() const;

  // ---- bridges --------------------------------------------------------------------
  // Stores a bridge that is already approved; both roles must exist.
  std::expected<void, ZelkError> create_bridge(ZelkBridge bridge);
  // Stores the bridge as pending with its lowest common ancestor; returns its id.
  std::expected<std::string, ZelkError> request_bridge(ZelkBridge bridge);
  // The acting role must be at or above the bridge's LCA (or act through a
  // current designation when vacant).
  std::expected<void, ZelkError> approve_bridge(std::string_view bridge_id, std::string_view approver_address);
  std::expected<void, ZelkError> reject_bridge(std::string_view bridge_id, std::string_view rejector_address,
                                               std::string_view reason);
  std::expected<governance::Address, ZelkError> compute_bridge_lca(std::string_view role_a,
                                                                   std::string_view role_b) const;
  std::expected<std::vector<ZelkBridge>, ZelkError> list_bridges() const;
  std::expected<void, ZelkError> remove_bridge(std::string_view bridge_id);
  // Active bridges whose next review is strictly in the past.
  std::expected<std::vector<ZelkBridge>, ZelkError> overdue_bridges() const;
  // Whether an action may cross from the source role's department to the
  // target's: same department passes; otherwise the LCA's role envelope must
  // allow bridges. Errors only for unparseable addresses.
  std::expected<ZelkGovernanceVerdict, ZelkError> verify_bridge_access(std::string_view source_address,
                                                                      std::string_view target_address,
                                                                      std::string_view action) const;

  // ---- knowledge ----------------------------------------------------------------
  // Both units must hold at least one role.
  std::expected<void, ZelkError> create_ksp(KnowledgeSharePolicy policy);
  std::expected<std::vector<KnowledgeSharePolicy>, ZelkError> list_ksps() const;
  // Whether the role (address or role id) may read the item. `request_time`
  // replaces the engine clock for the share policies' time conditions. A grant
  // for an item with a knowledge type is then put to the role's circuit
  // breaker and rate windows, with the type as operation.
  ZelkAccessDecision check_access(std::string_view role_id, const KnowledgeItem& item, TrustPostureLevel posture,
                                  std::optional<core::Timestamp> request_time = std::nullopt);
  // The same decision (without breaker or rate effects) and its trace cut into steps.
  ZelkExplainedAccessDecision explain_access(std::string_view role_id, const KnowledgeItem& item,
                                             TrustPostureLevel posture) const;

  // Task-less effective envelopes, filled by compute_envelope and emptied by
  // the envelope writes and by held or blocked verdicts.
  EnvelopeCache& envelope_cache() const noexcept { return cache_; }

  ZelkEnforcementMode enforcement_mode() const noexcept { return mode_; }
  const CompiledOrg& compiled() const noexcept { return *org_; }
  // A counted handle to the compiled organisation, usable after the engine is gone.
  std::shared_ptr<const CompiledOrg> shared_compiled() const noexcept { return org_; }
  // The current organisation's identifier, read under the engine's lock.
  std::string org_id() const;
  core::Timestamp now() const { return clock_(); }

  ZelkGovernanceEngine(std::shared_ptr<const CompiledOrg> org, OrgDefinition definition, EngineClock clock,
                       ZelkEnforcementMode mode);

 private:
  std::optional<bool> vacant_locked(std::string_view address_text) const;
  std::expected<ZelkGovernanceVerdict, ZelkError> verify(std::string_view role_address, std::string_view action,
                                                         const VerdictContext& context, const IntrinsicRiskProfile* risk,
                                                         std::optional<std::string_view> data_source,
                                                         bool effects) const;
  std::expected<ZelkHeldAction, ZelkError> held_record(std::uint64_t action_id) const;
  void record_held(std::string_view role_address, std::string_view action, const VerdictContext& context,
                   const ZelkGovernanceVerdict& verdict, std::optional<std::string_view> data_source) const;
  std::expected<std::vector<RoleEnvelope>, ZelkError> chain_envelopes_locked(const governance::Address& address) const;
  // The task-less effective envelope, from the cache or computed into it; takes the lock.
  std::expected<std::shared_ptr<const EffectiveEnvelopeSnapshot>, ZelkError> role_envelope(
      const governance::Address& address) const;
  std::expected<void, ZelkError> decide_bridge(std::string_view bridge_id, std::string_view acting_address,
                                               std::optional<std::string_view> rejection);
  std::optional<RoleClearance> clearance_locked(std::string_view role_id) const;

  mutable std::shared_mutex mutex_;
  std::shared_ptr<const CompiledOrg> org_;
  OrgDefinition definition_;
  EngineClock clock_;
  std::unique_ptr<VacancyDesignationStore> vacancies_;
  std::unique_ptr<EnvelopeStore> envelopes_;
  std::unique_ptr<HeldActionStore> held_;
  std::unique_ptr<ClearanceStore> clearances_;
  std::unique_ptr<AccessPolicyStore> policies_;
  HeldActionNotifier notifier_;
  ZelkEnforcementMode mode_;
  std::vector<audit_anchor::CanonicalAnchorEntry> anchors_;
  mutable EnvelopeCache cache_;
  mutable BreakerMap breakers_;
  std::mutex rate_mutex_;
  std::unordered_map<std::string, std::unique_ptr<RateLimiter>, core::SeededStringHash, std::equal_to<>> rate_windows_;
};

}  // namespace rudivir::zelk
