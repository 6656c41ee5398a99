// Azure Entra credentials ("azure_entra") for Azure OpenAI: an API key sent as is, a
// workload identity that trades a federated token file for an Entra access token, or a
// managed identity whose token comes from the instance metadata service.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.h"
#include "morvel/llm/auth/token_cache.h"
#include "morvel/llm/deployment.h"

namespace rudivir::morvel::auth {

// The Azure Cognitive Services default scope; the instance metadata service takes it as
// its `resource` unchanged.
inline constexpr std::string_view kCognitiveServicesScope = "https://cognitiveservices.azure.com/.default";
// The Microsoft identity platform (override name "azure_login") and the instance metadata
// service's token URL (override name "azure_imds").
inline constexpr std::string_view kAzureLoginOrigin = "https://login.microsoftonline.com";
inline constexpr std::string_view kAzureImdsTokenUrl = "http://169.254.169.254/metadata/identity/oauth2/token";

struct AzureApiKey {
  std::string key;
};
struct AzureWorkload {
  std::string tenant_id;
  std::string client_id;
  std::string token_file;
};
struct AzureManaged {
  std::optional<std::string> client_id;  // nothing: the system-assigned identity
};

std::shared_ptr<const AuthStrategy> azure_entra_api_key(std::string key);
std::shared_ptr<const AuthStrategy> azure_entra_workload(AzureWorkload workload, AuthClocks clocks = {},
                                                         std::string scope = std::string(kCognitiveServicesScope));
std::shared_ptr<const AuthStrategy> azure_entra_managed(AzureManaged managed, AuthClocks clocks = {},
                                                        std::string scope = std::string(kCognitiveServicesScope));

// The mode the environment configures: AZURE_OPENAI_API_KEY first; then a workload identity
// when AZURE_CLIENT_ID, AZURE_TENANT_ID and AZURE_FEDERATED_TOKEN_FILE are all set; then a
// managed identity (the given client id, or the system identity when only
// AZURE_USE_MANAGED_IDENTITY is exactly "1", "true" or "TRUE"); else NoCredential.
std::expected<std::shared_ptr<const AuthStrategy>, AuthStrategyError> azure_entra_from_env(AuthClocks clocks = {});

// The lifetime an instance-metadata `expires_in` gives: a non-negative integer as is, a text
// of decimal digits (an optional leading "+") parsed, anything else an hour.
std::uint64_t imds_lifetime(const std::optional<core::Value>& expires_in);

}  // namespace rudivir::morvel::auth
