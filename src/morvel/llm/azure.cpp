/*
 * Checks the parts of an Azure OpenAI endpoint and joins them into the chat-completions URL.
 * build() gives out a configuration only after its checks pass, otherwise an AzureConfigError for
 * the first one that failed. azure_chat_url() splices the fields in without escaping, so it relies
 * on build() having vetted the deployment and version.
 */
#include "morvel/llm/azure.h"

#include <fmt/format.h>

#include "core/unicode_case.h"
#include "morvel/llm/chat.h"

namespace rudivir::morvel {

std::string AzureConfigError::message() const {
  switch (kind) {
    case Kind::EndpointMissing: return "Azure endpoint is required";
    case Kind::DeploymentMissing: return "Azure deployment name is required";
    case Kind::ApiVersionMissing: return "Azure API version is required";
    case Kind::ApiKeyMissing: return "Azure API key is required";
    case Kind::EndpointInvalid: return fmt::format("invalid Azure endpoint: {}", text);
    case Kind::ApiVersionInvalid: return fmt::format("invalid Azure API version: {}", text);
    case Kind::DeploymentInvalid: return fmt::format("invalid Azure deployment id: {}", text);
  }
  return {};
}

std::expected<AzureOpenAiConfig, AzureConfigError> AzureOpenAiConfigBuilder::build() const {
  using Kind = AzureConfigError::Kind;
  auto fail = [](Kind kind, std::string text = {}) { return std::unexpected(AzureConfigError{kind, std::move(text)}); };
  if (!endpoint) return fail(Kind::EndpointMissing);
  if (!deployment) return fail(Kind::DeploymentMissing);
  if (!api_version) return fail(Kind::ApiVersionMissing);
  if (!api_key) return fail(Kind::ApiKeyMissing);
  if (!endpoint->starts_with("https://")) return fail(Kind::EndpointInvalid, "endpoint must use HTTPS");
  const std::string& v = *api_version;
  // Indexes without a bounds check, so it may run only once the length of 10 is known.
  auto digit = [&](std::size_t i) { return v[i] >= '0' && v[i] <= '9'; };
  bool dated = v.size() == 10 && v[4] == '-' && v[7] == '-';
  // Once dated is false the && skips digit(), so a shorter text is not read past its end:
  // "2024-6-01" has 9 characters and touches no index.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) dated = dated && digit(i);
  if (!dated) return fail(Kind::ApiVersionInvalid, "api_version must be YYYY-MM-DD format");
  // A deployment that is set but empty counts as missing, before the name check would call it
  // invalid.
  if (deployment->empty()) return fail(Kind::DeploymentMissing);
  if (auto ok = validate_short_name(*deployment); !ok) return fail(Kind::DeploymentInvalid, ok.error().message());
  if (api_key->empty()) return fail(Kind::ApiKeyMissing);
  // The lowered copy serves the search alone; the configuration keeps the endpoint's own spelling.
  // If lowering yields nothing, the text is searched as given.
  std::string lower = core::unicode_to_lower(*endpoint).value_or(*endpoint);
  for (std::string_view denied :
       {"169.254.", "metadata.google", "100.100.100.200", "metadata.internal", "[::ffff:a9fe"}) {
    if (lower.find(denied) != std::string::npos) return fail(Kind::EndpointInvalid, "endpoint blocked by SSRF policy");
  }
  return AzureOpenAiConfig{*endpoint, *deployment, *api_version, *api_key};
}

std::string azure_chat_url(const AzureOpenAiConfig& config) {
  std::string_view endpoint = config.endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return fmt::format("{}/openai/deployments/{}/chat/completions?api-version={}", endpoint, config.deployment,
                     config.api_version);
}

}  // namespace rudivir::morvel
