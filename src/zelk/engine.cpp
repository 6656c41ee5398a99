/*
 * Decides whether a role may perform an action: it checks the role's standing in the compiled
 * organisation, folds the envelopes along its address chain and evaluates the action against the
 * result. Held verdicts become records that can be approved, rejected or retried; other entry
 * points manage vacancies, clearances, audit anchors, circuit breakers and rate limits. Calls that
 * write to the stores or the cache take mutex_ shared, which relies on those objects synchronising
 * themselves; changes to anchors_ and notifier_ take it exclusively. Methods that lock mutex_ must
 * not be called with it held, whereas the _locked helpers and record_held expect it held.
 */
#include "zelk/engine.h"

#include <fmt/format.h>

#include <cmath>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/log.h"
#include "crypto/hex.h"
#include "utf8/utf8.h"
#include "core/string_hash.h"
#include "qorv/canonical.h"
#include "qorv/envelope_ops.h"
#include "zelk/data_path.h"
#include "zelk/posture.h"

namespace rudivir::zelk {

namespace {

// Holds at most one designation per role address. It needs a lock of its own because the engine
// calls put and remove while holding its mutex only in shared mode, so two writers can arrive
// together. Reads hand out copies, and nothing returned depends on the lock after it is released.
class MemoryVacancyStore final : public VacancyDesignationStore {
 public:
  std::expected<void, StoreError> put(ZelkVacancyDesignation designation) override {
    // Formatting the address before locking keeps that work out of the exclusive section.
    std::string key = designation.role_address.to_string();
    std::unique_lock lock(mutex_);
    // A second designation for the same address replaces the first rather than being refused.
    map_.insert_or_assign(std::move(key), std::move(designation));
    return {};
  }
  std::expected<std::optional<ZelkVacancyDesignation>, StoreError> get(std::string_view address_text) const override {
    std::shared_lock lock(mutex_);
    auto it = map_.find(address_text);
    if (it == map_.end()) return std::optional<ZelkVacancyDesignation>();
    return std::optional<ZelkVacancyDesignation>(it->second);
  }
  std::expected<void, StoreError> remove(std::string_view address_text) override {
    std::unique_lock lock(mutex_);
    // Looking up with the string_view and erasing by iterator avoids building a temporary string.
    // An address without a designation counts as success, so removal can be repeated.
    if (auto it = map_.find(address_text); it != map_.end()) map_.erase(it);
    return {};
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, ZelkVacancyDesignation, core::SeededStringHash, std::equal_to<>> map_;
};

}  // namespace

std::unique_ptr<VacancyDesignationStore> make_memory_vacancy_store() { return std::make_unique<MemoryVacancyStore>(); }

// Walks the compiled nodes in their key order and keeps the roles. The department name is not
// stored on a node, so it is recovered from the first address segment and the definition the
// organisation was compiled from; the two arguments must therefore belong together.
std::vector<RoleSummary> build_role_summaries(const CompiledOrg& org, const OrgDefinition& definition) {
  std::vector<RoleSummary> out;
  out.reserve(org.nodes.size());
  for (const auto& [text, node] : org.nodes) {
    if (node.node_type != governance::NodeType::Role) continue;
    RoleSummary s{text, node.node_id, node.name, {}};
    const auto& segs = node.address.segments();
    // Sequence numbers count from 1 while the vector counts from 0: sequence 3 reads
    // departments[2]. The lower bound stops sequence 0 from wrapping around in the subtraction,
    // and the upper bound leaves the department blank when the definition has no such entry.
    if (!segs.empty() && segs[0].node_type == governance::NodeType::Department && segs[0].sequence >= 1 &&
        segs[0].sequence <= definition.departments.size())
      s.department = definition.departments[segs[0].sequence - 1].name;
    out.push_back(std::move(s));
  }
  return out;
}

// Collects the unit itself and what lies beneath it, in key order. The pointers refer into
// org.nodes, so they are valid only as long as that organisation lives.
std::vector<const OrgNode*> nodes_under_unit(const CompiledOrg& org, std::string_view unit) {
  std::vector<const OrgNode*> out;
  // Every match sorts at or after `unit` and shares its prefix, so one range scan suffices.
  for (auto it = org.nodes.lower_bound(unit); it != org.nodes.end(); ++it) {
    std::string_view key = it->first;
    if (!key.starts_with(unit)) break;
    // A shared prefix is not enough, because sequence numbers can run on: for unit "D1", the keys
    // "D1" and "D1-R1" match, while "D10" has '0' where the separator should be and is skipped.
    // The scan goes on past such a key, since real matches may still follow it. The size test
    // comes first so that the index stays inside the key.
    if (key.size() == unit.size() || key[unit.size()] == '-') out.push_back(&it->second);
  }
  return out;
}

// Starts with in-memory stores throughout. An empty clock is replaced by the system time here,
// which is why the methods below call clock_() without testing it; a test can pass its own clock
// to control expiry.
ZelkGovernanceEngine::ZelkGovernanceEngine(std::shared_ptr<const CompiledOrg> org, OrgDefinition definition,
                                           EngineClock clock, ZelkEnforcementMode mode)
    : org_(std::move(org)),
      definition_(std::move(definition)),
      clock_(clock ? std::move(clock) : EngineClock([] { return core::Timestamp::now(); })),
      vacancies_(make_memory_vacancy_store()),
      envelopes_(make_memory_envelope_store()),
      held_(make_memory_held_action_store()),
      clearances_(make_memory_clearance_store()),
      policies_(make_memory_access_policy_store()),
      mode_(mode) {}

std::expected<std::shared_ptr<ZelkGovernanceEngine>, ZelkError> ZelkGovernanceEngine::create(
    OrgDefinition definition, EngineClock clock, ZelkEnforcementMode mode) {
  // Compilation reads the definition, so it has to come before the definition is moved into the
  // engine. A definition that does not compile yields an error and no engine at all.
  auto compiled = compile_org(definition);
  if (!compiled) return std::unexpected(ZelkError(std::move(compiled.error())));
  return std::make_shared<ZelkGovernanceEngine>(std::make_shared<const CompiledOrg>(std::move(*compiled)),
                                                std::move(definition), std::move(clock), mode);
}

// Returns a copy instead of the pointer found, so the result does not depend on the organisation
// or the lock after the call.
std::optional<OrgNode> ZelkGovernanceEngine::get_node(std::string_view address_text) const {
  std::shared_lock lock(mutex_);
  if (const OrgNode* n = org_->node(address_text)) return *n;
  return std::nullopt;
}

std::optional<OrgNode> ZelkGovernanceEngine::get_node_by_role_id(std::string_view role_id) const {
  std::shared_lock lock(mutex_);
  if (const OrgNode* n = org_->node_by_role_id(role_id)) return *n;
  return std::nullopt;
}

std::optional<std::string> ZelkGovernanceEngine::resolve_role_id(std::string_view identifier) const {
  std::shared_lock lock(mutex_);
  return org_->resolve_role_id(identifier);
}

std::vector<RoleSummary> ZelkGovernanceEngine::list_roles() const {
  std::shared_lock lock(mutex_);
  return build_role_summaries(*org_, definition_);
}

VacancyStatus ZelkGovernanceEngine::get_vacancy_status() const {
  std::shared_lock lock(mutex_);
  return org_->vacancy_status();
}

// Tells whether nobody can act for the role; the caller must hold mutex_. An occupied role is
// settled without touching the store, and a vacant one counts as filled while its designation is
// current. nullopt means that the address is unknown, which callers must keep apart from false.
std::optional<bool> ZelkGovernanceEngine::vacant_locked(std::string_view address_text) const {
  const OrgNode* n = org_->node(address_text);
  if (!n) return std::nullopt;
  if (!n->is_vacant) return false;
  auto designation = vacancies_->get(address_text);
  // An unreadable designation cannot vouch for anyone: the role stays vacant.
  if (!designation || !*designation) return true;
  return !designation_is_current((*designation)->expires_at, clock_());
}

std::optional<bool> ZelkGovernanceEngine::is_role_vacant(std::string_view address_text) const {
  std::shared_lock lock(mutex_);
  return vacant_locked(address_text);
}

std::optional<bool> ZelkGovernanceEngine::is_role_suspended(std::string_view address_text) const {
  std::shared_lock lock(mutex_);
  if (const OrgNode* n = org_->node(address_text)) return n->is_suspended;
  return std::nullopt;
}

// Reports the state recorded in the organisation alone and does not look at designations: a vacant
// role with a current acting occupant is Vacant here, though is_role_vacant returns false for it.
// Suspension is tested first, so a role that is both suspended and vacant reads as Suspended.
RoleVacancyState ZelkGovernanceEngine::role_vacancy_state(std::string_view address_text) const {
  std::shared_lock lock(mutex_);
  const OrgNode* n = org_->node(address_text);
  if (!n) return RoleVacancyState::NotFound;
  if (n->is_suspended) return RoleVacancyState::Suspended;
  if (n->is_vacant) return RoleVacancyState::Vacant;
  return RoleVacancyState::Fine;
}

// Accepts a designation only for a role that is vacant or suspended, and only when the acting
// occupant is itself a known role id. The checks run before the store is written, so a refused
// call leaves an earlier designation in place. For a suspended role the designation is stored, but
// verify still blocks on the suspension.
std::expected<void, ZelkError> ZelkGovernanceEngine::set_vacancy_designation(ZelkVacancyDesignation designation) {
  std::shared_lock lock(mutex_);
  const std::string text = designation.role_address.to_string();
  const OrgNode* n = org_->node(text);
  if (!n)
    return std::unexpected(
        ZelkError::governance(fmt::format("cannot set vacancy designation: no role found at address '{}'", text)));
  if (!n->is_vacant && !n->is_suspended)
    return std::unexpected(ZelkError::governance(
        fmt::format("cannot set vacancy designation: role at '{}' is neither vacant nor suspended", text)));
  if (!org_->node_by_role_id(designation.acting_occupant))
    return std::unexpected(ZelkError::governance(fmt::format(
        "cannot set vacancy designation: acting occupant '{}' is not a known role", designation.acting_occupant)));
  if (auto ok = vacancies_->put(std::move(designation)); !ok) return std::unexpected(ZelkError(std::move(ok.error())));
  return {};
}

// Returns whatever is stored, expired or not; judging whether it is current is left to
// vacant_locked and verify. The text is used as the key without being parsed, so it must be
// spelled as Address::to_string would write it.
std::expected<std::optional<ZelkVacancyDesignation>, ZelkError> ZelkGovernanceEngine::get_vacancy_designation(
    std::string_view address_text) const {
  std::shared_lock lock(mutex_);
  auto r = vacancies_->get(address_text);
  if (!r) return std::unexpected(ZelkError(std::move(r.error())));
  return std::move(*r);
}

std::expected<void, ZelkError> ZelkGovernanceEngine::remove_vacancy_designation(std::string_view address_text) {
  std::shared_lock lock(mutex_);
  if (auto ok = vacancies_->remove(address_text); !ok) return std::unexpected(ZelkError(std::move(ok.error())));
  return {};
}

namespace {

ZelkError role_not_found(std::string text) { return ZelkError(AccessError{AccessError::Kind::RoleNotFound, std::move(text)}); }

// The common gate for role and task envelopes, run before either is stored. Thresholds are
// optional, and their absence is not an error.
std::expected<void, ZelkError> check_descriptors_and_thresholds(const qorv::ConstraintEnvelope& envelope) {
  if (auto problem = envelope_descriptor_problem(envelope)) return std::unexpected(ZelkError::governance(*problem));
  if (envelope.gradient_thresholds) {
    if (auto ok = qorv::validate_gradient_thresholds(*envelope.gradient_thresholds); !ok)
      return std::unexpected(ZelkError::governance(fmt::format(
          "envelope gradient_thresholds cannot be compared against: {}. A threshold that is not finite and ordered "
          "in [0.0, 1.0] silently disables the escalation it configures.",
          ok.error().to_string())));
  }
  return {};
}

}  // namespace

// Stores a role's standing envelope after checking that the role exists, that the envelope is well
// formed and that it does not widen what stands above it. Envelopes already stored further down
// are not compared here. Their cached results are dropped instead, so the next read folds them
// with the new one.
std::expected<void, ZelkError> ZelkGovernanceEngine::set_role_envelope(RoleEnvelope envelope) {
  std::shared_lock lock(mutex_);
  const std::string text = envelope.role_address.to_string();
  if (!org_->node(text)) return std::unexpected(role_not_found(text));
  if (auto ok = check_descriptors_and_thresholds(envelope.envelope); !ok) return ok;
  // Only the nearest enveloped ancestor is compared; an unreadable ancestor is
  // passed over rather than blocking the write.
  auto ancestors = envelope.role_address.ancestors();
  // ancestors() lists the root first, so walking it backwards meets the nearest ancestor first.
  // With envelopes at the root and at the grandparent but none at the parent, the grandparent's is
  // the one compared, and the break keeps the root out of it.
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    const std::string ancestor = it->to_string();
    auto parent = envelopes_->get_role(ancestor);
    if (!parent || !*parent) continue;
    if (auto v = check_monotonic_tightening((*parent)->envelope.dimensions, envelope.envelope.dimensions))
      return std::unexpected(ZelkError(EnvelopeError{
          EnvelopeError::Kind::WideningViolation, fmt::format("role {} widens ancestor {}: {}", text, ancestor,
                                                              v->message())}));
    break;
  }
  // The store is written before the cache is invalidated. The other way round, a reader could slip
  // in between, recompute from the old envelope and leave that result cached after the write.
  if (auto ok = envelopes_->put_role(std::move(envelope)); !ok) return std::unexpected(ZelkError(std::move(ok.error())));
  // The whole subtree goes, not just this role, because each descendant's effective envelope folds
  // this one in.
  cache_.invalidate_subtree(text);
  core::log_event(core::LogLevel::Info, "zelk.n2", "envelope_cache.invalidate_subtree",
                  {{"role", text}, {"trigger", "set_role_envelope"}});
  return {};
}

// Follows the same steps as set_role_envelope, but compares against the role's own standing
// envelope instead of an ancestor's. When the role has none, or it cannot be read, the task
// envelope is stored without that comparison.
std::expected<void, ZelkError> ZelkGovernanceEngine::set_task_envelope(TaskEnvelope envelope) {
  std::shared_lock lock(mutex_);
  const std::string text = envelope.role_address.to_string();
  if (!org_->node(text)) return std::unexpected(role_not_found(text));
  if (auto ok = check_descriptors_and_thresholds(envelope.envelope); !ok) return ok;
  if (auto role = envelopes_->get_role(text); role && *role) {
    if (auto v = check_monotonic_tightening((*role)->envelope.dimensions, envelope.envelope.dimensions))
      return std::unexpected(ZelkError(EnvelopeError{
          EnvelopeError::Kind::WideningViolation,
          fmt::format("task {} widens role {}: {}", envelope.task_id, text, v->message())}));
  }
  if (auto ok = envelopes_->put_task(std::move(envelope)); !ok) return std::unexpected(ZelkError(std::move(ok.error())));
  // A task envelope names a single role and is not inherited by the roles below it, so dropping
  // that one entry is enough.
  cache_.invalidate_role(text);
  core::log_event(core::LogLevel::Info, "zelk.n2", "envelope_cache.invalidate_role",
                  {{"role", text}, {"trigger", "set_task_envelope"}});
  return {};
}

std::expected<std::optional<RoleEnvelope>, ZelkError> ZelkGovernanceEngine::get_role_envelope(
    std::string_view address_text) const {
  // Parsing and formatting again turns the caller's text into the spelling the store uses as its
  // key, and rejects malformed addresses before any lock is taken.
  auto address = governance::Address::parse(address_text);
  if (!address) return std::unexpected(ZelkError(std::move(address.error())));
  std::shared_lock lock(mutex_);
  auto r = envelopes_->get_role(address->to_string());
  if (!r) return std::unexpected(ZelkError(std::move(r.error())));
  return std::move(*r);
}

std::expected<void, ZelkError> ZelkGovernanceEngine::delete_task_envelope(std::string_view task_id) {
  std::shared_lock lock(mutex_);
  if (auto ok = envelopes_->delete_task(task_id); !ok) return std::unexpected(ZelkError(std::move(ok.error())));
  // Only the task id is known at this point, not the role it was written for, so there is no
  // narrower entry to drop.
  cache_.invalidate_all();
  core::log_event(core::LogLevel::Info, "zelk.n2", "envelope_cache.invalidate_all",
                  {{"task_id", task_id}, {"trigger", "delete_task_envelope"}});
  return {};
}

namespace {

// The address texts of the role's chain, root first.
std::vector<std::string> chain_texts(const governance::Address& address) {
  std::vector<std::string> chain;
  for (const auto& a : address.ancestors()) chain.push_back(a.to_string());
  chain.push_back(address.to_string());
  return chain;
}

}  // namespace

// Reads the chain in a single store call; the caller must hold mutex_. A failed read fails the
// whole chain, which keeps callers from folding a partial one that might lack the tightest
// envelope. An address whose chain has no envelopes gives an empty vector, and callers decide what
// that means.
std::expected<std::vector<RoleEnvelope>, ZelkError> ZelkGovernanceEngine::chain_envelopes_locked(
    const governance::Address& address) const {
  auto r = envelopes_->get_roles(chain_texts(address));
  if (!r) return std::unexpected(ZelkError(std::move(r.error())));
  return std::move(*r);
}

// Without a task the answer comes through the role cache; with a task it is folded afresh each
// time and not cached, since cache entries are keyed by role address alone.
std::expected<EffectiveEnvelopeSnapshot, ZelkError> ZelkGovernanceEngine::compute_envelope(
    std::string_view address_text, std::optional<std::string_view> task_id) const {
  auto address = governance::Address::parse(address_text);
  if (!address) return std::unexpected(ZelkError(std::move(address.error())));
  // This branch has to come before the lock below: role_envelope locks mutex_ itself, and a thread
  // may not lock a std::shared_mutex it already holds.
  if (!task_id) {
    auto shared = role_envelope(*address);
    if (!shared) return std::unexpected(std::move(shared.error()));
    // Copies the snapshot, because the cached object is shared with other readers. shared_envelope
    // avoids the copy for callers that only read.
    return **shared;
  }
  std::shared_lock lock(mutex_);
  const core::Timestamp now = clock_();
  auto chain = chain_envelopes_locked(*address);
  if (!chain) return std::unexpected(std::move(chain.error()));
  auto t = envelopes_->get_task(*task_id);
  if (!t) return std::unexpected(ZelkError(std::move(t.error())));
  // An unknown task id is not an error: the null pointer makes the fold return the role's envelope
  // without further narrowing.
  auto snap = compute_effective_envelope(*chain, *t ? &**t : nullptr, now);
  if (!snap) return std::unexpected(ZelkError(std::move(snap.error())));
  return std::move(*snap);
}

std::expected<std::shared_ptr<const EffectiveEnvelopeSnapshot>, ZelkError> ZelkGovernanceEngine::shared_envelope(
    std::string_view address_text) const {
  auto address = governance::Address::parse(address_text);
  if (!address) return std::unexpected(ZelkError(std::move(address.error())));
  return role_envelope(*address);
}

// The cached path to a role's effective envelope, used by verify, shared_envelope and the
// task-free compute_envelope. On a miss it reads the chain, folds it and offers the result to the
// cache. Failures are returned and not cached, so the next call tries again.
std::expected<std::shared_ptr<const EffectiveEnvelopeSnapshot>, ZelkError> ZelkGovernanceEngine::role_envelope(
    const governance::Address& address) const {
  std::shared_lock lock(mutex_);
  // One reading of the clock serves the lookup, the fold and the insert, so the snapshot's time
  // and the age of its cache entry agree.
  const core::Timestamp now = clock_();
  std::string key = address.to_string();
  if (auto hit = cache_.get(key, now)) return hit;
  // Taken before the store is read, so a write landing after the read refuses this insert.
  const std::uint64_t generation = cache_.generation();
  auto chain = chain_envelopes_locked(address);
  if (!chain) return std::unexpected(std::move(chain.error()));
  auto snap = compute_effective_envelope(*chain, nullptr, now);
  if (!snap) return std::unexpected(ZelkError(std::move(snap.error())));
  auto shared = std::make_shared<const EffectiveEnvelopeSnapshot>(std::move(*snap));
  // The result is returned whether or not the cache accepts it. A refusal costs the next caller a
  // recomputation but does not turn this call into a failure.
  cache_.insert(std::move(key), shared, generation, now);
  return shared;
}

// Tells whether a snapshot still matches the stored role envelopes by hashing just their version
// numbers, without reading or folding the envelopes. An envelope added in the middle of the chain
// shows up too: versions 3, 5 hash 16 bytes, while 3, 1, 5 hash 24. A writer that changes an
// envelope without changing its version goes unnoticed.
std::expected<bool, ZelkError> ZelkGovernanceEngine::is_envelope_chain_current(
    std::string_view address_text, const EffectiveEnvelopeSnapshot& snapshot) const {
  auto address = governance::Address::parse(address_text);
  if (!address) return std::unexpected(ZelkError(std::move(address.error())));
  const std::vector<std::string> chain = chain_texts(*address);
  std::shared_lock lock(mutex_);
  auto versions = envelopes_->get_role_versions(chain);
  if (!versions) return std::unexpected(ZelkError(std::move(versions.error())));
  // With no envelope left in the chain there is nothing to vouch for the snapshot, so it counts as
  // outdated and no hash is compared.
  if (versions->empty()) return false;
  return envelope_chain_version_hash(std::span<const std::uint64_t>(*versions)) == snapshot.version_hash;
}

namespace {

// Builds a refusal whose prose goes into reason and whose machine-readable cause goes into
// details, mostly under "failure". The views are copied, so the verdict may outlive the caller's
// strings.
ZelkGovernanceVerdict blocked(std::string_view role_address, std::string_view action, std::string reason,
                              std::initializer_list<std::pair<const std::string, std::string>> details) {
  ZelkGovernanceVerdict v;
  v.reason = std::move(reason);
  v.action = std::string(action);
  v.role_address = std::string(role_address);
  v.details = details;
  v.zone = GradientZone::Blocked;
  return v;
}

// Refuses NaN and infinities before any limit is consulted. A comparison with NaN is false, so a
// test such as "amount > limit" would let it pass. The first offending key met is the one
// reported.
std::optional<ZelkGovernanceVerdict> non_finite_context(std::string_view role_address, std::string_view action,
                                                        const VerdictContext& context) {
  for (const auto& [key, value] : context)
    if (!std::isfinite(value))
      return blocked(role_address, action,
                     fmt::format("action '{}' blocked — non-finite context value for key '{}'", action, key),
                     {{"failure", "non_finite_context"}, {"key", key}});
  return std::nullopt;
}

}  // namespace

// Files a Held verdict for later approval and tells the notifier. The caller must hold mutex_,
// because notifier_ is read here. The notifier runs under that lock, so a callback must not call
// back into engine methods that lock mutex_.
void ZelkGovernanceEngine::record_held(std::string_view role_address, std::string_view action,
                                       const VerdictContext& context, const ZelkGovernanceVerdict& verdict,
                                       std::optional<std::string_view> data_source) const {
  ZelkHeldAction record;
  record.role_address = std::string(role_address);
  record.action = std::string(action);
  record.context = context;
  record.original_verdict = verdict;
  record.state = ApprovalPending{};
  record.created_at = clock_();
  // A declaration that fails validation is replaced by a fixed marker, so the raw text does not
  // enter the record, while the record still shows that a source had been declared.
  if (data_source)
    record.data_source = validate_data_source_declaration(*data_source) ? std::string(kRejectedDeclaration)
                                                                        : std::string(*data_source);
  // A store that refuses the record leaves the verdict held all the same.
  auto id = held_->create(std::move(record));
  if (!id || !notifier_) return;
  // The record is read back by its new id, so the notifier sees it as stored and not as it was
  // before create. If it cannot be read, no notification goes out.
  if (auto stored = held_->get(*id); stored && *stored) notifier_(**stored);
}

std::string ZelkGovernanceEngine::org_id() const {
  std::shared_lock lock(mutex_);
  return org_->org_id;
}

std::expected<ZelkGovernanceVerdict, ZelkError> ZelkGovernanceEngine::verify_action(
    std::string_view role_address, std::string_view action, const VerdictContext& context,
    const IntrinsicRiskProfile* risk, std::optional<std::string_view> data_source) {
  return verify(role_address, action, context, risk, data_source, true);
}

// The shared body of verify_action and export_rbac_matrix. A malformed action or address comes
// back as an error, while a refusal on the merits is a Blocked verdict. With effects false nothing
// is recorded as held and no cache entry is dropped, so the export can probe many actions without
// leaving traces.
std::expected<ZelkGovernanceVerdict, ZelkError> ZelkGovernanceEngine::verify(
    std::string_view role_address, std::string_view action, const VerdictContext& context,
    const IntrinsicRiskProfile* risk, std::optional<std::string_view> data_source, bool effects) const {
  if (auto refusal = check_action_text(action)) return std::unexpected(ZelkError::invalid_action(std::string(*refusal)));
  // Stands ahead of the mode test, so a non-finite value is blocked even when governance is
  // disabled, and audit mode does not soften it.
  if (auto v = non_finite_context(role_address, action, context)) return std::move(*v);
  // Returns before the address is parsed or looked up, so in this mode neither a malformed nor an
  // unknown address is reported.
  if (mode_ == ZelkEnforcementMode::Disabled) {
    ZelkGovernanceVerdict v;
    v.reason = fmt::format("action '{}' allowed — governance disabled", action);
    v.action = std::string(action);
    v.role_address = std::string(role_address);
    v.details = {{"enforcement_mode", "disabled"}};
    v.zone = GradientZone::AutoApproved;
    return v;
  }
  auto parsed = governance::Address::parse(role_address);
  if (!parsed) return std::unexpected(ZelkError(std::move(parsed.error())));
  {
    // The lock lives only in this block, because role_envelope below takes it again. The refusals
    // inside return directly and skip the audit rewriting at the end: a suspended, unknown or
    // uncovered vacant role stays Blocked in audit mode too.
    std::shared_lock lock(mutex_);
    const OrgNode* node = org_->node(role_address);
    if (node && node->is_suspended)
      return blocked(role_address, action,
                     fmt::format("action '{}' blocked — role at address '{}' is suspended due to vacant parent with "
                                 "auto_suspend_on_vacancy",
                                 action, role_address),
                     {{"failure", "suspended_role"}});
    if (!node)
      return blocked(role_address, action,
                     fmt::format("action '{}' blocked — no role found at address '{}'", action, role_address),
                     {{"failure", "role_not_found"}});
    if (node->is_vacant) {
      auto designation = vacancies_->get(role_address);
      // An unreadable designation is treated like a missing one, the same choice vacant_locked
      // makes.
      if (!designation || !*designation)
        return blocked(role_address, action,
                       fmt::format("action '{}' blocked — role at address '{}' is vacant with no acting designation",
                                   action, role_address),
                       {{"failure", "vacant_role"}});
      // Expiry gets its own detail entry, which lets a caller tell a lapsed designation from one
      // that was never made, although both carry "vacant_role". A current designation falls
      // through, and the action is judged by the envelope of the vacant role's address.
      if (!designation_is_current((*designation)->expires_at, clock_()))
        return blocked(role_address, action,
                       fmt::format("action '{}' blocked — role at address '{}' is vacant and designation has expired",
                                   action, role_address),
                       {{"failure", "vacant_role"}, {"designation_status", "expired"}});
    }
  }

  ZelkGovernanceVerdict verdict;
  auto envelope = role_envelope(*parsed);
  // An envelope that cannot be computed becomes a Blocked verdict instead of an error. It then
  // runs through the steps below like any other verdict, so audit mode does turn it into an
  // allowed one, with "blocked" kept as the original zone.
  if (!envelope) {
    const std::string error = envelope.error().message();
    core::log_event(core::LogLevel::Warn, "rudivir_governance::engine",
                    "failed to compute the effective envelope; blocking fail-closed. A WideningViolation here means "
                    "two envelopes in the chain compose to an empty allow-list rather than that anyone attempted to "
                    "widen — the message names both offending lists",
                    {{"role_address", role_address}, {"action", action}, {"error", error}});
    verdict = blocked(role_address, action,
                      fmt::format("action '{}' blocked — failed to compute effective envelope for role '{}'", action,
                                  role_address),
                      {{"error", "failed to compute effective envelope"}});
  } else {
    verdict = evaluate_action_verdict(action, role_address, (*envelope)->envelope, context, risk, data_source,
                                      kEngineTransactionValueKey);
  }

  // The comparison relies on the order of GradientZone: zones ranked at or above Held drop the
  // role's cached envelope, so the next check reads the store again. Held alone also files a
  // record.
  if (effects && verdict.zone >= GradientZone::Held) {
    cache_.invalidate_role(parsed->to_string());
    core::log_event(core::LogLevel::Info, "zelk.n2", "envelope_cache.invalidate_on_held_blocked",
                    {{"role", role_address}, {"action", action}, {"zone", zone_text(verdict.zone)}});
    if (verdict.zone == GradientZone::Held) {
      std::shared_lock lock(mutex_);
      record_held(role_address, action, context, verdict, data_source);
    }
  }
  // Runs last, so that the held record and the cache drop above still see the real zone. In audit
  // mode an action can therefore be reported as allowed while a pending record for it exists.
  if (mode_ == ZelkEnforcementMode::Audit) {
    const std::string_view original = zone_text(verdict.zone);
    verdict.reason = fmt::format("action '{}' allowed (audit mode) — original verdict: {}", action, original);
    verdict.details["enforcement_mode"] = "audit";
    verdict.details["original_zone"] = std::string(original);
    verdict.zone = GradientZone::AutoApproved;
  }
  return verdict;
}

// Verifies one action at each role along the address and returns a verdict per level. Each level
// goes through verify_action with its effects, so two levels that come out Held leave two separate
// held records.
std::expected<std::vector<ZelkGovernanceVerdict>, ZelkError> ZelkGovernanceEngine::verify_action_chain(
    std::string_view role_address, std::string_view action, const VerdictContext& context,
    std::optional<std::string_view> data_source) {
  if (auto refusal = check_action_text(action)) return std::unexpected(ZelkError::invalid_action(std::string(*refusal)));
  std::vector<ZelkGovernanceVerdict> out;
  // The context is the same for each level, so a bad value is reported once instead of once per
  // ancestor.
  if (auto v = non_finite_context(role_address, action, context)) {
    out.push_back(std::move(*v));
    return out;
  }
  auto parsed = governance::Address::parse(role_address);
  if (!parsed) return std::unexpected(ZelkError(std::move(parsed.error())));
  // Short addresses are judged directly as a single check, and an error there is passed on to the
  // caller. In the loop below an error becomes a Blocked entry instead.
  if (parsed->depth() <= 2) {
    auto v = verify_action(role_address, action, context, nullptr, data_source);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
    return out;
  }
  // Every level is evaluated, even after a blocked one, for a complete trail.
  for (const auto& prefix : parsed->role_chain()) {
    const std::string text = prefix.to_string();
    auto v = verify_action(text, action, context, nullptr, data_source);
    if (v) {
      out.push_back(std::move(*v));
    } else {
      // Keeps the trail as long as the role chain: a level that fails to verify still takes its
      // place in the result, as a refusal, and the levels after it are evaluated.
      out.push_back(blocked(text, action,
                            fmt::format("action '{}' blocked at ancestor '{}' — verification error (fail-closed)",
                                        action, text),
                            {{"failure", "chain_verification_error"}}));
    }
  }
  return out;
}

// Turns a missing record into a NotFound error, which spares approve, reject and retry from
// handling an empty optional. get_held_action keeps the optional, because there absence is a
// normal answer.
std::expected<ZelkHeldAction, ZelkError> ZelkGovernanceEngine::held_record(std::uint64_t action_id) const {
  auto r = held_->get(action_id);
  if (!r) return std::unexpected(ZelkError(std::move(r.error())));
  if (!*r) {
    std::string text = "held action ";
    text += std::to_string(action_id);
    return std::unexpected(ZelkError(StoreError{StoreError::Kind::NotFound, std::move(text)}));
  }
  return std::move(**r);
}

// Moves a record from Pending to Approved, and does nothing else: the action is not evaluated
// again until retry_held_action is called. The approver must pass validation first, so that the
// record names who approved it.
std::expected<void, ZelkError> ZelkGovernanceEngine::approve_held_action(std::uint64_t action_id,
                                                                         std::string_view approver) {
  if (auto ok = qorv::validate_identifier(approver); !ok)
    return std::unexpected(ZelkError::governance(fmt::format(
        "cannot approve held action {}: approver {} (anonymous approval is blocked)", action_id, ok.error())));
  std::shared_lock lock(mutex_);
  auto record = held_record(action_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!std::holds_alternative<ApprovalPending>(record->state))
    return std::unexpected(ZelkError::governance(fmt::format("cannot approve held action {}: state is {}, expected Pending",
                                                             action_id, approval_state_debug(record->state))));
  // The state is compared and replaced in one store call, because another thread may settle the
  // record after it was read above. If two approvers both read Pending, one replaces it and the
  // other gets the newer state back and reports it as an error.
  auto ok = held_->replace_state_if(action_id, record->state,
                                    ApprovalApproved{std::string(utf8::trim_white_space(approver)), clock_()});
  if (!ok) return std::unexpected(ZelkError(std::move(ok.error())));
  if (*ok)  // another settlement came first
    return std::unexpected(ZelkError::governance(fmt::format("cannot approve held action {}: state is {}, expected Pending",
                                                             action_id, approval_state_debug(**ok))));
  return {};
}

// The counterpart of approve_held_action, with the same compare-and-replace step. Only Pending
// records can be rejected, so a settled decision cannot be overturned through this call.
std::expected<void, ZelkError> ZelkGovernanceEngine::reject_held_action(std::uint64_t action_id,
                                                                        std::string_view rejector,
                                                                        std::string_view reason) {
  std::shared_lock lock(mutex_);
  auto record = held_record(action_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!std::holds_alternative<ApprovalPending>(record->state))
    return std::unexpected(ZelkError::governance(fmt::format("cannot reject held action {}: state is {}, expected Pending",
                                                             action_id, approval_state_debug(record->state))));
  auto ok = held_->replace_state_if(action_id, record->state,
                                    ApprovalRejected{std::string(rejector), clock_(), std::string(reason)});
  if (!ok) return std::unexpected(ZelkError(std::move(ok.error())));
  if (*ok)  // another settlement came first
    return std::unexpected(ZelkError::governance(fmt::format("cannot reject held action {}: state is {}, expected Pending",
                                                             action_id, approval_state_debug(**ok))));
  return {};
}

// Evaluates an approved action again with its recorded context and returns the new verdict.
// Approval is the condition for the retry and is not passed to the evaluation, so the present
// envelope decides; another Held verdict files a new record. The old record stays Approved.
std::expected<ZelkGovernanceVerdict, ZelkError> ZelkGovernanceEngine::retry_held_action(std::uint64_t action_id) {
  ZelkHeldAction record;
  {
    std::shared_lock lock(mutex_);
    auto r = held_record(action_id);
    if (!r) return std::unexpected(std::move(r.error()));
    // The record is moved out of the locked block because verify_action locks mutex_ itself.
    record = std::move(*r);
  }
  if (!std::holds_alternative<ApprovalApproved>(record.state))
    return std::unexpected(ZelkError::governance(fmt::format("cannot retry held action {}: state is {}, expected Approved",
                                                             action_id, approval_state_debug(record.state))));
  std::optional<std::string_view> source;
  // The view points into the local record, which outlives the call below.
  if (record.data_source) source = *record.data_source;
  // A held record does not store a risk profile, so the retry runs without one.
  return verify_action(record.role_address, record.action, record.context, nullptr, source);
}

std::expected<std::optional<ZelkHeldAction>, ZelkError> ZelkGovernanceEngine::get_held_action(
    std::uint64_t action_id) const {
  std::shared_lock lock(mutex_);
  auto r = held_->get(action_id);
  if (!r) return std::unexpected(ZelkError(std::move(r.error())));
  return std::move(*r);
}

std::expected<std::vector<ZelkHeldAction>, ZelkError> ZelkGovernanceEngine::list_held_actions(
    bool pending_only) const {
  std::shared_lock lock(mutex_);
  auto r = held_->list(pending_only);
  if (!r) return std::unexpected(ZelkError(std::move(r.error())));
  return std::move(*r);
}

// Needs the exclusive lock because record_held reads notifier_ under the shared one. An empty
// notifier turns notifications off.
void ZelkGovernanceEngine::set_held_action_notifier(HeldActionNotifier notifier) {
  std::unique_lock lock(mutex_);
  notifier_ = std::move(notifier);
}

// Builds a table of roles against actions: cells[i][j] is the verdict for roles[i] and actions[j].
// Rows and columns are collected under the lock, then each cell is evaluated through verify
// without it. A write during the export can therefore show in later cells and not in earlier ones.
RbacMatrix ZelkGovernanceEngine::export_rbac_matrix() const {
  RbacMatrix m;
  {
    std::shared_lock lock(mutex_);
    // The set removes duplicates and sorts the columns. If one role allows "read" and "write" and
    // another denies "write", the columns are "read" and "write".
    std::set<std::string, std::less<>> actions;
    for (const auto& [text, node] : org_->nodes) {
      if (node.node_type != governance::NodeType::Role) continue;
      m.roles.push_back(text);
      auto env = envelopes_->get_role(text);
      // A role without a readable operational dimension adds no columns, but it has already been
      // given its row.
      if (!env || !*env || !(*env)->envelope.dimensions.operational) continue;
      const auto& ops = *(*env)->envelope.dimensions.operational;
      actions.insert(ops.allowed_operations.begin(), ops.allowed_operations.end());
      actions.insert(ops.denied_operations.begin(), ops.denied_operations.end());
    }
    m.actions.assign(actions.begin(), actions.end());
    m.org_id = org_->org_id;
  }
  const VerdictContext empty;
  m.cells.reserve(m.roles.size());
  for (const auto& role : m.roles) {
    auto& row = m.cells.emplace_back();
    row.reserve(m.actions.size());
    for (const auto& action : m.actions) {
      // The context is empty, so a cell shows how the action fares without any transaction values.
      // Under audit mode a cell reads AutoApproved where the envelope refused, with the true zone
      // in its details.
      auto v = verify(role, action, empty, nullptr, std::nullopt, false);
      if (v)
        row.push_back(RbacCell{v->allowed(), v->zone, std::move(v->details)});
      else
        row.push_back(RbacCell{false, GradientZone::Blocked, {{"error", "failed to evaluate action"}}});
    }
  }
  m.exported_at = clock_();
  return m;
}

namespace {

// Keeps clearances in memory up to a capacity, dropping the oldest grant first. map_ holds the
// data and order_ the order of first grants; both must contain the same keys, so grant and revoke
// change them together under the exclusive lock.
class MemoryClearanceStore final : public ClearanceStore {
 public:
  explicit MemoryClearanceStore(std::size_t capacity) : capacity_(capacity) {}

