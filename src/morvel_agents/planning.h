// The model-backed planning stages: the task decomposer, the agent designer with its
// spawn decision, the plan composer, the failure diagnoser and the plan recomposer.
//
// Every stage follows one frame: a fixed system prompt, a user message built from
// its inputs, a JSON schema, one structured model call (no model name: the client's
// default), then checks of the stage's own. Those checks fail as StructuredOutput
// with 0 retries (or PlanValidation where noted) and are never sent back to the
// model; only unreadable answers are asked for again.
//
// A stage keeps no state besides its client; its coroutines borrow the stage, which
// must outlive them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/value.h"
#include "morvel_agents/plan_records.h"
#include "morvel_executor_core/executor_error.h"

namespace rudivir::morvel {
class LlmClient;
}

namespace rudivir::morvel_agents {

using morvel_executor_core::ExecutorError;
template <class T>
using StageResult = boost::asio::awaitable<std::expected<T, ExecutorError>>;

// ---- decomposition ---------------------------------------------------------------

class TaskDecomposer {
 public:
  TaskDecomposer(std::shared_ptr<const morvel::LlmClient> client, std::uint32_t max_retries)
      : client_(std::move(client)), max_retries_(max_retries) {}
  // A blank objective fails "objective cannot be empty" before any call.
  StageResult<std::vector<Subtask>> decompose(std::string objective, std::vector<std::string> context_keys) const;

 private:
  std::shared_ptr<const morvel::LlmClient> client_;
  std::uint32_t max_retries_;
};

// Reads {"subtasks":[...]} and checks each subtask (complexity in [0, 1], a
// description, dependency indices in range).
std::expected<std::vector<Subtask>, ExecutorError> parse_decomposition(const core::JsonText& answer);
std::expected<std::vector<Subtask>, ExecutorError> parse_decomposition(const core::Value& answer);
core::Value decomposition_schema();

// ---- agent design ----------------------------------------------------------------

struct RegisteredAgent {
  std::string name;
  std::string description;
  std::vector<std::string> capabilities;
};

struct CapabilityMatch {
  std::string agent_name;
  std::vector<std::string> capabilities;  // the matched agent's whole list
};

class CapabilityMatcher {
 public:
  void register_agent(RegisteredAgent agent) { agents_.push_back(std::move(agent)); }
  const std::vector<RegisteredAgent>& agents() const noexcept { return agents_; }
  // The first agent, in registration order, offering exactly this capability.
  std::optional<CapabilityMatch> find_exact_match(std::string_view capability) const;

 private:
  std::vector<RegisteredAgent> agents_;
};

struct SpawnPolicyConfig {
  double complexity_threshold = 0.5;
  std::uint64_t tool_count_threshold = 3;
  double min_budget_pct = 0.10;
};

enum class SpawnDecision : std::uint8_t { Spawn, Inline };
std::string_view spawn_decision_name(SpawnDecision decision);  // "spawn", "inline"

SpawnDecision decide_spawn(const Subtask& subtask, double budget_remaining_pct, bool has_capability_match,
                           const SpawnPolicyConfig& policy);

struct AgentDesign {
  SpawnDecision decision = SpawnDecision::Inline;
  std::optional<DesignedAgentSpec> spec;  // present exactly for Spawn
};

class AgentDesigner {
 public:
  AgentDesigner(CapabilityMatcher matcher, std::shared_ptr<const morvel::LlmClient> client,
                SpawnPolicyConfig policy = {})
      : matcher_(std::move(matcher)), client_(std::move(client)), policy_(policy) {}
  // A registered match is reused without a model call; a new agent is designed by the
  // model and marked novel.
  StageResult<AgentDesign> design(Subtask subtask, double budget_remaining_pct) const;
  const CapabilityMatcher& matcher() const noexcept { return matcher_; }

 private:
  CapabilityMatcher matcher_;
  std::shared_ptr<const morvel::LlmClient> client_;
  SpawnPolicyConfig policy_;
};

core::Value design_schema();

// ---- composition -----------------------------------------------------------------

class PlanComposer {
 public:
  PlanComposer(std::shared_ptr<const morvel::LlmClient> client, std::uint32_t max_retries)
      : client_(std::move(client)), max_retries_(max_retries) {}
  // One node "node-<i>" per subtask, the model's checked edges, then the edges the
  // subtasks' dependencies imply (each pair of node ids once).
  StageResult<ComposedPlan> compose(std::vector<Subtask> subtasks,
                                    std::vector<std::optional<DesignedAgentSpec>> designs) const;

 private:
  std::shared_ptr<const morvel::LlmClient> client_;
  std::uint32_t max_retries_;
};

// The plan from the model's answer (exposed for the checks it makes).
std::expected<ComposedPlan, ExecutorError> build_composed_plan(const core::JsonText& answer,
                                                               const std::vector<Subtask>& subtasks,
                                                               const std::vector<std::optional<DesignedAgentSpec>>& designs);
std::expected<ComposedPlan, ExecutorError> build_composed_plan(const core::Value& answer,
                                                               const std::vector<Subtask>& subtasks,
                                                               const std::vector<std::optional<DesignedAgentSpec>>& designs);
core::Value composition_schema();

// ---- diagnosis and recomposition ---------------------------------------------------

class FailureDiagnoser {
 public:
  FailureDiagnoser(std::shared_ptr<const morvel::LlmClient> client, std::uint32_t max_retries)
      : client_(std::move(client)), max_retries_(max_retries) {}
  StageResult<Diagnosis> diagnose(std::string error, std::optional<std::string> node_id,
                                  std::optional<std::string> plan_context) const;

 private:
  std::shared_ptr<const morvel::LlmClient> client_;
  std::uint32_t max_retries_;
};

std::expected<Diagnosis, ExecutorError> parse_diagnosis(const core::JsonText& answer);
core::Value diagnosis_schema();

class PlanRecomposer {
 public:
  PlanRecomposer(std::shared_ptr<const morvel::LlmClient> client, std::uint32_t max_retries)
      : client_(std::move(client)), max_retries_(max_retries) {}
  // At least one action, or "recomposition produced zero actions".
  StageResult<RecompositionResult> recompose(std::string node_id, Diagnosis diagnosis,
                                             std::optional<std::string> topology) const;

 private:
  std::shared_ptr<const morvel::LlmClient> client_;
  std::uint32_t max_retries_;
};

core::Value recomposition_schema();

// The user messages of the stages (fixed templates over their inputs).
std::string decomposition_message(std::string_view objective, const std::vector<std::string>& context_keys);
std::string design_message(const Subtask& subtask);
std::string composition_message(const std::vector<Subtask>& subtasks);
std::string diagnosis_message(std::string_view error, const std::optional<std::string>& node_id,
                              const std::optional<std::string>& plan_context);
std::string recomposition_message(std::string_view node_id, const Diagnosis& diagnosis,
                                  const std::optional<std::string>& topology);

}  // namespace rudivir::morvel_agents
