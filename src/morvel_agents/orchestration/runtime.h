// The orchestration runtime: one task run across named agents under one of four
// strategies (sequential, parallel, hierarchical, pipeline), bounded by limits on agent
// calls, model iterations and wall-clock time, with one combined result.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morvel_agents/orchestration/agent_common.h"
#include "morvel_agents/orchestration/ordered_map.h"

namespace rudivir::morvel_agents {

inline constexpr std::string_view kStrategiesTarget = "morvel_agents::orchestration::strategies";

// What the runtime hands to run_with_handle; the runtime itself never reads it.
struct SharedContext {};

struct OrchestrationConfig {
  std::optional<std::uint64_t> timeout_secs;
  std::uint32_t max_total_iterations = 50;
  std::uint32_t max_agent_calls = 100;
  bool fail_fast = true;
};

namespace step_input {
struct RunInput {};
struct FromAgent {
  std::string agent;
};
// "{{name.response}}" is replaced by that agent's latest output.
struct Template {
  std::string text;
};
}  // namespace step_input
using StepInput = std::variant<step_input::RunInput, step_input::FromAgent, step_input::Template>;

struct PipelineStep {
  std::string agent;
  StepInput input;
};

namespace strategy {
struct Sequential {};
struct Parallel {};
struct Hierarchical {
  std::string coordinator;
};
struct Pipeline {
  std::vector<PipelineStep> steps;
};
}  // namespace strategy
using OrchestrationStrategy =
    std::variant<strategy::Sequential, strategy::Parallel, strategy::Hierarchical, strategy::Pipeline>;

// "sequential", "parallel", "hierarchical", "pipeline".
std::string_view strategy_name(const OrchestrationStrategy& strategy) noexcept;

using AgentRegistry = OrderedMap<std::shared_ptr<BaseAgent>>;

struct OrchestrationResult {
  OrderedMap<AgentResult> agent_results;
  std::string final_output;
  std::uint64_t total_tokens = 0;
  std::uint64_t duration_ms = 0;
  std::uint32_t total_iterations = 0;
};

using OrchestrationOutcome = std::expected<OrchestrationResult, AgentError>;

class OrchestrationRuntime {
 public:
  OrchestrationRuntime() = default;

  // Inserts or replaces (keeping the position); the replaced handle is returned.
  std::shared_ptr<BaseAgent> add_agent(std::string name, std::shared_ptr<BaseAgent> agent);
  void set_strategy(OrchestrationStrategy strategy) { strategy_ = std::move(strategy); }
  void set_timeout_secs(std::optional<std::uint64_t> seconds) { config_.timeout_secs = seconds; }
  void set_max_total_iterations(std::uint32_t limit) { config_.max_total_iterations = limit; }
  void set_max_agent_calls(std::uint32_t limit) { config_.max_agent_calls = limit; }
  void set_fail_fast(bool fail_fast) { config_.fail_fast = fail_fast; }
  void set_shared_context(std::shared_ptr<const SharedContext> context) { shared_context_ = std::move(context); }

  const OrchestrationConfig& config() const noexcept { return config_; }
  std::size_t agent_count() const noexcept { return agents_->size(); }
  std::string_view strategy_name() const noexcept { return morvel_agents::strategy_name(strategy_); }

  // Runs on a strand of a pool. Reads the registry and settings only; concurrent runs are
  // independent, and a run abandoned at its time-out keeps its own copies.
  boost::asio::awaitable<OrchestrationOutcome> run(std::string input) const;

 private:
  OrchestrationConfig config_;
  OrchestrationStrategy strategy_;
  // Shared with the runs in flight; copied before a change while one holds it.
  std::shared_ptr<AgentRegistry> agents_ = std::make_shared<AgentRegistry>();
  std::shared_ptr<const SharedContext> shared_context_;
};

}  // namespace rudivir::morvel_agents