  std::expected<void, StoreError> grant(RoleClearance clearance) override {
    std::unique_lock lock(mutex_);
    std::string key = clearance.role_id;
    // Updating a role in place neither evicts nor changes its position. With capacity 2 and grants
    // to a, b, a and then c, it is a that goes, because its first grant is still the oldest.
    if (auto it = map_.find(key); it != map_.end()) {
      it->second = std::move(clearance);
      return {};
    }
    // Makes room before inserting, so the size does not exceed a capacity of at least 1. With
    // capacity 0 the loop ends once order_ is empty, and the new clearance is still stored.
    while (map_.size() >= capacity_ && !order_.empty()) {
      const std::string evicted = std::move(order_.front());
      order_.pop_front();
      if (map_.erase(evicted))
        core::log_event(core::LogLevel::Warn, "zelk.store", "clearance evicted at capacity", {{"role_id", evicted}});
    }
    // order_ takes its copy first, because the next line moves the key away.
    order_.push_back(key);
    map_.emplace(std::move(key), std::move(clearance));
    return {};
  }

  std::expected<void, StoreError> revoke(std::string_view role_id) override {
    std::unique_lock lock(mutex_);
    if (auto it = map_.find(role_id); it != map_.end()) {
      map_.erase(it);
      // Leaving the key in order_ would give a role that is revoked and granted again two entries,
      // and the older one would evict it too early. The search is linear in the number of
      // clearances.
      std::erase(order_, role_id);
    }
    return {};
  }

