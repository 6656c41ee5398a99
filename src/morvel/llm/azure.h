// The Azure OpenAI configuration and its checks: HTTPS endpoint clear of cloud
// metadata addresses, dated API version, a deployment id safe to splice into a path.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace rudivir::morvel {

struct AzureConfigError {
  enum class Kind : std::uint8_t {
    EndpointMissing,
    DeploymentMissing,
    ApiVersionMissing,
    ApiKeyMissing,
    EndpointInvalid,
    ApiVersionInvalid,
    DeploymentInvalid,
  };
  Kind kind = Kind::EndpointMissing;
  std::string text;
  std::string message() const;
};

struct AzureOpenAiConfig {
  std::string endpoint;
  std::string deployment;
  std::string api_version;
  std::string api_key;
};

// The chat-completions URL: the endpoint without trailing slashes, then
// "/openai/deployments/{deployment}/chat/completions?api-version={api_version}".
std::string azure_chat_url(const AzureOpenAiConfig& config);

struct AzureOpenAiConfigBuilder {
  std::optional<std::string> endpoint;
  std::optional<std::string> deployment;
  std::optional<std::string> api_version;
  std::optional<std::string> api_key;

  std::expected<AzureOpenAiConfig, AzureConfigError> build() const;
};

}  // namespace rudivir::morvel
