// Model-backed agents built from an AgentSpec (morvel/agent_spec.h): the tool registry
// an agent draws from, the agent configuration and its model resolution, the agent
// record with its replaceable client, interceptor and tool handles, and the builder
// that turns an AgentSpec into an agent, governed or refused.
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
#include "morvel/agent_spec.h"
#include "morvel/llm/client.h"
#include "morvel/llm/error.h"
#include "morvel/outbound_effect.h"
#include "morvel/tool_def.h"

namespace rudivir::morvel {

// Tools by name (exact, case-sensitive); registering a name again replaces the earlier
// tool. Tools are immutable and shared between registries.
class ToolRegistry {
 public:
  void insert(std::shared_ptr<const ToolDef> tool);
  std::shared_ptr<const ToolDef> find(std::string_view name) const;
  std::size_t size() const noexcept { return tools_.size(); }
  bool empty() const noexcept { return tools_.empty(); }
  std::vector<ToolDefinition> definitions() const;

 private:
  std::map<std::string, std::shared_ptr<const ToolDef>, std::less<>> tools_;
};

inline constexpr std::string_view kDefaultModelEnv = "DEFAULT_LLM_MODEL";

struct AgentConfig {
  std::optional<std::string> model;
  std::string model_env_var = std::string(kDefaultModelEnv);
  std::optional<std::string> system_prompt;
  std::vector<std::string> tools;
  std::uint32_t max_iterations = 10;
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
};

// The configuration's model when present and not empty, else the named environment
// variable's value; otherwise "model not configured: set {} in .env or provide config.model".
std::expected<std::string, MorvelError> resolve_agent_model(const AgentConfig& config);

// A model-backed agent. Its client, interceptor and tools are shared handles that may be
// replaced while others hold the agent; readers get the handle current at the time.
class ConcreteAgent {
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

 private:
  ConcreteAgent(AgentConfig config, std::string model, std::shared_ptr<const LlmClient> client)
      : config_(std::move(config)), model_(std::move(model)), client_(std::move(client)) {}

  AgentConfig config_;
  std::string model_;
  mutable std::mutex mutex_;
  std::shared_ptr<const LlmClient> client_;
  std::shared_ptr<const OutboundEffectInterceptor> interceptor_;
  std::shared_ptr<const ToolRegistry> tools_ = std::make_shared<ToolRegistry>();
};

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

}  // namespace rudivir::morvel