  std::expected<std::optional<RoleClearance>, StoreError> get(std::string_view role_id) const override {
    std::shared_lock lock(mutex_);
    auto it = map_.find(role_id);
    if (it == map_.end()) return std::optional<RoleClearance>();
    return std::optional<RoleClearance>(it->second);
  }

 private:
  const std::size_t capacity_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, RoleClearance, core::SeededStringHash, std::equal_to<>> map_;
  std::deque<std::string> order_;
};

}  // namespace

std::unique_ptr<ClearanceStore> make_memory_clearance_store(std::size_t capacity) {
  return std::make_unique<MemoryClearanceStore>(capacity);
}

// Takes an exact role id and refuses one the organisation does not know, so clearances are not
// stored for roles that do not exist.
std::expected<void, ZelkError> ZelkGovernanceEngine::grant_clearance(RoleClearance clearance) {
  std::shared_lock lock(mutex_);
  if (!org_->node_by_role_id(clearance.role_id)) return std::unexpected(role_not_found(clearance.role_id));
  if (auto ok = clearances_->grant(std::move(clearance)); !ok) return std::unexpected(ZelkError(std::move(ok.error())));
  return {};
}

// Resolves the identifier to a role id first, then grants through grant_clearance. The two calls
// lock one after the other, not nested. Fields not set here, such as the compartments, keep their
// defaults, and an existing clearance is replaced as a whole rather than raised.
std::expected<void, ZelkError> ZelkGovernanceEngine::grant_clearance_by_identifier(std::string_view identifier,
                                                                                   ClassificationLevel level) {
  auto role_id = resolve_role_id(identifier);
  if (!role_id) return std::unexpected(role_not_found(std::string(identifier)));
  RoleClearance c;
  c.role_id = std::move(*role_id);
  c.max_clearance = level;
  c.vetting_status = VettingStatus::Active;
  c.nda_signed = true;
  return grant_clearance(std::move(c));
}

// Accepts the same identifiers as grant_clearance_by_identifier. An unknown role is an error,
// while a known role without a clearance goes through to the store, where the in-memory one treats
// it as done.
std::expected<void, ZelkError> ZelkGovernanceEngine::revoke_clearance(std::string_view identifier) {
  auto role_id = resolve_role_id(identifier);
  if (!role_id) return std::unexpected(role_not_found(std::string(identifier)));
  std::shared_lock lock(mutex_);
  if (auto ok = clearances_->revoke(*role_id); !ok) return std::unexpected(ZelkError(std::move(ok.error())));
  return {};
}

std::expected<std::optional<RoleClearance>, ZelkError> ZelkGovernanceEngine::get_clearance(
    std::string_view role_id) const {
  std::shared_lock lock(mutex_);
  auto r = clearances_->get(role_id);
  if (!r) return std::unexpected(ZelkError(std::move(r.error())));
  return std::move(*r);
}

// Hashes the canonical form of the input and appends it to the audit chain. The previous hash
// comes from the caller; the link to the preceding anchor is compared in verify_audit_chain, not
// here. If the canonical form cannot be built, nothing is appended.
std::expected<audit_anchor::CanonicalAnchorEntry, audit_anchor::ConformanceVectorError>
ZelkGovernanceEngine::record_audit_anchor(const audit_anchor::ConformanceVectorInput& input) {
  auto preimage = audit_anchor::canonical_anchor_preimage("engine.record_audit_anchor", input);
  if (!preimage) return std::unexpected(std::move(preimage.error()));
  audit_anchor::CanonicalAnchorEntry entry;
  static_cast<audit_anchor::ConformanceVectorInput&>(entry) = input;
  entry.hash = audit_anchor::sha256_hex(*preimage);
  // Building and hashing happen before this point, so the exclusive lock covers just the append.
  std::unique_lock lock(mutex_);
  anchors_.push_back(entry);
  return entry;
}

std::vector<audit_anchor::CanonicalAnchorEntry> ZelkGovernanceEngine::iter_audit_anchors() const {
  std::shared_lock lock(mutex_);
  return anchors_;
}

ZelkEnvelopeSnapshot build_envelope_snapshot(std::string envelope_id, core::Timestamp taken_at,
                                             std::vector<audit_anchor::CanonicalAnchorEntry> anchors) {
  return ZelkEnvelopeSnapshot{std::move(envelope_id), taken_at, std::move(anchors)};
}

// Gathers the anchors of one envelope in recording order. The selection need not form a chain by
// itself: if anchors 0 and 2 belong to this envelope and 1 to another, the previous_hash of 2
// names anchor 1, which is absent from the snapshot.
ZelkEnvelopeSnapshot ZelkGovernanceEngine::envelope_snapshot(std::string_view envelope_id) const {
  std::shared_lock lock(mutex_);
  const core::Timestamp now = clock_();
  std::vector<audit_anchor::CanonicalAnchorEntry> matching;
  for (const auto& a : anchors_)
    if (a.envelope_id == envelope_id) matching.push_back(a);
  return build_envelope_snapshot(std::string(envelope_id), now, std::move(matching));
}

// Supplies the value that the next anchor must carry as previous_hash; nullopt means the next one
// is the first and must carry the genesis value. Reading the hash and recording the anchor are two
// locked steps, so callers that record concurrently have to serialise the pair themselves.
std::optional<std::string> ZelkGovernanceEngine::last_audit_anchor_hash() const {
  std::shared_lock lock(mutex_);
  if (anchors_.empty()) return std::nullopt;
  return anchors_.back().hash;
}

std::size_t ZelkGovernanceEngine::audit_anchor_count() const {
  std::shared_lock lock(mutex_);
  return anchors_.size();
}

// Rebuilds the hash of each anchor from its fields and compares its link with the anchor before
// it, stopping at the first mismatch. The shared lock is held throughout, so no anchor is appended
// during the walk. An empty chain returns with the default status and just the time set.
ZelkChainVerificationResult ZelkGovernanceEngine::verify_audit_chain() const {
  std::shared_lock lock(mutex_);
  ZelkChainVerificationResult r;
  r.verified_at = clock_();
  if (anchors_.empty()) return r;
  auto fail = [&r](std::size_t i, std::string reason) {
    r.status = ZelkChainVerificationResult::Status::Failed;
    // The index serves both fields: a break at anchor 2 means that 0 and 1 passed, so
    // broken_at_seq is 2 and verified_count is 2 as well.
    r.broken_at_seq = r.verified_count = i;
    r.first_break_reason = std::move(reason);
    return r;
  };
  for (std::size_t i = 0; i < anchors_.size(); ++i) {
    const auto& e = anchors_[i];
    auto preimage = audit_anchor::canonical_anchor_preimage(e.anchor_id, e);
    if (!preimage) return fail(i, fmt::format("Anchor {}: canonical-form build failed: {}", i, preimage.error().to_string()));
    // The content is checked before the link, so an anchor whose own fields were altered is
    // reported as a hash mismatch at its own position and not as a broken link at the next.
    if (audit_anchor::sha256_hex(*preimage) != e.hash) return fail(i, fmt::format("Anchor {}: hash mismatch", i));
    // The first anchor has no predecessor and is compared with the fixed genesis value.
    const std::string_view expected = i == 0 ? audit_anchor::kGenesisPreviousHash : std::string_view(anchors_[i - 1].hash);
    if (e.previous_hash != expected) return fail(i, fmt::format("Anchor {}: previous_hash mismatch", i));
  }
  r.status = ZelkChainVerificationResult::Status::Verified;
  r.verified_count = anchors_.size();
  return r;
}

// Posture limits clearance: the cap is one below the posture's number. A posture numbered 3 caps
// at the level with value 2, so a clearance of value 4 drops to 2 while one of value 1 stays 1.
// Posture can lower a clearance but not raise it.
ClassificationLevel effective_clearance_level(ClassificationLevel clearance, TrustPostureLevel posture) noexcept {
  const auto cap = static_cast<ClassificationLevel>(numeric_level(posture) - 1);
  return std::min(clearance, cap);
}

// Gathers what a role may do into one object for callers. Just a malformed address is an error; an
// unknown role, an unreadable clearance or a failed envelope leaves the matching fields at their
// defaults. The organisation part and the envelope are read under separate locks, because
// compute_envelope locks for itself.
std::expected<ZelkGovernanceContext, ZelkError> ZelkGovernanceEngine::get_context(std::string_view address_text,
                                                                                  TrustPostureLevel posture) const {
  auto address = governance::Address::parse(address_text);
  if (!address) return std::unexpected(ZelkError(std::move(address.error())));
  ZelkGovernanceContext ctx;
  ctx.role_address = std::string(address_text);
  ctx.posture = posture;
  {
    std::shared_lock lock(mutex_);
    ctx.org_id = org_->org_id;
    if (const OrgNode* node = org_->node(address_text)) {
      // An unreadable clearance counts as none.
      if (auto c = clearances_->get(node->node_id); c && *c) {
        ctx.effective_clearance = effective_clearance_level((*c)->max_clearance, posture);
        ctx.compartments = (*c)->compartments;
      }
    }
  }
  auto snap = compute_envelope(address_text);
  if (snap) {
    // The operations are copied before the envelope is moved on the line after, since ops refers
    // into that envelope.
    if (const auto& ops = snap->envelope.dimensions.operational)
      ctx.allowed_actions.insert(ops->allowed_operations.begin(), ops->allowed_operations.end());
    ctx.envelope = std::move(snap->envelope);
  } else {
    core::log_event(core::LogLevel::Warn, "rudivir_governance::engine",
                    "could not compute the effective envelope; this context reports NO allowed actions, so every "
                    "is_action_allowed check will deny. A WideningViolation here means two envelopes in the chain are "
                    "disjoint rather than that anyone attempted to widen — the message names both lists",
                    {{"role_address", address_text}, {"error", snap.error().message()}});
  }
  ctx.created_at = clock_();
  return ctx;
}

// Builds a snapshot for a role without reading the stores or the cache. The envelope gets a fresh
// id on each call, and the chain holds just the role itself, with no ancestors.
std::expected<EffectiveEnvelopeSnapshot, ZelkError> ZelkGovernanceEngine::unconstrained_snapshot(
    const governance::Address& role) const {
  auto id = core::Uuid::new_v4();
  // Without entropy there is no fresh identifier: report it instead of stopping.
  if (!id)
    return std::unexpected(ZelkError::governance(fmt::format("could not retrieve random bytes for uuid: {}", id.error())));
  EffectiveEnvelopeSnapshot snap;
  const auto now = clock_();
  auto& e = snap.envelope;
  e.envelope_id = *id;
  e.version = "unconstrained";
  e.issuer = "zelk-governance";
  e.subject = qorv::Subject{qorv::SubjectType::Agent, role.to_string(), std::nullopt};
  e.issued_at = now;
  e.context = "unconstrained snapshot";
  snap.chain.push_back(role);
  snap.computed_at = now;
  return snap;
}

// Finds the breaker settings that apply to a subject and returns one of three things: a
// configuration, NoBreaker or a text saying why none could be determined. The text is kept apart
// from NoBreaker so that a failed read is not mistaken for a role without a breaker. The caller
// holds mutex_, so the envelope is folded here and not through role_envelope, which would lock
// again.
BreakerResolution ZelkGovernanceEngine::resolve_circuit_breaker_config(const governance::Address& subject) const {
  auto chain = chain_envelopes_locked(subject);
  if (!chain) return fmt::format("ancestor envelope fetch failed: {}", chain.error().message());
  if (chain->empty()) return NoBreaker{};
  auto snap = compute_effective_envelope(*chain, nullptr, clock_());
  if (!snap) return fmt::format("effective-envelope computation failed: {}", snap.error().message());
  const auto& temporal = snap->envelope.dimensions.temporal;
  if (!temporal) return NoBreaker{};
  int reason = 0;
  switch (qorv::classify_circuit_breaker(*temporal, &reason)) {
    case qorv::CircuitBreakerState::Absent: return NoBreaker{};
    case qorv::CircuitBreakerState::Invalid:
      return fmt::format("circuit breaker config error: {}", qorv::circuit_breaker_reason_text(reason));
    case qorv::CircuitBreakerState::Valid: break;
  }
  // The three optionals are dereferenced without a test, which is sound only because the Valid
  // classification was reached.
  return BreakerConfig{*temporal->circuit_failure_threshold, *temporal->circuit_window_seconds,
                       *temporal->circuit_cooldown_seconds};
}

// Asks whether an operation may proceed; a returned text is the refusal. The breaker is keyed by
// the address in its normal spelling, so different spellings of one subject share it. Each check
// resolves the configuration anew, which lets an envelope change take effect at once.
std::optional<std::string> ZelkGovernanceEngine::circuit_breaker_check(std::string_view subject,
                                                                       std::string_view operation) {
  auto address = governance::Address::parse(subject);
  if (!address)
    return fmt::format("subject address '{}' is unparseable ({}) — failing closed", subject, address.error().message());
  std::shared_lock lock(mutex_);
  const auto config = resolve_circuit_breaker_config(*address);
  return breakers_.admit(address->to_string(), operation, config, clock_());
}

// Reports the outcome of an operation to the same breaker that circuit_breaker_check consulted, so
// it should follow each admitted operation with the same subject and operation. An unparseable
// subject is dropped silently, as the check has already refused it.
void ZelkGovernanceEngine::circuit_breaker_record(std::string_view subject, std::string_view operation, bool failed) {
  auto address = governance::Address::parse(subject);
  if (!address) return;
  std::shared_lock lock(mutex_);
  const auto config = resolve_circuit_breaker_config(*address);
  breakers_.record(address->to_string(), operation, config, failed, clock_());
}

// Does not take mutex_: neither the organisation nor the envelope stores are read, and breakers_
// is changed under a merely shared lock elsewhere, so mutex_ is not what guards it.
std::optional<BreakerState> ZelkGovernanceEngine::circuit_breaker_state(std::string_view subject,
                                                                        std::string_view operation) const {
  auto address = governance::Address::parse(subject);
  if (!address) return std::nullopt;
  return breakers_.state(address->to_string(), operation);
}

// Renders the five dimensions on one line, always in the same order. A missing dimension is
// printed as blocked, not as unlimited. Amounts are stored in cents and divided for display alone:
// 12345 is shown as $123.45.
std::string summarize_envelope(const qorv::ConstraintEnvelope& envelope) {
  const auto& d = envelope.dimensions;
  std::string out;
  if (d.financial)
    out += fmt::format("financial: max_tx=${:.2f}, spending={}",
                       static_cast<double>(d.financial->max_transaction_cents) / 100.0,
                       d.financial->spending_allowed ? "yes" : "no");
  else
    out += "financial: BLOCKED (null)";
  if (d.operational)
    out += fmt::format("; operational: {} allowed, {} denied", d.operational->allowed_operations.size(),
                       d.operational->denied_operations.size());
  else
    out += "; operational: BLOCKED (null)";
  if (d.temporal)
    out += fmt::format("; temporal: {} blackout(s)", d.temporal->blackout_periods.size());
  else
    out += "; temporal: BLOCKED (null)";
  out += d.data_access ? "; data_access: configured" : "; data_access: BLOCKED (null)";
  out += d.communication ? "; communication: configured" : "; communication: BLOCKED (null)";
  return out;
}

namespace {

// Accepts null so that callers can label an address that has no node. The switch has no default,
// which lets the compiler warn when a node type is added; the final return covers values outside
// the enumeration.
std::string_view node_label(const OrgNode* node) {
  if (!node) return "[?]";
  switch (node->node_type) {
    case governance::NodeType::Department: return "[D]";
    case governance::NodeType::Team: return "[T]";
    case governance::NodeType::Role: return "[R]";
  }
  return "[?]";
}

// 2025-01-31 09:30:00.500 UTC
std::string utc_text(core::Timestamp t) {
  std::string text = core::format_rfc3339(t);
  // Each replacement is conditional, so a text without the 'T' or the closing 'Z' passes through
  // unharmed and merely gains the suffix.
  if (auto pos = text.find('T'); pos != std::string::npos) text[pos] = ' ';
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  text += " UTC";
  return text;
}

}  // namespace

// Describes an address by the names along its path, nearest ancestor first. With a department A
// above a team B above a role C the result is "[R] C ([T] B > [D] A)" followed by the address in
// parentheses. Ancestors without a node are skipped, and a top-level node has no path part.
std::string describe_address_text(const governance::Address& address, const CompiledOrg& org) {
  const std::string text = address.to_string();
  const OrgNode* self = org.node(text);
  if (!self) return fmt::format("{} (not found in org)", text);
  std::vector<std::string> parts;
  for (const auto& prefix : address.ancestors())
    if (const OrgNode* n = org.node(prefix.to_string())) parts.push_back(fmt::format("{} {}", node_label(n), n->name));
  const std::string subject = fmt::format("{} {}", node_label(self), self->name);
  if (parts.empty()) return fmt::format("{} ({})", subject, text);
  std::string chain;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!chain.empty()) chain += " > ";
    chain += *it;
  }
  return fmt::format("{} ({}) ({})", subject, chain, text);
}

