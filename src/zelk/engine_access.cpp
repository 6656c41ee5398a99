// The engine's bridge lifecycle, bridge-access verification, share policies and
// knowledge access checks.
#include <fmt/format.h>

#include "zelk/engine.h"

namespace rudivir::zelk {

using governance::Address;

namespace {

// Wraps the text in an AccessError of kind RoleNotFound. The text is used as given, so some
// callers pass a bare address and others a whole sentence.
ZelkError role_not_found(std::string text) { return ZelkError(AccessError{AccessError::Kind::RoleNotFound, std::move(text)}); }

// Shared builder for each verdict of verify_bridge_access. The source address ends up in
// role_address; the target shows only where a caller puts it into the reason text.
ZelkGovernanceVerdict bridge_verdict(GradientZone zone, std::string reason, std::string_view action,
                                     std::string_view source,
                                     std::initializer_list<std::pair<const std::string, std::string>> details) {
  ZelkGovernanceVerdict v;
  v.zone = zone;
  v.reason = std::move(reason);
  v.action = std::string(action);
  v.role_address = std::string(source);
  // Entries of an initializer_list are const, so keys and values are copied, not moved.
  for (const auto& [k, val] : details) v.details.emplace(k, val);
  return v;
}

}  // namespace

// Takes no lock itself. Both check_access and explain_access reach it through a lookup callback
// while they already hold mutex_ shared, and locking a standard shared mutex twice on one thread
// is undefined behaviour. Don't add a lock here.
std::optional<RoleClearance> ZelkGovernanceEngine::clearance_locked(std::string_view role_id) const {
  auto c = clearances_->get(role_id);
  if (!c) return std::nullopt;  // an unreadable clearance grants nothing
  return std::move(*c);
}

// ---- bridges ------------------------------------------------------------------------

std::expected<void, ZelkError> ZelkGovernanceEngine::create_bridge(ZelkBridge bridge) {
  // This path stores a bridge directly, so anything but Approved is turned away before the lock is
  // taken. The bridge is saved as passed: unlike request_bridge, no LCA is computed and no
  // approval field is rewritten.
  if (bridge.approval_status.kind != BridgeApprovalStatus::Kind::Approved)
    return std::unexpected(ZelkError::governance(fmt::format(
        "create_bridge only accepts bridges with Approved status (got: {}). Use request_bridge() to create a bridge "
        "that requires approval.",
        display_text(bridge.approval_status))));
  // Held across the node lookups and the save, so a writer that takes mutex_ exclusively cannot
  // change the org between the check and the store call.
  std::shared_lock lock(mutex_);
  // Role A is looked up first, so when both roles are missing the error names only A.
  for (const Address* a : {&bridge.role_a_address, &bridge.role_b_address}) {
    std::string text = a->to_string();
    if (!org_->node(text)) return std::unexpected(role_not_found(std::move(text)));
  }
  if (auto ok = policies_->save_bridge(std::move(bridge)); !ok) return std::unexpected(ZelkError(std::move(ok.error())));
  return {};
}

// Stores a bridge that still has to be settled by approve_bridge or reject_bridge, and returns its
// id. The LCA worked out here is what decide_bridge later measures the acting role against.
std::expected<std::string, ZelkError> ZelkGovernanceEngine::request_bridge(ZelkBridge bridge) {
  const std::string a = bridge.role_a_address.to_string();
  const std::string b = bridge.role_b_address.to_string();
  {
    // The lock ends with this block because compute_bridge_lca locks mutex_ itself; keeping it
    // would lock the mutex twice on one thread.
    std::shared_lock lock(mutex_);
    if (!org_->node(a)) return std::unexpected(role_not_found(a));
    if (!org_->node(b)) return std::unexpected(role_not_found(b));
  }
  auto lca = compute_bridge_lca(a, b);
  if (!lca) return std::unexpected(std::move(lca.error()));
  // Status, LCA and approval fields are overwritten whatever the caller supplied, so a request
  // cannot arrive already approved or with an LCA of its own choosing.
  bridge.approval_status = BridgeApprovalStatus::pending();
  bridge.lca_address = std::move(*lca);
  bridge.approved_by.reset();
  bridge.approved_at.reset();
  // Copied now because the bridge is moved into the store before the id is returned.
  std::string id = bridge.id;
  std::shared_lock lock(mutex_);
  if (auto ok = policies_->save_bridge(std::move(bridge)); !ok) return std::unexpected(ZelkError(std::move(ok.error())));
  return id;
}

// Parses both addresses, requires both roles to exist and returns their lowest common ancestor. It
// locks mutex_ itself, so callers must not hold it; request_bridge and verify_bridge_access both
// call it unlocked.
std::expected<Address, ZelkError> ZelkGovernanceEngine::compute_bridge_lca(std::string_view role_a,
                                                                           std::string_view role_b) const {
  auto a = Address::parse(role_a);
  if (!a) return std::unexpected(ZelkError(std::move(a.error())));
  auto b = Address::parse(role_b);
  if (!b) return std::unexpected(ZelkError(std::move(b.error())));
  {
    std::shared_lock lock(mutex_);
    // The lookup uses the parsed address written back to text, while the error quotes the address
    // as the caller wrote it.
    if (!org_->node(a->to_string()))
      return std::unexpected(role_not_found(fmt::format("role not found at address '{}'", role_a)));
    if (!org_->node(b->to_string()))
      return std::unexpected(role_not_found(fmt::format("role not found at address '{}'", role_b)));
  }
  // Works on the two parsed local addresses alone, so the lock is already released. An empty
  // result becomes a governance error, not a role error.
  auto common = governance::lca(*a, *b);
  if (!common)
    return std::unexpected(ZelkError::governance(fmt::format(
        "no common ancestor between '{}' and '{}' — cross-department bridges require root admin authorization", role_a,
        role_b)));
  return std::move(*common);
}

// Passing nullopt as the rejection is what makes decide_bridge take the approval branch.
std::expected<void, ZelkError> ZelkGovernanceEngine::approve_bridge(std::string_view bridge_id,
                                                                    std::string_view approver_address) {
  return decide_bridge(bridge_id, approver_address, std::nullopt);
}

// The reason always arrives as an engaged optional, so even an empty reason counts as a rejection
// and not as an approval.
std::expected<void, ZelkError> ZelkGovernanceEngine::reject_bridge(std::string_view bridge_id,
                                                                   std::string_view rejector_address,
                                                                   std::string_view reason) {
  return decide_bridge(bridge_id, rejector_address, reason);
}

// Settles a pending bridge either way. Whether rejection holds a value picks both the wording of
// the errors and the fields written; the checks on status, vacancy and authority are the same for
// approval and rejection.
std::expected<void, ZelkError> ZelkGovernanceEngine::decide_bridge(std::string_view bridge_id,
                                                                   std::string_view acting_address,
                                                                   std::optional<std::string_view> rejection) {
  const std::string_view actor = rejection ? "rejector" : "approver";
  const std::string_view verb = rejection ? "reject" : "approve";
  auto acting = Address::parse(acting_address);
  if (!acting) return std::unexpected(ZelkError(std::move(acting.error())));
  std::shared_lock lock(mutex_);
  // Reading and replacing are two store calls: the replacement goes through only while the
  // bridge is still the one judged here, so of two settlements racing one wins and the
  // other sees what the winner stored. A bridge re-requested meanwhile is judged afresh.
  for (;;) {
    auto stored = policies_->get_bridge(bridge_id);
    // Two layers are unpacked here: the outer one fails when the store does, the inner one is
    // empty when no bridge has this id.
    if (!stored) return std::unexpected(ZelkError(std::move(stored.error())));
    if (!*stored) return std::unexpected(ZelkError::governance(fmt::format("bridge '{}' not found", bridge_id)));
    const ZelkBridge read = std::move(**stored);
    // Only a pending bridge can be settled. This is also where the loser of a race ends: on its
    // next round it reads the winner's status and gets this error.
    if (read.approval_status.kind != BridgeApprovalStatus::Kind::Pending)
      return std::unexpected(ZelkError::governance(fmt::format("bridge '{}' is not pending approval (status: {})",
                                                               bridge_id, display_text(read.approval_status))));
    // Looked up by the text as passed: a differently written address is not the role.
    const OrgNode* node = org_->node(acting_address);
    if (!node) return std::unexpected(role_not_found(fmt::format("{} not found at address '{}'", actor, acting_address)));
    // A vacant or suspended role may still decide, provided an acting designation exists for its
    // address and has not run out. Note that check_access is stricter and denies a suspended role
    // outright.
    if (node->is_vacant || node->is_suspended) {
      auto designation = vacancies_->get(acting_address);
      if (!designation || !*designation)
        return std::unexpected(ZelkError::governance(
            fmt::format("{} at address '{}' is vacant with no acting designation — cannot {} bridge '{}'", actor,
                        acting_address, verb, bridge_id)));
      if (!designation_is_current((*designation)->expires_at, clock_()))
        return std::unexpected(ZelkError::governance(
            fmt::format("{} at address '{}' is vacant and designation has expired — cannot {} bridge '{}'", actor,
                        acting_address, verb, bridge_id)));
    }
    // request_bridge always fills this in; a bridge saved through create_bridge has only what its
    // caller set.
    if (!read.lca_address)
      return std::unexpected(
          ZelkError::governance(fmt::format("bridge '{}' has no LCA address — cannot validate {}", bridge_id, actor)));
    const auto& mine = acting->segments();
    const auto& lca = read.lca_address->segments();
    // The acting address must be a prefix of the LCA or equal to it. With an LCA of segments a, b,
    // c, the actors a, b and a, b, c pass; a, x fails the comparison and a, b, c, d fails on size.
    // The size test must come first, since this form of std::equal would otherwise read past the
    // end of the LCA's segments.
    if (mine.size() > lca.size() || !std::equal(mine.begin(), mine.end(), lca.begin()))
      return std::unexpected(ZelkError::governance(
          fmt::format("{} '{}' is not at or above the LCA '{}' — insufficient authority to {} bridge '{}'", actor,
                      acting_address, read.lca_address->to_string(), verb, bridge_id)));
    // Changes go into a copy because the untouched read is what update_bridge_if compares the
    // stored bridge with.
    ZelkBridge bridge = read;
    if (rejection) {
      bridge.approval_status = BridgeApprovalStatus::rejected(std::string(*rejection));
    } else {
      bridge.approval_status = BridgeApprovalStatus::approved();
      // Records the address that was passed in, even when an acting designation is what allowed
      // the decision.
      bridge.approved_by = std::string(acting_address);
      bridge.approved_at = clock_();
    }
    auto replaced = policies_->update_bridge_if(bridge_id, read, std::move(bridge));
    if (!replaced) return std::unexpected(ZelkError(std::move(replaced.error())));
    // An empty or false result means the replacement was stored. Otherwise the bridge had changed
    // since it was read, and the loop starts again with a fresh read and all checks repeated.
    if (!*replaced) return {};
  }
}

std::expected<std::vector<ZelkBridge>, ZelkError> ZelkGovernanceEngine::list_bridges() const {
  std::shared_lock lock(mutex_);
  auto all = policies_->list_bridges();
  if (!all) return std::unexpected(ZelkError(std::move(all.error())));
  return std::move(*all);
}

std::expected<void, ZelkError> ZelkGovernanceEngine::remove_bridge(std::string_view bridge_id) {
  std::shared_lock lock(mutex_);
  if (auto ok = policies_->remove_bridge(bridge_id); !ok) return std::unexpected(ZelkError(std::move(ok.error())));
  return {};
}

// Lists active bridges whose review date has passed. Approval status is not looked at, and a
// bridge without a review date is never overdue.
std::expected<std::vector<ZelkBridge>, ZelkError> ZelkGovernanceEngine::overdue_bridges() const {
  std::shared_lock lock(mutex_);
  auto all = policies_->list_bridges();
  if (!all) return std::unexpected(ZelkError(std::move(all.error())));
  // Read once so that the whole list is judged against the same instant.
  const core::Timestamp now = clock_();
  std::vector<ZelkBridge> out;
  for (auto& b : *all)
    if (b.active && b.next_review_at && *b.next_review_at < now) out.push_back(std::move(b));
  return out;
}

// Decides from the allow_bridge flag on the LCA's role envelope; stored bridges are not consulted.
// Only an address that fails to parse gives a ZelkError. Every later failure comes back as a
// Blocked verdict, so callers must check the zone and not just whether a value was returned.
std::expected<ZelkGovernanceVerdict, ZelkError> ZelkGovernanceEngine::verify_bridge_access(
    std::string_view source_address, std::string_view target_address, std::string_view action) const {
  auto source = Address::parse(source_address);
  if (!source) return std::unexpected(ZelkError(std::move(source.error())));
  auto target = Address::parse(target_address);
  if (!target) return std::unexpected(ZelkError(std::move(target.error())));
  // Only the first segments are compared, and a match settles the verdict before the org or the
  // envelope store is read.
  if (source->segments().front() == target->segments().front())
    return bridge_verdict(GradientZone::AutoApproved,
                          fmt::format("action '{}' — same department, no bridge check required", action), action,
                          source_address, {{"bridge_check", "skipped_same_department"}});
  // Must run before the lock below, since it locks mutex_ itself. Any error it returns, a missing
  // role as well as a missing ancestor, leads to the same Blocked verdict.
  auto lca = compute_bridge_lca(source_address, target_address);
  if (!lca)
    return bridge_verdict(GradientZone::Blocked,
                          fmt::format("action '{}' blocked — no common ancestor between '{}' and '{}', "
                                      "cross-department bridge requires root admin",
                                      action, source_address, target_address),
                          action, source_address, {{"failure", "no_common_ancestor"}, {"bridge_check", "blocked"}});
  const std::string lca_text = lca->to_string();
  std::shared_lock lock(mutex_);
  auto envelope = envelopes_->get_role(lca_text);
  // A store failure and an absent envelope both block, but carry different failure values so that
  // they can be told apart in the details.
  if (!envelope)
    return bridge_verdict(GradientZone::Blocked,
                          fmt::format("action '{}' blocked — failed to fetch LCA envelope at '{}'", action, lca_text),
                          action, source_address, {{"failure", "lca_store_error"}, {"bridge_check", "blocked"}});
  if (!*envelope)
    return bridge_verdict(GradientZone::Blocked,
                          fmt::format("action '{}' blocked — LCA at '{}' has no role envelope (fail-closed: bridge "
                                      "access requires explicit allow_bridge)",
                                      action, lca_text),
                          action, source_address,
                          {{"failure", "lca_no_envelope"}, {"lca_address", lca_text}, {"bridge_check", "blocked"}});
  if ((*envelope)->allow_bridge)
    return bridge_verdict(GradientZone::AutoApproved,
                          fmt::format("action '{}' — bridge access approved by LCA at '{}'", action, lca_text), action,
                          source_address,
                          {{"lca_address", lca_text}, {"bridge_check", "approved"}, {"allow_bridge", "true"}});
  return bridge_verdict(GradientZone::Blocked,
                        fmt::format("action '{}' blocked — LCA at '{}' does not allow bridge access (allow_bridge = "
                                    "false)",
                                    action, lca_text),
                        action, source_address,
                        {{"failure", "bridge_not_allowed"},
                         {"lca_address", lca_text},
                         {"bridge_check", "blocked"},
                         {"allow_bridge", "false"}});
}

// ---- knowledge ----------------------------------------------------------------------

std::expected<void, ZelkError> ZelkGovernanceEngine::create_ksp(KnowledgeSharePolicy policy) {
  // Both units must have at least one node under them before the policy is saved. The source is
  // checked first, so it is the one reported when both are empty.
  std::shared_lock lock(mutex_);
  const std::string source = policy.source_unit_address.to_string();
  if (nodes_under_unit(*org_, source).empty())
    return std::unexpected(role_not_found(fmt::format("no nodes found under source address '{}'", source)));
  const std::string target = policy.target_unit_address.to_string();
  if (nodes_under_unit(*org_, target).empty())
    return std::unexpected(role_not_found(fmt::format("no nodes found under target address '{}'", target)));
  if (auto ok = policies_->save_ksp(std::move(policy)); !ok) return std::unexpected(ZelkError(std::move(ok.error())));
  return {};
}

std::expected<std::vector<KnowledgeSharePolicy>, ZelkError> ZelkGovernanceEngine::list_ksps() const {
  std::shared_lock lock(mutex_);
  auto all = policies_->list_ksps();
  if (!all) return std::unexpected(ZelkError(std::move(all.error())));
  return std::move(*all);
}

// Runs in stages, each able to deny: role resolution, suspension and vacancy, the knowledge
// evaluation, then the circuit breaker and the rate limit. The last two apply only to an allowed
// request for an item with a knowledge type.
ZelkAccessDecision ZelkGovernanceEngine::check_access(std::string_view role_id, const KnowledgeItem& item,
                                                      TrustPostureLevel posture,
                                                      std::optional<core::Timestamp> request_time) {
  auto resolved = resolve_role_id(role_id);
  if (!resolved) return access_denial(0, fmt::format("role not found: '{}' — default deny", role_id), {});
  std::string acting = *resolved;
  ZelkAccessDecision decision;
  std::string subject;
  {
    std::shared_lock lock(mutex_);
    const OrgNode* node = org_->node_by_role_id(acting);
    // Tested before vacancy, so a role that is both suspended and vacant is denied even if it has
    // a current designation.
    if (node && node->is_suspended)
      return access_denial(
          0,
          fmt::format("role '{}' is suspended due to vacant parent with auto_suspend_on_vacancy — access denied", acting),
          {{"step", "0: preconditions"}, {"failure", "suspended_role"}});
    if (node && node->is_vacant) {
      const std::string text = node->address.to_string();
      // Designations are keyed by the node's address, not by the role id used to find the node.
      auto designation = vacancies_->get(text);
      if (!designation || !*designation)
        return access_denial(
            0, fmt::format("vacant role cannot access knowledge: '{}' (role is vacant with no acting designation)", acting),
            {{"step", "0: preconditions"}, {"failure", "vacant_role"}});
      // A designation that expires exactly at the current time still counts here.
      if ((*designation)->expires_at < clock_())
        return access_denial(0,
                             fmt::format("vacant role cannot access knowledge: '{}' (designation has expired)", acting),
                             {{"step", "0: preconditions"}, {"failure", "vacant_role_expired_designation"}});
      // From here on the occupant stands in for the vacant role: its id goes into the evaluation,
      // and its address becomes the subject for the breaker and the rate limit.
      acting = (*designation)->acting_occupant;
    }
    auto ksps = policies_->list_ksps();
    if (!ksps) return access_denial(0, "failed to load KSPs from store — default deny", {});
    auto bridges = policies_->list_bridges();
    if (!bridges) return access_denial(0, "failed to load bridges from store — default deny", {});
    const core::Timestamp now = clock_();
    // The request time falls back to the current time when the caller gives none; the actual time
    // is passed separately either way. The clearance callback relies on the lock held in this
    // block.
    decision = evaluate_knowledge_access(
        acting, item, posture, *org_, [this](std::string_view id) { return clearance_locked(id); }, *ksps, *bridges,
        request_time.value_or(now), now);
    // Denied requests and items without a knowledge type leave here, so they are neither checked
    // against nor recorded in the breaker. This test also makes the dereference of knowledge_type
    // below valid.
    if (!decision.allowed || !item.knowledge_type) return decision;
    // Copied as text because the node pointer must not be used once the lock is released.
    if (const OrgNode* acting_node = org_->node_by_role_id(acting)) subject = acting_node->address.to_string();
  }
  // The breaker and rate windows take the engine lock themselves.
  const std::string& operation = *item.knowledge_type;
  // Still empty when the acting id has no node in the org. Without a subject neither limit can be
  // applied, so the request is denied.
  if (subject.empty())
    return access_denial(
        3, fmt::format("circuit-breaker/rate enforcement could not resolve acting subject '{}' — failing closed", acting),
        {{"step", "3g: circuit_breaker"}, {"failure", "subject_unresolved"}});
  // A returned value is the reason the breaker is holding. Leaving here skips both the rate check
  // and the recording below, so a held request is not itself recorded.
  if (auto held = circuit_breaker_check(subject, operation))
    return access_denial(3, fmt::format("circuit breaker holding — {}", *held),
                         {{"step", "3g: circuit_breaker"}, {"failure", "circuit_breaker_open"}, {"operation", operation}});
  using Kind = RateWindowResult::Kind;
  const RateWindowResult rate = rate_limit_check(subject, operation);
  std::optional<ZelkAccessDecision> denied;
  auto rate_denial = [&](std::string reason, std::string failure) {
    return access_denial(3, std::move(reason),
                         {{"step", "3f: rate_limit"}, {"failure", std::move(failure)}, {"operation", operation}});
  };
  // Only NoLimit and Within leave denied empty. The switch has no default, so a new Kind would
  // pass as allowed until it gets a case here.
  switch (rate.kind) {
    case Kind::NoLimit:
    case Kind::Within: break;
    case Kind::Exceeded:
      denied = rate_denial(fmt::format("rate limit exceeded — {}", rate.text), "rate_limit_exceeded");
      break;
    case Kind::RequiresApproval:
      denied = rate_denial(fmt::format("rate limit requires approval — {}", rate.text), "rate_limit_requires_approval");
      break;
    case Kind::Blocked:
      denied = rate_denial(fmt::format("rate limit blocked — {}", rate.text), "rate_limit_blocked");
      break;
    case Kind::EnforcementFailed:
      denied = rate_denial(
          fmt::format("rate-limit enforcement failed for '{}' ({}) — failing closed", operation, rate.text),
          "rate_limit_enforcement_failed");
      break;
  }
  // Runs for both outcomes, before the denial is returned, so that the breaker also learns of
  // requests that passed. The flag is true only when the rate stage refused.
  circuit_breaker_record(subject, operation, denied.has_value());
  if (denied) return std::move(*denied);
  return decision;
}

// Explains the knowledge evaluation alone. Suspension, vacancy, breaker and rate limit are not
// applied, so the decision can differ from that of check_access for the same role and item.
ZelkExplainedAccessDecision ZelkGovernanceEngine::explain_access(std::string_view role_id, const KnowledgeItem& item,
                                                                 TrustPostureLevel posture) const {
  ZelkExplainedAccessDecision out;
  // Fills the shared result with a denial and a single Deny step, so that an early exit still has
  // a step to show.
  auto fail = [&](std::string reason, std::string step_name, std::string step_reason) {
    out.decision = access_denial(0, std::move(reason), {});
    out.steps.push_back({std::move(step_name), std::move(step_reason), ExplainResult::Deny, 0});
    return out;
  };
  auto resolved = resolve_role_id(role_id);
  if (!resolved)
    return fail(fmt::format("role not found: '{}' — default deny", role_id), "preconditions",
                fmt::format("role not found: '{}'", role_id));
  std::shared_lock lock(mutex_);
  auto ksps = policies_->list_ksps();
  if (!ksps) return fail("failed to load KSPs from store — default deny", "store_load", "failed to load KSPs from store");
  auto bridges = policies_->list_bridges();
  if (!bridges)
    return fail("failed to load bridges from store — default deny", "store_load", "failed to load bridges from store");
  // Both evaluations below use this callback, and it needs the shared lock taken above to stay
  // held until they finish.
  ClearanceLookup lookup = [this](std::string_view id) { return clearance_locked(id); };
  // The trace and the decision come from two separate runs over the same policies, bridges and
  // lookup. The steps are then parsed back out of the trace text, so a change to its format must
  // be matched in parse_trace_steps.
  const std::string trace = write_access_trace(*resolved, item, posture, *org_, lookup, *ksps, *bridges, clock_());
  const core::Timestamp now = clock_();
  out.decision = evaluate_knowledge_access(*resolved, item, posture, *org_, lookup, *ksps, *bridges, now, now);
  out.steps = parse_trace_steps(trace);
  return out;
}

}  // namespace rudivir::zelk
