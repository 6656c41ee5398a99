// The plan monitor: decompose an objective, authorise its context keys, design an
// agent per subtask, compose the plan, then run the nodes one at a time through the
// caller's node executor, classifying and recovering failures, and record every step
// as monitor events. With governance hooks attached each node also gets an agent,
// accountability, clearance, a budget share, audit records and a snapshot.
//
// Node answers are plain (a JSON value or an error text) or typed (a receipt bound to
// the execution); typed answers come from executors outside this library and are
// checked here before they count.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json_text.h"
#include "core/uuid.h"
#include "morvel_agents/governance/hooks.h"
#include "morvel_agents/monitor_events.h"
#include "morvel_agents/planning.h"
#include "morvel_agents/recovery.h"

namespace rudivir::morvel_agents {

struct MonitorConfig {
  std::uint32_t max_recovery_cycles = 3;
  double budget_reserve_pct = 0.05;  // carried for the child-budget policy
  SpawnPolicyConfig spawn_policy;
  std::vector<RegisteredAgent> registered_agents;
};

struct NodeExecutionRequest {
  std::string node_id;
  std::optional<DesignedAgentSpec> agent_spec;  // none for an inline node
  core::Uuid execution_id;
  core::Uuid run_id;
};

enum class TypedExecutionStatus : std::uint8_t { Completed, Failed, Unavailable, Refused, Held };

// What a typed executor reports about one execution; it must name the execution.
struct ExecutionReceipt {
  core::Uuid execution_id;
  core::Uuid run_id;
  std::string node_id;
  std::uint8_t accounting_state = 0;  // settled from 25 upward
  TypedExecutionStatus status = TypedExecutionStatus::Completed;
  std::string output;  // Completed
  TypedEffect effect = TypedEffect::NoEffect;
};
inline constexpr std::uint8_t kAccountingSettled = 25;

struct TypedNodeAnswer {
  std::string binding_id;
  std::shared_ptr<const ExecutionReceipt> receipt;
  bool factory_refused = false;  // the agent factory refused to build the node's agent
};
// A JSON result, or an error text.
using PlainNodeAnswer = std::expected<core::JsonText, std::string>;
using NodeAnswer = std::variant<PlainNodeAnswer, TypedNodeAnswer>;
// A text returned by a node executor: JSON text is the result, any other text becomes
// {"result": text}.
PlainNodeAnswer node_answer_from_text(std::string_view text);

using NodeExecutor = std::function<boost::asio::awaitable<NodeAnswer>(NodeExecutionRequest)>;

struct NodeExecutionRecord {
  std::string node_id;
  std::string description;
  std::optional<DesignedAgentSpec> agent_spec;
  core::Uuid execution_id;
  core::Uuid run_id;
  NodeAnswer answer;
};

// The node's result, an error text, or why the execution cannot count.
using TypedCheck = std::variant<core::JsonText, std::string, ExecutionHoldCode>;
TypedCheck check_typed_execution(const NodeExecutionRecord& record, const std::optional<std::string>& expected_binding);

struct MonitorRun {
  MonitorResult result;
  std::vector<NodeExecutionRecord> records;  // every execution in order
};

class PlanMonitor {
 public:
  explicit PlanMonitor(std::shared_ptr<const morvel::LlmClient> client, MonitorConfig config = {});
  PlanMonitor& with_governance(std::shared_ptr<const GovernanceHooks> hooks) {
    hooks_ = std::move(hooks);
    return *this;
  }

  // A planning stage's error ends the run with that error; every other ending is a
  // result. The monitor must outlive the run.
  boost::asio::awaitable<std::expected<MonitorRun, ExecutorError>> run(
      std::string objective, std::vector<std::string> context_keys, NodeExecutor executor,
      std::optional<std::string> expected_binding = std::nullopt) const;

  const MonitorConfig& config() const noexcept { return config_; }
  const std::shared_ptr<const GovernanceHooks>& hooks() const noexcept { return hooks_; }

 private:
  struct Run;
  boost::asio::awaitable<std::expected<std::optional<MonitorResult>, ExecutorError>> handle_failure(
      Run& run, std::size_t node_index, std::string error) const;

  MonitorConfig config_;
  TaskDecomposer decomposer_;
  AgentDesigner designer_;
  PlanComposer composer_;
  FailureDiagnoser diagnoser_;
  PlanRecomposer recomposer_;
  std::shared_ptr<const GovernanceHooks> hooks_;
};

// Freezes, once per vacancy manager, every agent whose parent is gone (unknown, or
// completed, failed or terminated), with an audit record each.
void detect_and_freeze_orphans(const GovernanceHooks& hooks);

}  // namespace rudivir::morvel_agents
