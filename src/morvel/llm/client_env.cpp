// The client built from the process environment: the provider key variables, each a
// preset deployment and an entry of the key table.
#include <cstdlib>

#include "morvel/llm/client.h"
#include "morvel/llm/presets.h"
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

struct LegacyKey {
  const char* variable;
  LlmProvider provider;
};

constexpr LegacyKey kLegacyKeys[] = {
    {"OPENAI_API_KEY", LlmProvider::OpenAi},       {"ANTHROPIC_API_KEY", LlmProvider::Anthropic},
    {"GOOGLE_API_KEY", LlmProvider::Google},       {"MISTRAL_API_KEY", LlmProvider::Mistral},
    {"COHERE_API_KEY", LlmProvider::Cohere},       {"OLLAMA_API_KEY", LlmProvider::Ollama},
    {"HUGGINGFACE_API_KEY", LlmProvider::HuggingFace}, {"PERPLEXITY_API_KEY", LlmProvider::Perplexity},
    {"DEEPSEEK_API_KEY", LlmProvider::DeepSeek},   {"DOCKER_MODEL_RUNNER_KEY", LlmProvider::Docker},
};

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
  // Selecting one deployment by URI or provider name is not part of this client yet;
  // refuse rather than quietly ignore what the operator configured.
  for (const char* selector : {"RUDIVIR_LLM_DEPLOYMENT", "RUDIVIR_LLM_PROVIDER"}) {
    if (counting_env(selector)) {
      return std::unexpected(LlmClientError::make(
          Kind::FromEnv, std::string(selector) +
                             " is set, but deployment selection from the environment is not supported by this "
                             "build; unset it and configure the provider key variables instead"));
    }
  }
  LlmClient client;
  for (const auto& entry : kLegacyKeys) {
    auto value = legacy_value(entry);
    if (!value) continue;
    client.deployments.push_back(legacy_deployment(entry.provider, *value));
    client.api_keys.insert_or_assign(entry.provider, std::move(*value));
  }
  if (counting_env("AWS_BEARER_TOKEN_BEDROCK")) {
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
  if (client.deployments.empty() && client.api_keys.empty()) {
    return std::unexpected(LlmClientError::make(Kind::NoKeysConfigured, {}));
  }
  return client;
}

}  // namespace rudivir::morvel
