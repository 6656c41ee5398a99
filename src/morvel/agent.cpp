/*
 * Builds language-model agents from specs and keeps the tool registry they draw on.
 * LlmAgentBuilder::build copies text metadata into an AgentConfig, has from_config settle the
 * model name, then adds an interceptor if the builder has governance and a registry narrowed to
 * the spec's tools. If the model or the interceptor cannot be had, the build ends with a
 * configuration error. In an agent one mutex guards the client, interceptor and tools pointers,
 * and a reader leaves with its own shared_ptr, which a later replacement does not affect.
 */
#include "morvel/agent.h"

#include <fmt/format.h>

#include <cstdlib>

#include "utf8/utf8.h"

namespace rudivir::morvel {

// The tool must not be null. A tool with the same name as an earlier one replaces it.
void ToolRegistry::insert(std::shared_ptr<const ToolDef> tool) {
  std::string name = tool->name;
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

std::shared_ptr<const ToolDef> ToolRegistry::find(std::string_view name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<ToolDefinition> ToolRegistry::definitions() const {
  std::vector<ToolDefinition> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(tool->definition());
  return out;
}

// An empty config.model counts as not given, and the environment variable named in the config is
// tried next. An unset variable or one that is not valid UTF-8 gives the error.
std::expected<std::string, MorvelError> resolve_agent_model(const AgentConfig& config) {
  if (config.model && !config.model->empty()) return *config.model;
  const char* value = config.model_env_var.empty() ? nullptr : std::getenv(config.model_env_var.c_str());
  if (value == nullptr || !utf8::is_valid(value)) {
    return std::unexpected(MorvelError{
        MorvelError::Kind::Configuration,
        fmt::format("model not configured: set {} in .env or provide config.model", config.model_env_var)});
  }
  // Copies the text, because the buffer from getenv belongs to the environment and may change
  // later.
  return std::string(value);
}

std::expected<std::shared_ptr<ConcreteAgent>, MorvelError> ConcreteAgent::from_config(
    AgentConfig config, std::shared_ptr<const LlmClient> client) {
  // Must run before config is moved into the agent below.
  auto model = resolve_agent_model(config);
  if (!model) return std::unexpected(model.error());
  return std::shared_ptr<ConcreteAgent>(new ConcreteAgent(std::move(config), std::move(*model), std::move(client)));
}

std::shared_ptr<const LlmClient> ConcreteAgent::client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

void ConcreteAgent::set_client(std::shared_ptr<const LlmClient> client) {
  std::lock_guard lock(mutex_);
  // The swap leaves the old client in the parameter, which outlives the lock. If this was the last
  // reference, the client is destroyed with the mutex already released. The other two setters do
  // the same.
  client_.swap(client);
}

std::shared_ptr<const OutboundEffectInterceptor> ConcreteAgent::interceptor() const {
  std::lock_guard lock(mutex_);
  return interceptor_;
}

void ConcreteAgent::set_interceptor(std::shared_ptr<const OutboundEffectInterceptor> interceptor) {
  std::lock_guard lock(mutex_);
  interceptor_.swap(interceptor);
}

std::shared_ptr<const ToolRegistry> ConcreteAgent::tools() const {
  std::lock_guard lock(mutex_);
  return tools_;
}

void ConcreteAgent::set_tools(std::shared_ptr<const ToolRegistry> tools) {
  std::lock_guard lock(mutex_);
  tools_.swap(tools);
}

namespace {

// A metadata value counts only when it is a JSON string.
std::optional<std::string> metadata_text(const AgentSpec& spec, std::string_view key) {
  auto it = spec.metadata.find(key);
  if (it == spec.metadata.end()) return std::nullopt;
  if (!it->second.is_string()) return std::nullopt;
  auto text = core::record_from_json<std::string>(it->second.text());
  if (!text) return std::nullopt;
  return std::move(*text);
}

MorvelError configuration(std::string text) { return MorvelError{MorvelError::Kind::Configuration, std::move(text)}; }

}  // namespace

std::expected<std::shared_ptr<BuiltAgent>, MorvelError> LlmAgentBuilder::build(const AgentSpec& spec) const {
  AgentConfig config;
  config.model = metadata_text(spec, "model");
  // Assigned only when present, so that otherwise the name AgentConfig starts with is kept.
  if (auto variable = metadata_text(spec, "model_env_var")) config.model_env_var = std::move(*variable);
  config.system_prompt = metadata_text(spec, "system_prompt");
  config.tools = spec.tool_ids;
  // The agent gets the builder's client straight away: every built agent calls models
  // through that one client, with its time-out, retries, deployments and governance flag.
  auto agent = ConcreteAgent::from_config(std::move(config), client);
  if (!agent) {
    return std::unexpected(configuration(
        fmt::format("failed to create agent '{}' from spec '{}': {}", spec.name, spec.spec_id, agent.error().message())));
  }
  if (governance) {
    auto derived = governance->derive_outbound_interceptor(spec);
    if (!derived) {
      return std::unexpected(configuration(fmt::format(
          "outbound-governance interceptor could not be derived for spec '{}' (agent '{}'); refusing to build an "
          "UNGOVERNED agent under a governed builder: {}",
          spec.spec_id, spec.name, derived.error().message())));
    }
    (*agent)->set_interceptor(std::move(*derived));
  }
  // Without tool ids the agent's tools are left as constructed. Otherwise it gets a registry of
  // its own, holding just the listed tools.
  if (!spec.tool_ids.empty()) {
    auto narrowed = std::make_shared<ToolRegistry>();
    for (const auto& id : spec.tool_ids) {
      // An id that the builder's registry does not know is passed over, and without a registry
      // none is found, so the narrowed one may be empty.
      if (auto tool = tools ? tools->find(id) : nullptr) narrowed->insert(std::move(tool));
    }
    (*agent)->set_tools(std::move(narrowed));
  }
  return std::make_shared<BuiltAgent>(BuiltAgent{std::move(*agent), spec.name, spec.description});
}

}  // namespace rudivir::morvel
