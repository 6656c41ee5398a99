/*
 * Keeps the registry of agents, their states and their parent-child links, and ends whole subtrees
 * of it. Spawning adds a pending or otherwise default-state record, ties it to a node and links it
 * to its parent; termination later follows those links downwards. A terminal state is final for
 * both transition and terminate, which keeps the first outcome and end time of an agent. Records
 * stay after an agent ends, so the total count and the active count differ. The cascade manager
 * builds on terminate and logs an event for each cascade it completes.
 */
#include "morvel_agents/governance/lifecycle.h"

#include <array>
#include <deque>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

namespace rudivir::morvel_agents {

namespace {

// Both tables are indexed by the state's kind and must keep the same order as that enum.
constexpr std::array<std::string_view, 6> kStateTexts{"pending", "running", "waiting", "completed", "failed", "terminated"};
constexpr std::array<std::string_view, 6> kStateNames{"Pending", "Running", "Waiting", "Completed", "Failed", "Terminated"};

ExecutorError not_found(const core::Uuid& id) {
  return ExecutorError::with_id(ExecutorError::Kind::AgentNotFound, id);
}

}  // namespace

std::string_view LifecycleState::text() const noexcept { return kStateTexts[static_cast<std::size_t>(kind)]; }
std::string_view LifecycleState::message_name() const noexcept { return kStateNames[static_cast<std::size_t>(kind)]; }

std::expected<core::Uuid, ExecutorError> AgentLifecycleManager::spawn_for_node(std::string_view node_id,
                                                                               std::string_view spec_id,
                                                                               std::optional<core::Uuid> parent_id) {
  // The limit has its own mutex and is read before the registry is locked, so a limit changed
  // meanwhile applies from the next spawn on.
  const auto limit = agent_limit();
  auto id = mint_governance_id();
  if (!id) return std::unexpected(std::move(id.error()));
  const core::Timestamp now = clock_();

  // Both locks are held from the checks to the last insertion, so two spawns cannot take the same
  // node or the last free place together. Code that needs both must take them in this order to
  // avoid a deadlock.
  std::unique_lock agents(agents_mutex_);
  std::unique_lock nodes(nodes_mutex_);
  if (limit) {
    std::uint64_t active = 0;
    // Ended agents do not use up the limit: with a limit of 2, two running and one completed agent
    // refuse a spawn, and it succeeds once one of the two ends.
    for (const auto& [_, record] : agents_) active += record.state.is_terminal() ? 0 : 1;
    if (active >= *limit) return std::unexpected(ExecutorError::max_agents_exceeded(*limit, active));
  }
  // Neither transition nor terminate touches this map, so an ended agent still occupies its node.
  if (nodes_.find(node_id) != nodes_.end())
    return std::unexpected(governance_violation(fmt::format("node '{}' already has an assigned agent", node_id)));
  AgentRecord record;
  record.agent_id = *id;
  record.node_id = std::string(node_id);
  record.spec_id = std::string(spec_id);
  record.parent_id = parent_id;
  record.spawned_at = now;
  agents_.emplace(*id, std::move(record));
  // An unknown parent is no error: the new record keeps the parent id, but no child link is made
  // for terminate to follow.
  if (parent_id)
    if (auto parent = agents_.find(*parent_id); parent != agents_.end()) parent->second.children.push_back(*id);
  nodes_.emplace(std::string(node_id), *id);
  return *id;
}

// An agent that has not ended may move to any state, backwards too; once it has ended, every
// transition is refused, even to the same state.
std::expected<void, ExecutorError> AgentLifecycleManager::transition(const core::Uuid& agent_id, LifecycleState state) {
  std::unique_lock lock(agents_mutex_);
  auto it = agents_.find(agent_id);
  if (it == agents_.end()) return std::unexpected(not_found(agent_id));
  AgentRecord& record = it->second;
  if (record.state.is_terminal())
    return std::unexpected(ExecutorError::make(
        ExecutorError::Kind::InvalidTransition,
        fmt::format("agent {} is in terminal state {}, cannot transition to {}", agent_id.hyphenated(),
                    record.state.message_name(), state.message_name())));
  // Has to precede the move below, which may leave the argument without its value.
  if (state.is_terminal()) record.ended_at = clock_();
  record.state = std::move(state);
  return {};
}

// Ends the agent and everything below it under one lock, so no child can be spawned halfway
// through. The returned list leaves out the agent itself but includes descendants that had already
// ended.
std::expected<std::vector<core::Uuid>, ExecutorError> AgentLifecycleManager::terminate(const core::Uuid& agent_id,
                                                                                      std::string_view reason) {
  std::unique_lock lock(agents_mutex_);
  auto it = agents_.find(agent_id);
  if (it == agents_.end()) return std::unexpected(not_found(agent_id));

  std::vector<core::Uuid> descendants;
  // Breadth first: if A has children B and C, and B has child D, terminating A lists B, C, D.
  std::deque<core::Uuid> queue(it->second.children.begin(), it->second.children.end());
  // Starting with the agent itself means that a cycle cannot list it as its own descendant, and a
  // repeated link is walked once.
  std::unordered_set<core::Uuid> seen{agent_id};
  while (!queue.empty()) {
    const core::Uuid next = queue.front();
    queue.pop_front();
    if (!seen.insert(next).second) continue;
    descendants.push_back(next);
    if (auto child = agents_.find(next); child != agents_.end())
      queue.insert(queue.end(), child->second.children.begin(), child->second.children.end());
  }

  const core::Timestamp now = clock_();
  // An agent that has already ended keeps its state and end time, yet its descendants are still
  // terminated below.
  if (!it->second.state.is_terminal()) {
    it->second.state = LifecycleState::terminated(std::string(reason));
    it->second.ended_at = now;
  }
  // Names the agent on which terminate was called, not the direct parent, so each descendant ended
  // here carries the same text.
  const std::string detail = fmt::format("cascade: parent {} terminated: {}", agent_id.hyphenated(), reason);
  for (const auto& id : descendants) {
    auto child = agents_.find(id);
    if (child == agents_.end() || child->second.state.is_terminal()) continue;
    child->second.state = LifecycleState::terminated(detail);
    child->second.ended_at = now;
  }
  return descendants;
}

std::optional<AgentRecord> AgentLifecycleManager::get_record(const core::Uuid& agent_id) const {
  std::shared_lock lock(agents_mutex_);
  auto it = agents_.find(agent_id);
  if (it == agents_.end()) return std::nullopt;
  // Returns a copy made under the lock; later transitions do not show in it.
  return it->second;
}

std::size_t AgentLifecycleManager::count_active() const {
  std::shared_lock lock(agents_mutex_);
  std::size_t n = 0;
  // Uses the same test as the limit check in spawn_for_node, so both agree on what counts as
  // active.
  for (const auto& [_, record] : agents_) n += record.state.is_terminal() ? 0 : 1;
  return n;
}

std::size_t AgentLifecycleManager::count_total() const {
  std::shared_lock lock(agents_mutex_);
  return agents_.size();
}

std::vector<std::pair<core::Uuid, LifecycleState>> AgentLifecycleManager::active_agents() const {
  std::shared_lock lock(agents_mutex_);
  std::vector<std::pair<core::Uuid, LifecycleState>> out;
  for (const auto& [id, record] : agents_)
    if (!record.state.is_terminal()) out.emplace_back(id, record.state);
  return out;
}

std::vector<core::Uuid> AgentLifecycleManager::all_agents() const {
  std::shared_lock lock(agents_mutex_);
  std::vector<core::Uuid> out;
  out.reserve(agents_.size());
  for (const auto& [id, record] : agents_) out.push_back(id);
  return out;
}

void AgentLifecycleManager::set_agent_limit(std::optional<std::uint64_t> limit) {
  std::unique_lock lock(limit_mutex_);
  limit_ = limit;
}

std::optional<std::uint64_t> AgentLifecycleManager::agent_limit() const {
  std::shared_lock lock(limit_mutex_);
  return limit_;
}

std::string_view cascade_trigger_text(CascadeTrigger trigger) noexcept {
  static constexpr std::array<std::string_view, 5> texts{"trust_revocation", "envelope_violation", "parent_termination",
                                                         "dereliction_critical", "manual_override"};
  return texts[static_cast<std::size_t>(trigger)];
}

std::expected<CascadeEvent, ExecutorError> CascadeManager::trigger_cascade(const core::Uuid& source,
                                                                           CascadeTrigger trigger, std::string reason) {
  // The reason is only lent to terminate, because the event takes it over further down.
  auto descendants = lifecycle_->terminate(source, reason);
  if (!descendants)
    return std::unexpected(ExecutorError::make(
        ExecutorError::Kind::CascadeFailed,
        fmt::format("failed to terminate agent {}: {}", source.hyphenated(), descendants.error().message())));
  CascadeEvent event;
  event.source_agent = source;
  // The source comes first, followed by its descendants in the order terminate found them,
  // including those that had ended earlier.
  event.affected_agents.push_back(source);
  for (const auto& id : *descendants)
    if (id != source) event.affected_agents.push_back(id);
  auto id = mint_governance_id();
  if (!id) return std::unexpected(std::move(id.error()));
  event.id = *id;
  event.timestamp = clock_();
  event.trigger = trigger;
  event.reason = std::move(reason);
  events_.append(event);
  return event;
}

}  // namespace rudivir::morvel_agents