std::expected<std::string, ZelkError> ZelkGovernanceEngine::describe_address(std::string_view address_text) const {
  auto address = governance::Address::parse(address_text);
  if (!address) return std::unexpected(ZelkError(std::move(address.error())));
  std::shared_lock lock(mutex_);
  return describe_address_text(*address, *org_);
}

// Writes a readable account of how a role's effective envelope comes about: first each level of
// the chain, then the folded result. It reads the store directly and bypasses the cache, so it
// shows what is stored at the moment. An unknown role is an error, but later failures are written
// into the text.
std::expected<std::string, ZelkError> ZelkGovernanceEngine::explain_envelope(std::string_view role_address) const {
  auto address = governance::Address::parse(role_address);
  if (!address) return std::unexpected(ZelkError(std::move(address.error())));
  std::shared_lock lock(mutex_);
  if (!org_->node(address->to_string())) return std::unexpected(role_not_found(std::string(role_address)));
  auto chain = address->ancestors();
  chain.push_back(*address);
  std::string out = fmt::format("=== Envelope Explanation for {} ===\n\nAncestor Chain (root to target):\n\n", role_address);
  std::vector<RoleEnvelope> found;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const std::string text = chain[i].to_string();
    const OrgNode* node = org_->node(text);
    // Two spaces per level, so the third entry of the chain is indented by four.
    const std::string indent(2 * i, ' ');
    const std::string head = fmt::format("{}{} {} {}", indent, node_label(node), node ? node->name : "(unknown)", text);
    // Levels are read one at a time, unlike in chain_envelopes_locked, so one unreadable level
    // yields an error line and the others are still shown. Such a level is not added to found, and
    // the result at the end is folded from the readable ones.
    auto env = envelopes_->get_role(text);
    if (!env) {
      out += fmt::format("{} (error: {})\n", head, env.error().message());
    } else if (!*env) {
      out += fmt::format("{} (no envelope)\n", head);
    } else {
      out += fmt::format("{} (version {})\n{}  Constraints: {}\n", head, (*env)->version, indent,
                         summarize_envelope((*env)->envelope));
      // The move comes after the line has been formatted from the envelope, and found stays in
      // root-first order, as the fold requires.
      found.push_back(std::move(**env));
    }
  }
  out += '\n';
  if (found.empty()) {
    out += "Effective Envelope: NONE (no envelopes in chain)";
    return out;
  }
  auto snap = compute_effective_envelope(found, nullptr, clock_());
  if (!snap) {
    out += fmt::format("Effective Envelope: ERROR ({})", snap.error().message());
    return out;
  }
  out += fmt::format("Effective Envelope:\n  Constraints: {}\n  Version Hash: {}\n  Computed At: {}",
                     summarize_envelope(snap->envelope),
                     crypto::hex_encode(crypto::ByteView(snap->version_hash)), utc_text(snap->computed_at));
  return out;
}

