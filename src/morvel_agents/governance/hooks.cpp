/*
 * Classifies context keys by pattern, remembers orphaned agents and the actions taken for them,
 * and assembles the component bundle of a governed run. The hooks share the caller's components
 * rather than copying them, so a snapshot reads their live state. Creating the hooks also changes
 * one component, because the new supervisor is entered in the clearance enforcer.
 */
#include "morvel_agents/governance/hooks.h"

#include <array>

namespace rudivir::morvel_agents {

namespace {

bool pattern_matches(std::string_view pattern, std::string_view key) {
  if (pattern == "*") return true;
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == key;
  // Only the first star is a wildcard; a later one falls into the suffix and must occur literally
  // in the key.
  const std::string_view prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
  // The length test stops prefix and suffix from sharing characters: "ab*bc" needs at least four,
  // so "abc" fails although it starts with "ab" and ends with "bc".
  return key.size() >= prefix.size() + suffix.size() && key.starts_with(prefix) && key.ends_with(suffix);
}

}  // namespace

ClearanceLevel ContextClassifier::classify(std::string_view key) const {
  for (const Rule& rule : rules_)
    if (pattern_matches(rule.pattern, key)) return rule.level;
  return default_level_;
}

// The keys come from RecordTraits in the header, so a new snapshot field must be listed there too
// to appear.
std::string GovernanceSnapshot::serialize() const { return core::record_to_json(*this); }

std::string_view orphan_type_text(OrphanType type) noexcept {
  static constexpr std::array<std::string_view, 3> texts{"parent_terminated", "parent_failed", "parent_unreachable"};
  return texts[static_cast<std::size_t>(type)];
}

std::string_view vacancy_action_text(const VacancyAction& action) noexcept {
  static constexpr std::array<std::string_view, 3> texts{"cascade_terminated", "reassigned", "frozen"};
  return texts[static_cast<std::size_t>(action.kind)];
}

std::vector<core::Uuid> VacancyManager::detect_orphans(const std::vector<OrphanFinding>& findings) {
  std::vector<core::Uuid> out;
  for (const OrphanFinding& f : findings) {
    // Skipped without being remembered, so the agent can still be reported once a finding says its
    // parent is gone.
    if (!f.parent_gone) continue;
    const bool fresh = orphans_.with_shard_exclusive(f.agent_id, [&](auto& map) {
      // Testing and inserting in one step lets a single caller see the agent as new, even when the
      // same agent occurs twice in the findings.
      return map.try_emplace(f.agent_id, true).second;
    });
    if (fresh) out.push_back(f.agent_id);
  }
  return out;
}

// Logs the action without carrying it out or checking that the agent is a known orphan. The id is
// minted first, so a failure there leaves the log untouched.
std::expected<VacancyRecord, ExecutorError> VacancyManager::record_action(const core::Uuid& agent_id,
                                                                          std::optional<core::Uuid> parent_id,
                                                                          OrphanType type, VacancyAction action) {
  auto id = mint_governance_id();
  if (!id) return std::unexpected(std::move(id.error()));
  VacancyRecord record{*id, agent_id, clock_(), action, type, parent_id};
  records_.append(record);
  return record;
}

std::expected<std::shared_ptr<const GovernanceHooks>, ExecutorError> GovernanceHooks::create(
    const GovernanceComponents& components, ClearanceLevel clearance) {
  auto supervisor = mint_governance_id();
  if (!supervisor) return std::unexpected(std::move(supervisor.error()));
  // The clearance component is used at once and must not be null; the other pointers are only
  // copied here.
  components.clearance->set_clearance(*supervisor, clearance);
  auto hooks = std::make_shared<GovernanceHooks>();
  hooks->role_address = "D1-R1";
  hooks->hold_timeout = core::Duration::from_secs(300);
  hooks->lifecycle = components.lifecycle;
  hooks->accountability = components.accountability;
  hooks->clearance_enforcer = components.clearance;
  hooks->cascade = components.cascade;
  hooks->bypass = components.bypass;
  hooks->vacancy = components.vacancy;
  hooks->dereliction = components.dereliction;
  hooks->budget = components.budget;
  hooks->audit = components.audit;
  hooks->transport = components.transport;
  hooks->context_classifier = std::make_shared<const ContextClassifier>(ClearanceLevel::Restricted);
  hooks->supervisor_agent_id = *supervisor;
  hooks->clearance = clearance;
  return hooks;
}

GovernanceSnapshot GovernanceHooks::snapshot(std::uint64_t nodes_completed, std::uint64_t nodes_total) const {
  GovernanceSnapshot s;
  s.budget_remaining_pct = budget->remaining_pct();
  s.budget_consumed_microdollars = budget->total_consumed();
  // A plan without nodes reports 0 instead of dividing by zero; 2 of 4 nodes gives 50.
  s.plan_progress_pct = nodes_total == 0 ? 0.0 : static_cast<double>(nodes_completed) / static_cast<double>(nodes_total) * 100.0;
  s.nodes_completed = nodes_completed;
  s.nodes_total = nodes_total;
  s.held_actions_count = bypass->pending_count();
  s.active_agents_count = lifecycle->count_active();
  s.cascade_events_count = cascade->event_count();
  return s;
}

}  // namespace rudivir::morvel_agents
