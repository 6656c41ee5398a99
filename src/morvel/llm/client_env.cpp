// The client built from the process environment: the deployment the environment selects
// (deployment URI or provider name), the provider key variables, each a preset deployment
// and an entry of the key table, and the Bedrock bearer-token variables.
#include <algorithm>
#include <cstdlib>

#include "morvel/llm/client.h"
#include "morvel/llm/from_env.h"
#include "morvel/llm/presets.h"
#include "utf8/utf8.h"

namespace rudivir::morvel {

namespace {

using Kind = LlmClientError::Kind;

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

std::optional<std::string> legacy_value(const LegacyKey& entry) {
  if (entry.provider != LlmProvider::Google) return env_nonempty(entry.variable);
  // GEMINI_API_KEY only stands in for an unset (or unreadable) GOOGLE_API_KEY, never an empty one.
  const char* google = std::getenv("GOOGLE_API_KEY");
  if (google != nullptr && utf8::is_valid(google)) return env_nonempty("GOOGLE_API_KEY");
  return env_nonempty("GEMINI_API_KEY");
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
  auto selected = deployment_from_env();
  if (!selected) return std::unexpected(LlmClientError::make(Kind::FromEnv, selected.error().message()));
  LlmClient client;
  std::optional<ProviderRoute> route;
  std::optional<WireProtocol> configured_wire;
  if (*selected) {
    configured_wire = (*selected)->deployment.wire;
    // A deployment URI names its own endpoint and credential: it registers no provider road.
    if ((*selected)->mode == DeploymentMode::Selector) route = direct_preset_route((*selected)->deployment);
    client.deployments.push_back(std::move((*selected)->deployment));
  }
  for (const auto& entry : kLegacyKeys) {
    auto value = legacy_value(entry);
    if (!value) continue;
    if (!configured_wire) {
      client.deployments.push_back(legacy_deployment(entry.provider, *value));
    } else if (*configured_wire == entry.wire) {
      warn_legacy_and_deployment_both_configured(wire_protocol_name(entry.wire));
    }
    client.api_keys.insert_or_assign(entry.provider, std::move(*value));
  }
  if (!configured_wire) {
    if (auto token = env_nonempty("AWS_BEARER_TOKEN_BEDROCK")) {
      auto region = env_nonempty("AWS_REGION");
      if (!region) {
        AuthStrategyError error{AuthStrategyError::Kind::RegionRequired, "aws_bearer_token", {}, 0};
        return std::unexpected(LlmClientError::make(Kind::Auth, error.message()));
      }
      auto model = env_nonempty("BEDROCK_MODEL_ID");
      if (!model) return std::unexpected(LlmClientError::make(Kind::PresetRequiresModel, "bedrock_claude"));
      auto bedrock = *bedrock_family_preset("bedrock_claude", *region, BedrockBearer(std::move(*token)));
      if (!bedrock) return std::unexpected(LlmClientError::make(Kind::BedrockPreset, bedrock.error().message()));
      bedrock->default_model = std::move(*model);
      auto same = std::find_if(client.deployments.begin(), client.deployments.end(),
                               [](const LlmDeployment& d) { return d.preset == "bedrock_claude"; });
      if (same != client.deployments.end()) {
        *same = std::move(*bedrock);
      } else {
        client.deployments.push_back(std::move(*bedrock));
      }
    }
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
