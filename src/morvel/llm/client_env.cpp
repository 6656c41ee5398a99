// The client built from the process environment: a deployment selected by provider name,
// and the provider key variables, each a preset deployment and an entry of the key table.
#include <cstdlib>

#include "morvel/llm/client.h"
#include "morvel/llm/presets.h"
#include "core/log.h"
#include "utf8/utf8.h"

namespace rudivir::morvel {

namespace {

using Kind = LlmClientError::Kind;

// A variable counts when it is set, valid UTF-8 and not empty.
std::optional<std::string> counting_env(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view text(raw);
  if (text.empty() || !utf8::is_valid(text)) return std::nullopt;
  return std::string(text);
}

constexpr std::string_view kFromEnvTarget = "rudivir_morvel::llm::deployment::from_env";

struct LegacyKey {
  const char* variable;
  LlmProvider provider;
  WireProtocol wire;  // compared with an environment deployment's for the migration warning
};

constexpr LegacyKey kLegacyKeys[] = {
    {"OPENAI_API_KEY", LlmProvider::OpenAi, WireProtocol::OpenAiChat},
    {"ANTHROPIC_API_KEY", LlmProvider::Anthropic, WireProtocol::AnthropicMessages},
    {"GOOGLE_API_KEY", LlmProvider::Google, WireProtocol::GoogleGenerateContent},
    {"MISTRAL_API_KEY", LlmProvider::Mistral, WireProtocol::MistralChat},
    {"COHERE_API_KEY", LlmProvider::Cohere, WireProtocol::CohereGenerate},
    {"OLLAMA_API_KEY", LlmProvider::Ollama, WireProtocol::OllamaNative},
    {"HUGGINGFACE_API_KEY", LlmProvider::HuggingFace, WireProtocol::HuggingFaceInference},
    {"PERPLEXITY_API_KEY", LlmProvider::Perplexity, WireProtocol::OpenAiChat},
    {"DEEPSEEK_API_KEY", LlmProvider::DeepSeek, WireProtocol::OpenAiChat},
    {"DOCKER_MODEL_RUNNER_KEY", LlmProvider::Docker, WireProtocol::OpenAiChat},
};

// The deployment the environment selects by provider name, if any.
std::expected<std::optional<LlmDeployment>, LlmClientError> selected_deployment() {
  // Deployment URIs are not part of this client yet; refuse rather than quietly ignore one.
  if (counting_env("RUDIVIR_LLM_DEPLOYMENT")) {
    return std::unexpected(LlmClientError::make(
        Kind::FromEnv, "RUDIVIR_LLM_DEPLOYMENT is set, but deployment URIs are not supported by this build; select a "
                       "provider with LLM_PROVIDER or RUDIVIR_LLM_PROVIDER instead"));
  }
  for (const char* selector : {"LLM_PROVIDER", "RUDIVIR_LLM_PROVIDER"}) {
    auto name = counting_env(selector);
    if (!name) continue;
    auto deployment = deployment_from_selector(*name);
    if (!deployment) return std::unexpected(LlmClientError::make(Kind::FromEnv, std::move(deployment.error())));
    core::log_event(core::LogLevel::Info, kFromEnvTarget, "llm_client.from_env.configured",
                    {{"deployment_preset", deployment->preset}, {"mode", "selector"}});
    return std::optional<LlmDeployment>(std::move(*deployment));
  }
  return std::optional<LlmDeployment>();
}

std::optional<std::string> legacy_value(const LegacyKey& entry) {
  if (entry.provider != LlmProvider::Google) return counting_env(entry.variable);
  // GEMINI_API_KEY only stands in for an unset (or unreadable) GOOGLE_API_KEY, never an empty one.
  const char* google = std::getenv("GOOGLE_API_KEY");
  if (google != nullptr && utf8::is_valid(google)) return counting_env("GOOGLE_API_KEY");
  return counting_env("GEMINI_API_KEY");
}

// The deployment a legacy key adds.
LlmDeployment legacy_deployment(LlmProvider provider, std::string key) {
  switch (provider) {
    case LlmProvider::OpenAi: return openai_preset(std::move(key));
    case LlmProvider::Anthropic: return anthropic_preset(std::move(key));
    case LlmProvider::Google: return google_preset(std::move(key));
    case LlmProvider::Mistral: return with_api_key(*fixed_preset("mistral"), std::move(key));
    case LlmProvider::Cohere: return with_api_key(*fixed_preset("cohere"), std::move(key));
    case LlmProvider::HuggingFace: return with_api_key(*fixed_preset("huggingface"), std::move(key));
    case LlmProvider::Perplexity: return with_api_key(*fixed_preset("perplexity"), std::move(key));
    case LlmProvider::DeepSeek: return with_api_key(*fixed_preset("deepseek"), std::move(key));
    // The local servers take no credential: the key is only remembered in the key table.
    case LlmProvider::Ollama: return *fixed_preset("ollama");
    case LlmProvider::Docker: return *fixed_preset("docker_model_runner");
  }
  return *fixed_preset("openai");
}

}  // namespace

std::expected<LlmClient, LlmClientError> LlmClient::from_env() {
  auto selected = selected_deployment();
  if (!selected) return std::unexpected(std::move(selected.error()));
  LlmClient client;
  std::optional<ProviderRoute> route;
  std::optional<WireProtocol> configured_wire;
  if (*selected) {
    configured_wire = (*selected)->wire;
    route = direct_preset_route(**selected);
    client.deployments.push_back(std::move(**selected));
  }
  for (const auto& entry : kLegacyKeys) {
    auto value = legacy_value(entry);
    if (!value) continue;
    if (!configured_wire) {
      client.deployments.push_back(legacy_deployment(entry.provider, *value));
    } else if (*configured_wire == entry.wire) {
      core::log_event(core::LogLevel::Warn, kFromEnvTarget, "llm_client.migration.legacy_and_deployment_both_configured",
                      {{"wire_protocol", wire_protocol_name(entry.wire)}});
    }
    client.api_keys.insert_or_assign(entry.provider, std::move(*value));
  }
  if (!configured_wire && counting_env("AWS_BEARER_TOKEN_BEDROCK")) {
    if (!counting_env("AWS_REGION")) {
      AuthStrategyError error{AuthStrategyError::Kind::RegionRequired, "aws_bearer_token", {}, 0};
      return std::unexpected(LlmClientError::make(Kind::Auth, error.message()));
    }
    if (!counting_env("BEDROCK_MODEL_ID")) {
      return std::unexpected(LlmClientError::make(Kind::PresetRequiresModel, "bedrock_claude"));
    }
    return std::unexpected(LlmClientError::make(
        Kind::BedrockPreset, "Bedrock bearer-token deployments are not supported by this build; unset "
                             "AWS_BEARER_TOKEN_BEDROCK"));
  }
  if (route) {
    client.base_urls.insert_or_assign(route->provider, route->base_url);
    if (route->credential) client.api_keys.insert_or_assign(route->provider, std::move(*route->credential));
    client.provider_override = route->provider;
  }
  if (client.deployments.empty() && client.api_keys.empty()) {
    return std::unexpected(LlmClientError::make(Kind::NoKeysConfigured, {}));
  }
  return client;
}

}  // namespace rudivir::morvel
