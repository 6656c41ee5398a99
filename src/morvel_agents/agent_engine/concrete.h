// Model-backed agents: the agent configuration and its model resolution, the agent with
// its replaceable client, interceptor and tool handles and its two runs (one governed
// model call with optional structured-output corrections, or the tool loop), and the
// builder that turns an AgentSpec into an agent, governed or refused.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "morvel/agent_memory.h"
#include "morvel/agent_spec.h"
#include "morvel/base_agent.h"
#include "morvel/structured_output.h"
#include "morvel/llm/client.h"
#include "morvel/llm/error.h"
#include "morvel/outbound_effect.h"
#include "morvel/tool_registry.h"
#include "morvel_agents/agent_engine/memory_recall.h"
#include "morvel_executor_core/taod.h"

namespace rudivir::morvel_agents {

using morvel::AgentSpec;
using morvel::LlmClient;
using morvel::MorvelError;
using morvel::OutboundEffectInterceptor;
using morvel::ToolRegistry;

inline constexpr std::string_view kDefaultModelEnv = "DEFAULT_LLM_MODEL";

inline constexpr std::string_view kConcreteTarget = "morvel_agents::agent_engine::concrete";
inline constexpr std::string_view kConcreteDescription = "Concrete Morvel agent backed by an LLM client";

struct AgentConfig {
  std::optional<std::string> model;
  std::string model_env_var = std::string(kDefaultModelEnv);
  std::optional<std::string> system_prompt;
  std::vector<std::string> tools;
  std::uint32_t max_iterations = 10;
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  bool memory = false;  // a session memory of the agent's own
};

// Answers are validated against `schema`; up to retry.max_retries correction calls follow.
struct StructuredOutputSettings {
  core::Value schema;
  morvel::RetryConfig retry;
};

// A run's result and the tool names the loop attempted (none for the stateless run).
struct AgentRun {
  morvel::AgentResult result;
  std::vector<std::string> tool_names_invoked;
};

// The configuration's model when present and not empty, else the named environment
// variable's value; otherwise "model not configured: set {} in .env or provide config.model".
std::expected<std::string, MorvelError> resolve_agent_model(const AgentConfig& config);

// A model-backed agent. Its client, interceptor and tools are shared handles that may be
// replaced while others hold the agent; readers get the handle current at the time, and a
// run keeps the handles it began with. Without an interceptor of its own the agent is
// gated by its client's.
class ConcreteAgent final : public morvel::BaseAgent {
 public:
  static std::expected<std::shared_ptr<ConcreteAgent>, MorvelError> from_config(AgentConfig config,
                                                                                std::shared_ptr<const LlmClient> client);

  const AgentConfig& config() const noexcept { return config_; }
  const std::string& model() const noexcept { return model_; }

  std::shared_ptr<const LlmClient> client() const;
  void set_client(std::shared_ptr<const LlmClient> client);
  // Once installed, every outbound effect of the agent is gated by it, fail-closed.
  std::shared_ptr<const OutboundEffectInterceptor> interceptor() const;
  void set_interceptor(std::shared_ptr<const OutboundEffectInterceptor> interceptor);
  std::shared_ptr<const ToolRegistry> tools() const;
  void set_tools(std::shared_ptr<const ToolRegistry> tools);
  // A new registry holding the current tools and then `tool` (replacing one of its name).
  void register_tool(std::shared_ptr<const morvel::ToolDef> tool);
  // Set while the agent is assembled, before it is shared.
  void set_output_schema(core::Value schema, morvel::RetryConfig retry = {});
  void set_memory_recall(std::shared_ptr<const MemoryRecall> recall) { memory_recall_ = std::move(recall); }
  void set_tool_hydrator(std::shared_ptr<morvel_executor_core::ToolHydrator> hydrator) { hydrator_ = std::move(hydrator); }
  const std::optional<StructuredOutputSettings>& output_schema() const noexcept { return output_schema_; }
  const std::shared_ptr<morvel::AgentMemory>& memory() const noexcept { return memory_; }
  // The interceptor a run consults: the agent's own, else its client's.
  std::shared_ptr<const OutboundEffectInterceptor> effective_interceptor() const;

  // The resolved model.
  std::string name() const override { return model_; }
  std::string description() const override { return std::string(kConcreteDescription); }
  // The stateless run: one governed model call (and structured-output corrections).
  Result run(std::string task) override;
  // The tool loop, after the same recall and system prompt.
  boost::asio::awaitable<std::expected<AgentRun, MorvelError>> run_loop(std::string task);
  // The loop when the registry holds a tool, else the stateless run.
  boost::asio::awaitable<std::expected<AgentRun, MorvelError>> run_task(std::string task);

  // The recalled-memory section for `task` (nothing without a hook or recalled entries), or
  // the refusal that holds the run.
  boost::asio::awaitable<std::expected<std::optional<std::string>, MorvelError>> recall_memory(const std::string& task) const;
  // The stateless run's request for `task` with the composed system prompt.
  morvel::ChatRequest stateless_request(const std::string& task, const std::optional<std::string>& recalled) const;

 private:
  ConcreteAgent(AgentConfig config, std::string model, std::shared_ptr<const LlmClient> client)
      : config_(std::move(config)), model_(std::move(model)), client_(std::move(client)) {}

  AgentConfig config_;
  std::string model_;
  mutable std::mutex mutex_;
  std::shared_ptr<const LlmClient> client_;
  std::shared_ptr<const OutboundEffectInterceptor> interceptor_;
  std::shared_ptr<const ToolRegistry> tools_ = std::make_shared<ToolRegistry>();
  std::shared_ptr<morvel::AgentMemory> memory_;
  std::optional<StructuredOutputSettings> output_schema_;
  std::shared_ptr<morvel_executor_core::ToolHydrator> hydrator_;
  std::shared_ptr<const MemoryRecall> memory_recall_;
};

using Agent = ConcreteAgent;

// A governance engine able to scope an interceptor to one AgentSpec (from its
// "role_address" metadata); the failure's text is embedded in the builder's refusal.
class SpecGovernance {
 public:
  virtual ~SpecGovernance() = default;
  virtual std::expected<std::shared_ptr<const OutboundEffectInterceptor>, MorvelError> derive_outbound_interceptor(
      const AgentSpec& spec) const = 0;
};

struct BuiltAgent {
  std::shared_ptr<ConcreteAgent> agent;
  std::string name;
  std::string description;
};

// Builds agents that all call models through `client`. With `governance`, a spec it
// cannot govern is refused rather than built ungoverned. Keeps no state between builds.
struct LlmAgentBuilder {
  std::shared_ptr<const LlmClient> client;
  std::shared_ptr<const ToolRegistry> tools = std::make_shared<ToolRegistry>();
  std::shared_ptr<const SpecGovernance> governance;

  std::expected<std::shared_ptr<BuiltAgent>, MorvelError> build(const AgentSpec& spec) const;
};

}  // namespace rudivir::morvel_agents