// Checks an operation against the rate limits of the subject's effective envelope. An address,
// read or fold that fails gives EnforcementFailed with a reason, which callers can tell from the
// plain result returned when no limits apply.
RateWindowResult ZelkGovernanceEngine::rate_limit_check(std::string_view subject, std::string_view operation) {
  using Kind = RateWindowResult::Kind;
  auto address = governance::Address::parse(subject);
  if (!address)
    return {Kind::EnforcementFailed,
            fmt::format("subject address '{}' is unparseable ({})", subject, address.error().message())};
  std::shared_lock lock(mutex_);
  auto chain = chain_envelopes_locked(*address);
  if (!chain)
    return {Kind::EnforcementFailed,
            fmt::format("envelope resolution failed (ancestor envelope fetch failed: {})", chain.error().message())};
  if (chain->empty()) return {};
  auto snap = compute_effective_envelope(*chain, nullptr, clock_());
  if (!snap)
    return {Kind::EnforcementFailed, fmt::format("envelope resolution failed (effective-envelope computation failed: {})",
                                                 snap.error().message())};
  const auto& temporal = snap->envelope.dimensions.temporal;
  // Returns before the limiter map is touched, so subjects without limits take no entry. A limiter
  // made earlier stays in the map and is used again if the same limits come back.
  if (!temporal || temporal->rate_limits.empty()) return {};
  const std::string key = address->to_string();
  // rate_windows_ is changed here while mutex_ is held only in shared mode, so it needs this
  // second lock. It is taken after mutex_; code that needs both must keep that order to avoid a
  // deadlock. It also covers the check itself, because the limiter belongs to the map.
  std::lock_guard rate_lock(rate_mutex_);
  auto& limiter = rate_windows_[key];
  // A limiter is built on first use and rebuilt when the envelope's limits differ from the ones it
  // was made with. The replacement starts with no history, so operations counted under the old
  // limits no longer weigh on the new ones.
  if (!limiter || limiter->limits() != temporal->rate_limits)
    limiter = std::make_unique<RateLimiter>(temporal->rate_limits, clock_);
  return limiter->check(operation);
}

}  // namespace rudivir::zelk
