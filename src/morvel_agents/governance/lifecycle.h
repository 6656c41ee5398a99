// The register of the agents a governed plan spawns, and cascade termination.
//
// AgentLifecycleManager keeps one record per agent (its plan node, specification, parent
// and children, state and times) and enforces: one agent per plan node for the manager's
// whole life, an optional ceiling on the agents active at once, and no way out of a
// terminal state. CascadeManager terminates an agent with all its descendants and keeps a
// log of those cascades.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/string_hash.h"
#include "morvel_agents/governance/common.h"

namespace rudivir::morvel_agents {

struct LifecycleState {
  enum class Kind : std::uint8_t { Pending, Running, Waiting, Completed, Failed, Terminated };
  Kind kind = Kind::Pending;
  std::string detail;  // Failed: the detail; Terminated: the reason

  static LifecycleState pending() { return {Kind::Pending, {}}; }
  static LifecycleState running() { return {Kind::Running, {}}; }
  static LifecycleState waiting() { return {Kind::Waiting, {}}; }
  static LifecycleState completed() { return {Kind::Completed, {}}; }
  static LifecycleState failed(std::string detail) { return {Kind::Failed, std::move(detail)}; }
  static LifecycleState terminated(std::string reason) { return {Kind::Terminated, std::move(reason)}; }

  bool is_terminal() const noexcept { return kind >= Kind::Completed; }
  // "pending" ... "terminated".
  std::string_view text() const noexcept;
  // "Pending" ... "Terminated".
  std::string_view message_name() const noexcept;
  friend bool operator==(const LifecycleState&, const LifecycleState&) = default;
};

struct AgentRecord {
  core::Uuid agent_id;
  std::string node_id;
  std::string spec_id;
  std::optional<core::Uuid> parent_id;
  std::vector<core::Uuid> children;  // spawn order
  LifecycleState state;
  core::Timestamp spawned_at;
  std::optional<core::Timestamp> ended_at;
};

class AgentLifecycleManager {
 public:
  explicit AgentLifecycleManager(GovernanceClock clock = system_governance_clock()) : clock_(std::move(clock)) {}

  // MaxAgentsExceeded when a ceiling is set and reached; a governance violation "node '{}'
  // already has an assigned agent". An unknown parent is kept without error.
  std::expected<core::Uuid, ExecutorError> spawn_for_node(std::string_view node_id, std::string_view spec_id,
                                                          std::optional<core::Uuid> parent_id = std::nullopt);
  // AgentNotFound, or InvalidTransition out of a terminal state.
  std::expected<void, ExecutorError> transition(const core::Uuid& agent_id, LifecycleState state);
  // Terminates the agent and, breadth first, every descendant not yet terminal; returns
  // all descendants (without the agent), terminal ones included.
  std::expected<std::vector<core::Uuid>, ExecutorError> terminate(const core::Uuid& agent_id, std::string_view reason);

  std::optional<AgentRecord> get_record(const core::Uuid& agent_id) const;
  std::size_t count_active() const;
  std::size_t count_total() const;
  std::vector<std::pair<core::Uuid, LifecycleState>> active_agents() const;
  // Every known agent, terminal ones included (no particular order).
  std::vector<core::Uuid> all_agents() const;
  void set_agent_limit(std::optional<std::uint64_t> limit);
  std::optional<std::uint64_t> agent_limit() const;

 private:
  GovernanceClock clock_;
  mutable std::shared_mutex agents_mutex_;
  std::unordered_map<core::Uuid, AgentRecord> agents_;
  mutable std::shared_mutex nodes_mutex_;
  std::unordered_map<std::string, core::Uuid, core::SeededStringHash, std::equal_to<>> nodes_;
  mutable std::shared_mutex limit_mutex_;
  std::optional<std::uint64_t> limit_;
};

enum class CascadeTrigger : std::uint8_t {
  TrustRevocation,
  EnvelopeViolation,
  ParentTermination,
  DerelictionCritical,
  ManualOverride,
};
// "trust_revocation", "envelope_violation", "parent_termination", "dereliction_critical",
// "manual_override".
std::string_view cascade_trigger_text(CascadeTrigger trigger) noexcept;

struct CascadeEvent {
  core::Uuid id;
  core::Timestamp timestamp;
  core::Uuid source_agent;
  std::vector<core::Uuid> affected_agents;  // the source, then its descendants breadth first
  CascadeTrigger trigger = CascadeTrigger::ManualOverride;
  std::string reason;
  std::uint64_t budget_reclaimed_microdollars = 0;
};

class CascadeManager {
 public:
  explicit CascadeManager(std::shared_ptr<AgentLifecycleManager> lifecycle,
                          GovernanceClock clock = system_governance_clock())
      : lifecycle_(std::move(lifecycle)), clock_(std::move(clock)) {}

  // CascadeFailed "failed to terminate agent {}: {}" when the termination fails; nothing
  // is logged then.
  std::expected<CascadeEvent, ExecutorError> trigger_cascade(const core::Uuid& source, CascadeTrigger trigger,
                                                             std::string reason);
  std::vector<CascadeEvent> events() const { return events_.copy(); }
  std::size_t event_count() const { return events_.size(); }
  const std::shared_ptr<AgentLifecycleManager>& lifecycle() const noexcept { return lifecycle_; }

 private:
  std::shared_ptr<AgentLifecycleManager> lifecycle_;
  GovernanceClock clock_;
  AppendLog<CascadeEvent> events_;
};

}  // namespace rudivir::morvel_agents
