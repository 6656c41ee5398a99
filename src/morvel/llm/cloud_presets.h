// Cloud preset deployments: Azure OpenAI deployments of a resource, AWS Bedrock model
// families in a region (bearer token or SigV4), and Google Vertex AI publisher,
// model-as-a-service and self-deployed endpoint models in a project and region. Every
// caller name is checked before it reaches a host or a path, the URL passes the endpoint
// address policy, and each built deployment emits its construction event.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "morvel/llm/auth/sigv4.h"
#include "morvel/llm/deployment.h"
#include "morvel/llm/presets.h"

namespace rudivir::morvel {

// The failure of a preset constructor: the endpoint failed the address policy, or a name,
// region or credential was refused.
struct PresetError {
  std::variant<EndpointRejection, AuthStrategyError> error;
  // The rejection's message or the credential error's; also the text of the Python
  // ValueError the binding raises.
  std::string message() const;
};

// The Azure OpenAI API version a preset starts with.
inline constexpr std::string_view kAzureOpenAiApiVersion = "2024-10-21";
// The Azure OpenAI host suffix (after the resource name) and the Bedrock runtime host form.
inline constexpr std::string_view kAzureOpenAiHostSuffix = ".openai.azure.com";
inline constexpr std::string_view kBedrockHostPrefix = "bedrock-runtime.";
inline constexpr std::string_view kBedrockHostSuffix = ".amazonaws.com";

// Azure OpenAI with the given "azure_entra" strategy: resource and deployment checked, URL
// "https://{resource}.openai.azure.com/openai/deployments/{deployment}/", API version
// 2024-10-21, grammar azure_openai.
std::expected<LlmDeployment, PresetError> azure_openai_preset(std::string_view resource, std::string_view deployment,
                                                              std::shared_ptr<const AuthStrategy> entra);
// The same with an API key sent as "api-key"; a caller's api_version replaces the default
// and must consist of [A-Za-z0-9._-] (it is written into the query as it is).
std::expected<LlmDeployment, PresetError> azure_openai_with_api_key(std::string_view resource,
                                                                    std::string_view deployment, std::string api_key,
                                                                    std::optional<std::string> api_version = {});
// The same with the credential AZURE_* variables configure.
std::expected<LlmDeployment, PresetError> azure_openai_from_env_credential(std::string_view resource,
                                                                           std::string_view deployment);

// The parts of a Bedrock SigV4 strategy.
struct AwsSigV4Parts {
  std::string region;
  std::string service = "bedrock";
  auth::AwsCredentials credentials;
};

// A Bedrock bearer token, wiped when released.
struct BedrockBearer {
  std::string token;
  explicit BedrockBearer(std::string t) : token(std::move(t)) {}
  BedrockBearer(BedrockBearer&&) = default;
  BedrockBearer& operator=(BedrockBearer&&) = default;
  ~BedrockBearer();
};

using BedrockAuth = std::variant<AwsSigV4Parts, BedrockBearer>;

// The SigV4 parts for a Bedrock region; a region outside the table is "region not in
// allowlist: {}" and the credential texts are wiped before they are released.
std::expected<AwsSigV4Parts, AuthStrategyError> build_sigv4_parts(std::string region, std::string access_key_id,
                                                                  std::string secret_access_key,
                                                                  std::optional<std::string> session_token = {});

// The Google strategy of a Vertex deployment: the credential file at `credentials_path`
// when one is named, else Application Default Credentials from the environment. Fails
// before any deployment is built, so none exists without a strategy.
std::expected<std::shared_ptr<const AuthStrategy>, PresetError> gcp_strategy_for_path(
    const std::optional<std::string>& credentials_path);

// A Bedrock deployment: region checked (exact, case-sensitive), URL on the region's runtime
// host, endpoint region = the region, "aws_sigv4" or "aws_bearer_token" strategy.
std::expected<LlmDeployment, PresetError> bedrock_preset(std::string_view preset, WireProtocol wire,
                                                         std::shared_ptr<const ModelGrammar> grammar,
                                                         std::string_view region, BedrockAuth auth);
// The five families by name ("bedrock_claude", "bedrock_llama", "bedrock_titan",
// "bedrock_mistral", "bedrock_cohere"), with their wire protocol and grammar; nothing for
// another name.
std::optional<std::expected<LlmDeployment, PresetError>> bedrock_family_preset(std::string_view preset,
                                                                               std::string_view region,
                                                                               BedrockAuth auth);

// A Vertex AI deployment for "vertex_claude", "vertex_gemini", "vertex_maas",
// "vertex_llama", "vertex_mistral" or "vertex_endpoint" (which needs `endpoint_id`): project
// ^[a-z][a-z0-9-]{5,29}$, region resolved, endpoint id ^[0-9]{1,20}$ (both refusals as
// "gcp_oauth" with the fingerprint); the strategy is the caller's Google credential.
// Nothing for another preset name.
std::optional<std::expected<LlmDeployment, PresetError>> vertex_preset(std::string_view preset,
                                                                       std::string_view project,
                                                                       std::string_view region,
                                                                       std::optional<std::string_view> endpoint_id,
                                                                       std::shared_ptr<const AuthStrategy> auth);

// The name of the RUDIVIR_BASE_URL_OVERRIDES entry that moves a preset's built-in endpoint:
// "bedrock" for the Bedrock families, "vertex" for the Vertex AI ones, the preset name
// for the fixed presets and "azure_openai"; nothing for caller-URL presets.
std::optional<std::string_view> endpoint_override_name(std::string_view preset) noexcept;
// `url` with scheme, host and port of that override entry, when one is set (path and query
// kept); unchanged otherwise.
std::string apply_endpoint_override(std::string_view preset, std::string url);

}  // namespace rudivir::morvel
