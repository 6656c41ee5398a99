// The bundle of governance components a governed plan run consults at every step, the
// context classifier it carries, the vacancy manager, and the governance snapshot taken
// through it.
//
//   auto hooks = GovernanceHooks::create(components);   // role "D1-R1", holds time out in 300 s
//   (*hooks)->snapshot(2, 4).serialize();
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/record.h"
#include "core/sharded_map.h"
#include "morvel_agents/governance/accountability.h"
#include "morvel_agents/governance/audit_trail.h"
#include "morvel_agents/governance/budget.h"
#include "morvel_agents/governance/bypass.h"
#include "morvel_agents/governance/clearance.h"
#include "morvel_agents/governance/common.h"
#include "morvel_agents/governance/dereliction.h"
#include "morvel_agents/governance/lifecycle.h"
#include "morvel_agents/transport.h"

namespace rudivir::morvel_agents {

// Rules in order, each a pattern and a level; the first match classifies a key, else the
// default. "*" matches every key; a pattern with "*" is a prefix (before the first "*")
// and a suffix that must not overlap in the key; any other pattern matches itself only.
class ContextClassifier {
 public:
  struct Rule {
    std::string pattern;
    ClearanceLevel level = ClearanceLevel::Restricted;
  };
  explicit ContextClassifier(ClearanceLevel default_level = ClearanceLevel::Restricted, std::vector<Rule> rules = {})
      : rules_(std::move(rules)), default_level_(default_level) {}

  ClearanceLevel classify(std::string_view key) const;
  const std::vector<Rule>& rules() const noexcept { return rules_; }
  ClearanceLevel default_level() const noexcept { return default_level_; }

 private:
  std::vector<Rule> rules_;
  ClearanceLevel default_level_;
};

struct GovernanceSnapshot {
  double budget_remaining_pct = 100.0;
  std::uint64_t budget_consumed_microdollars = 0;
  double plan_progress_pct = 0.0;
  std::uint64_t nodes_completed = 0;
  std::uint64_t nodes_total = 0;
  std::uint64_t held_actions_count = 0;
  std::uint64_t active_agents_count = 0;
  std::uint64_t cascade_events_count = 0;

  // The eight keys in field order; a non-finite float is null.
  std::string serialize() const;
  friend bool operator==(const GovernanceSnapshot&, const GovernanceSnapshot&) = default;
};

enum class OrphanType : std::uint8_t { ParentTerminated, ParentFailed, ParentUnreachable };
// "parent_terminated", "parent_failed", "parent_unreachable".
std::string_view orphan_type_text(OrphanType type) noexcept;

struct VacancyAction {
  enum class Kind : std::uint8_t { CascadeTerminated, Reassigned, Frozen };
  Kind kind = Kind::Frozen;
  core::Uuid reassigned_to;  // Reassigned
  friend bool operator==(const VacancyAction&, const VacancyAction&) = default;
};
// "cascade_terminated", "reassigned", "frozen".
std::string_view vacancy_action_text(const VacancyAction& action) noexcept;

struct VacancyRecord {
  core::Uuid id;
  core::Uuid agent_id;
  core::Timestamp timestamp;
  VacancyAction action;
  OrphanType orphan_type = OrphanType::ParentTerminated;
  std::optional<core::Uuid> parent_id;
};

struct OrphanFinding {
  core::Uuid parent_id;
  core::Uuid agent_id;
  bool parent_gone = false;
};

class VacancyManager {
 public:
  explicit VacancyManager(GovernanceClock clock = system_governance_clock()) : clock_(std::move(clock)) {}

  // The agents newly found orphaned, in finding order; each agent is reported once.
  std::vector<core::Uuid> detect_orphans(const std::vector<OrphanFinding>& findings);
  bool is_known_orphan(const core::Uuid& agent_id) const { return orphans_.contains(agent_id); }
  std::expected<VacancyRecord, ExecutorError> record_action(const core::Uuid& agent_id,
                                                            std::optional<core::Uuid> parent_id, OrphanType type,
                                                            VacancyAction action);
  std::vector<VacancyRecord> records() const { return records_.copy(); }

 private:
  GovernanceClock clock_;
  core::ShardedMap<core::Uuid, bool, std::hash<core::Uuid>> orphans_;
  AppendLog<VacancyRecord> records_;
};

// The ten shared components of one governed supervisor.
struct GovernanceComponents {
  std::shared_ptr<AgentLifecycleManager> lifecycle;
  std::shared_ptr<AccountabilityTracker> accountability;
  std::shared_ptr<ClearanceEnforcer> clearance;
  std::shared_ptr<CascadeManager> cascade;
  std::shared_ptr<BypassManager> bypass;
  std::shared_ptr<VacancyManager> vacancy;
  std::shared_ptr<DerelictionDetector> dereliction;
  std::shared_ptr<GovernanceBudgetTracker> budget;
  std::shared_ptr<AuditTrail> audit;
  std::shared_ptr<MessageTransport> transport;
};

// A node-entry check given the node id and description.
using NodeEntryHook = std::function<std::expected<void, ExecutorError>(std::string_view, std::string_view)>;

struct GovernanceHooks {
  std::string role_address;
  core::Duration hold_timeout;
  std::shared_ptr<AgentLifecycleManager> lifecycle;
  std::shared_ptr<AccountabilityTracker> accountability;
  std::shared_ptr<ClearanceEnforcer> clearance_enforcer;
  std::shared_ptr<CascadeManager> cascade;
  std::shared_ptr<BypassManager> bypass;
  std::shared_ptr<VacancyManager> vacancy;
  std::shared_ptr<DerelictionDetector> dereliction;
  std::shared_ptr<GovernanceBudgetTracker> budget;
  std::shared_ptr<AuditTrail> audit;
  std::shared_ptr<MessageTransport> transport;  // inter-agent messages; a plan run does not use it
  std::shared_ptr<const ContextClassifier> context_classifier;
  core::Uuid supervisor_agent_id;
  std::optional<NodeEntryHook> on_node_entry;
  ClearanceLevel clearance = ClearanceLevel::Restricted;

  // The hooks a governed run starts with: role "D1-R1", holds timing out after 300 s, a
  // classifier without rules that classifies every key restricted, and a fresh supervisor
  // identity granted `clearance` in the clearance enforcer.
  static std::expected<std::shared_ptr<const GovernanceHooks>, ExecutorError> create(
      const GovernanceComponents& components, ClearanceLevel clearance = ClearanceLevel::Restricted);

  // Read component by component, each under its own lock: no atomic cut across them.
  GovernanceSnapshot snapshot(std::uint64_t nodes_completed, std::uint64_t nodes_total) const;
};

}  // namespace rudivir::morvel_agents

template <>
struct rudivir::core::RecordTraits<rudivir::morvel_agents::GovernanceSnapshot> {
  using T = rudivir::morvel_agents::GovernanceSnapshot;
  static constexpr std::string_view name = "GovernanceSnapshot";
  static constexpr auto fields = std::make_tuple(
      field("budget_remaining_pct", &T::budget_remaining_pct),
      field("budget_consumed_microdollars", &T::budget_consumed_microdollars),
      field("plan_progress_pct", &T::plan_progress_pct), field("nodes_completed", &T::nodes_completed),
      field("nodes_total", &T::nodes_total), field("held_actions_count", &T::held_actions_count),
      field("active_agents_count", &T::active_agents_count),
      field("cascade_events_count", &T::cascade_events_count));
};
