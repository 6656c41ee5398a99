/*
 * Builds LlmDeployment values for Azure OpenAI, Bedrock and Vertex AI. A builder checks the
 * caller's names, formats the URL, passes it through cloud_endpoint, joins it with a strategy and
 * a grammar in cloud_deployment, and logs a construction event last, so a failed step leaves no
 * event. Names must be checked before formatting because they enter the URL unescaped. In the
 * family lookups an empty optional means the preset name is unknown, while a refused credential or
 * name is an error inside the optional.
 */
#include "morvel/llm/cloud_presets.h"

#include <fmt/format.h>

#include <array>

#include "core/log.h"
#include "crypto/wipe.h"
#include "morvel/llm/auth/azure_entra.h"
#include "morvel/llm/auth/exchange.h"
#include "morvel/llm/auth/gcp.h"
#include "morvel/llm/cloud_names.h"

namespace rudivir::morvel {

namespace {

constexpr std::string_view kPresetsTarget = "rudivir_morvel::llm::deployment::presets";

PresetError rejected(EndpointRejection rejection) { return PresetError{rejection}; }
PresetError refused(AuthStrategyError error) { return PresetError{std::move(error)}; }

// The built-in URL through the public-address check, then moved by its override entry.
std::expected<std::string, PresetError> cloud_endpoint(std::string_view preset, const std::string& url) {
  // The check runs on the built-in URL, so a refusal ends here before an override entry is
  // consulted.
  auto checked = checked_endpoint_url(url);
  if (!checked) return std::unexpected(rejected(checked.error()));
  // The parser writes an empty path as "/"; a template's own trailing slash stays.
  if (!url.ends_with('/') && checked->ends_with('/')) checked->pop_back();
  return apply_endpoint_override(preset, std::move(*checked));
}

// Fills the fields that the clouds share. Region and azure_api_version are left to the builders,
// which set them on the returned value.
LlmDeployment cloud_deployment(std::string_view preset, std::string endpoint, WireProtocol wire,
                               std::shared_ptr<const ModelGrammar> grammar, std::shared_ptr<const AuthStrategy> auth) {
  LlmDeployment d;
  d.preset = std::string(preset);
  d.endpoint = std::move(endpoint);
  d.wire = wire;
  d.grammar = std::move(grammar);
  d.auth = std::move(auth);
  return d;
}

// Characters that can stand in a query value as they are. "2024-10-21" passes, while
// "2024-10-21&x=1" is refused at the "&".
bool api_version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Common path of the Azure constructors, whatever the source of the credential. An empty
// api_version selects kAzureOpenAiApiVersion; a given one has to pass api_version_char character
// by character.
std::expected<LlmDeployment, PresetError> azure_build(std::string_view resource, std::string_view deployment,
                                                      std::shared_ptr<const AuthStrategy> entra,
                                                      const std::optional<std::string>& api_version) {
  // A cloud deployment never goes out without its credential.
  if (!entra) return std::unexpected(refused(AuthStrategyError{AuthStrategyError::Kind::NoCredential, "azure_entra", {}, 0}));
  // The resource becomes part of the host and the deployment a path segment, so both must pass
  // before the format call below. The first failure is returned, with the resource tested before
  // the deployment.
  if (auto ok = validate_azure_resource(resource); !ok) return std::unexpected(refused(std::move(ok.error())));
  if (auto ok = validate_azure_deployment(deployment); !ok) return std::unexpected(refused(std::move(ok.error())));
  auto endpoint = cloud_endpoint(
      "azure_openai", fmt::format("https://{}{}/openai/deployments/{}/", resource, kAzureOpenAiHostSuffix, deployment));
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  // The version is written into the request query as it is: nothing that could end or
  // extend the query passes.
  if (api_version) {
    for (char c : *api_version) {
      if (!api_version_char(c)) return std::unexpected(refused(refused_value("azure_openai", *api_version)));
    }
  }
  // `entra` is moved away here and is empty afterwards; the event below therefore names the
  // strategy with a literal instead of reading it from the pointer.
  LlmDeployment d = cloud_deployment("azure_openai", std::move(*endpoint), WireProtocol::OpenAiChat,
                                     model_grammar("azure_openai"), std::move(entra));
  d.azure_api_version = api_version.value_or(std::string(kAzureOpenAiApiVersion));
  core::log_event(core::LogLevel::Info, kPresetsTarget, "llm.deployment.azure_openai.constructed",
                  {{"deployment_preset", "azure_openai"},
                   {"resource", resource},
                   {"deployment", deployment},
                   {"auth_strategy_kind", "azure_entra"}});
  return d;
}

// One row per Bedrock model family. The preset name doubles as the grammar name:
// bedrock_family_preset hands it to model_grammar, so a new row needs a grammar under the same
// name.
struct BedrockFamily {
  std::string_view preset;
  WireProtocol wire;
};
constexpr std::array<BedrockFamily, 5> kBedrockFamilies = {{
    {"bedrock_claude", WireProtocol::AnthropicMessages},
    {"bedrock_llama", WireProtocol::OpenAiChat},
    {"bedrock_titan", WireProtocol::OpenAiChat},
    {"bedrock_mistral", WireProtocol::MistralChat},
    {"bedrock_cohere", WireProtocol::CohereGenerate},
}};

// One row per Vertex AI preset. The event and grammar names are separate from the preset name
// because several presets can share them.
struct VertexFamily {
  std::string_view preset;
  std::string_view event;  // the family of the construction event
  std::string_view path;   // the URL after the location
  WireProtocol wire;
  std::string_view grammar;
};
// vertex_llama and vertex_mistral keep their own preset names but share the path, event and
// grammar of vertex_maas. The publisher paths stop before the model id, which vertex_method_path
// adds for each request; "/endpoints/" stops before the numeric id, which vertex_preset adds while
// building the URL.
constexpr std::array<VertexFamily, 6> kVertexFamilies = {{
    {"vertex_claude", "vertex_claude", "/publishers/anthropic/models/", WireProtocol::AnthropicMessages,
     "vertex_claude"},
    {"vertex_gemini", "vertex_gemini", "/publishers/google/models/", WireProtocol::GoogleGenerateContent,
     "vertex_gemini"},
    {"vertex_maas", "vertex_maas", "/endpoints/openapi", WireProtocol::OpenAiChat, "vertex_maas"},
    {"vertex_llama", "vertex_maas", "/endpoints/openapi", WireProtocol::OpenAiChat, "vertex_maas"},
    {"vertex_mistral", "vertex_maas", "/endpoints/openapi", WireProtocol::OpenAiChat, "vertex_maas"},
    {"vertex_endpoint", "vertex_endpoint", "/endpoints/", WireProtocol::OpenAiChat, "vertex_endpoint"},
}};

}  // namespace

std::string PresetError::message() const {
  if (const auto* rejection = std::get_if<EndpointRejection>(&error)) {
    return std::string(endpoint_rejection_message(*rejection));
  }
  // The variant has two alternatives, so once the EndpointRejection test has failed this one is
  // the one held.
  return std::get<AuthStrategyError>(error).message();
}

// Wiping capacity() instead of size() also covers bytes past the end of the text, such as those a
// short token can leave in the string's internal buffer after bedrock_preset has moved it out.
BedrockBearer::~BedrockBearer() { crypto::secure_wipe(token.data(), token.capacity()); }

std::expected<LlmDeployment, PresetError> azure_openai_preset(std::string_view resource, std::string_view deployment,
                                                              std::shared_ptr<const AuthStrategy> entra) {
  // std::nullopt makes azure_build use the default API version.
  return azure_build(resource, deployment, std::move(entra), std::nullopt);
}

std::expected<LlmDeployment, PresetError> azure_openai_with_api_key(std::string_view resource,
                                                                    std::string_view deployment, std::string api_key,
                                                                    std::optional<std::string> api_version) {
  // The key moves straight into the strategy, so this function keeps no copy. azure_build refuses
  // a null strategy, whichever constructor it came from.
  return azure_build(resource, deployment, auth::azure_entra_api_key(std::move(api_key)), api_version);
}

std::expected<LlmDeployment, PresetError> azure_openai_from_env_credential(std::string_view resource,
                                                                           std::string_view deployment) {
  auto entra = auth::azure_entra_from_env();
  // A credential failure is reported before the resource and deployment names are looked at, so it
  // hides a bad name until it is solved.
  if (!entra) return std::unexpected(refused(std::move(entra.error())));
  return azure_openai_preset(resource, deployment, std::move(*entra));
}

std::expected<AwsSigV4Parts, AuthStrategyError> build_sigv4_parts(std::string region, std::string access_key_id,
                                                                  std::string secret_access_key,
                                                                  std::optional<std::string> session_token) {
  // The strings are this function's own copies. On a refused region nothing takes them over, and
  // plain destruction would release their buffers with the text still inside, so each is wiped
  // over its full capacity. On success they move into AwsCredentials instead.
  if (auto ok = check_bedrock_region(region); !ok) {
    crypto::secure_wipe(access_key_id.data(), access_key_id.capacity());
    crypto::secure_wipe(secret_access_key.data(), secret_access_key.capacity());
    if (session_token) crypto::secure_wipe(session_token->data(), session_token->capacity());
    return std::unexpected(std::move(ok.error()));
  }
  AwsSigV4Parts parts;
  parts.region = std::move(region);
  parts.credentials =
      auth::AwsCredentials(std::move(access_key_id), std::move(secret_access_key), std::move(session_token));
  return parts;
}

std::expected<std::shared_ptr<const AuthStrategy>, PresetError> gcp_strategy_for_path(
    const std::optional<std::string>& credentials_path) {
  // Only the presence of the optional is tested: an empty string still counts as a path and goes
  // to gcp_auth_from_file, without falling back to the environment.
  auto strategy = credentials_path ? auth::gcp_auth_from_file(*credentials_path) : auth::gcp_auth_from_env();
  if (!strategy) return std::unexpected(refused(std::move(strategy.error())));
  return std::move(*strategy);
}

std::expected<LlmDeployment, PresetError> bedrock_preset(std::string_view preset, WireProtocol wire,
                                                         std::shared_ptr<const ModelGrammar> grammar,
                                                         std::string_view region, BedrockAuth auth) {
  // The table is checked before any URL is formed from the region.
  if (auto ok = check_bedrock_region(region); !ok) return std::unexpected(refused(std::move(ok.error())));
  // The region is one of the kBedrockRegions entries by now, so the host is made of fixed text
  // only. For "us-east-1" it reads "bedrock-runtime.us-east-1.amazonaws.com".
  auto endpoint = cloud_endpoint(preset, fmt::format("https://{}{}{}", kBedrockHostPrefix, region, kBedrockHostSuffix));
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  std::shared_ptr<const AuthStrategy> strategy;
  // BedrockAuth holds one of two alternatives. get_if returns null for a bearer token, so the
  // std::get in the else branch always finds the type it asks for.
  if (auto* sigv4 = std::get_if<AwsSigV4Parts>(&auth)) {
    strategy = auth::aws_sigv4_strategy(std::move(sigv4->region), std::move(sigv4->service),
                                        std::move(sigv4->credentials));
  } else {
    strategy = aws_bearer_token_strategy(std::move(std::get<BedrockBearer>(auth).token));
  }
  LlmDeployment d = cloud_deployment(preset, std::move(*endpoint), wire, std::move(grammar), std::move(strategy));
  d.region = std::string(region);
  // `strategy` has been moved into the deployment, so its name has to be read through d.auth.
  core::log_event(core::LogLevel::Info, kPresetsTarget, "llm.deployment.bedrock.constructed",
                  {{"deployment_preset", preset}, {"region", region}, {"auth_strategy_kind", d.auth->name()}});
  return d;
}

std::optional<std::expected<LlmDeployment, PresetError>> bedrock_family_preset(std::string_view preset,
                                                                               std::string_view region,
                                                                               BedrockAuth auth) {
  for (const auto& family : kBedrockFamilies) {
    if (family.preset == preset) {
      // Moving `auth` inside the loop is sound because the function returns at once; no later
      // iteration can see the emptied value.
      return bedrock_preset(family.preset, family.wire, model_grammar(family.preset), region, std::move(auth));
    }
  }
  return std::nullopt;
}

std::optional<std::expected<LlmDeployment, PresetError>> vertex_preset(std::string_view preset,
                                                                       std::string_view project,
                                                                       std::string_view region,
                                                                       std::optional<std::string_view> endpoint_id,
                                                                       std::shared_ptr<const AuthStrategy> auth) {
  const VertexFamily* family = nullptr;
  for (const auto& f : kVertexFamilies) {
    if (f.preset == preset) family = &f;
  }
  // The name is looked up before the credential and the other arguments are checked, so a caller
  // can tell a preset that is not in the table from one that was refused.
  if (family == nullptr) return std::nullopt;
  using Result = std::expected<LlmDeployment, PresetError>;
  if (!auth) {
    return Result(std::unexpect, refused(AuthStrategyError{AuthStrategyError::Kind::NoCredential, "gcp_oauth", {}, 0}));
  }
  // The remaining checks run in a fixed order, project, region, then endpoint id, and the first
  // failure decides the error.
  if (!is_gcp_project_id(project)) return Result(std::unexpect, refused(refused_value("gcp_oauth", project)));
  if (auto ok = resolve_cloud_region(region); !ok) return Result(std::unexpect, refused(std::move(ok.error())));
  const bool endpoint_family = family->preset == "vertex_endpoint";
  if (endpoint_family) {
    // A missing id becomes an empty view, which is_vertex_endpoint_id refuses. Past this block
    // *endpoint_id is known to hold a value for vertex_endpoint; the other families ignore the
    // argument.
    std::string_view id = endpoint_id.value_or(std::string_view());
    if (!is_vertex_endpoint_id(id)) return Result(std::unexpect, refused(refused_value("gcp_oauth", id)));
  }
  // This mapping accepts any text and relies on the region check above. For "eu" the URL gets
  // location "eu" while the deployment's region becomes "europe-west3"; the event still logs the
  // caller's "eu".
  VertexHost host = vertex_endpoint_for_region(region);
  std::string url = fmt::format("https://{}/v1/projects/{}/locations/{}{}", host.host, project, host.location,
                                family->path);
  // With project "my-proj1", region "us-east5" and id "123", the path becomes
  // "/v1/projects/my-proj1/locations/us-east5/endpoints/123".
  if (endpoint_family) url += *endpoint_id;
  auto endpoint = cloud_endpoint(preset, url);
  if (!endpoint) return Result(std::unexpect, std::move(endpoint.error()));
  LlmDeployment d =
      cloud_deployment(family->preset, std::move(*endpoint), family->wire, model_grammar(family->grammar), std::move(auth));
  // The region may be moved out only now, after the URL has been formatted from the other members
  // of `host`.
  d.region = std::move(host.region);
  core::log_event(core::LogLevel::Info, kPresetsTarget, fmt::format("llm.deployment.{}.constructed", family->event),
                  {{"deployment_preset", family->preset},
                   {"project", project},
                   {"region", region},
                   {"auth_strategy_kind", d.auth->name()}});
  return Result(std::move(d));
}

// The prefix tests accept any name that starts that way, even one absent from the family tables;
// the other names must match exactly. The result refers to string literals, not to the argument,
// so it stays valid after `preset` is gone.
std::optional<std::string_view> endpoint_override_name(std::string_view preset) noexcept {
  if (preset.starts_with("bedrock_")) return "bedrock";
  if (preset.starts_with("vertex_")) return "vertex";
  static constexpr std::string_view kNamed[] = {
      "azure_openai", "openai",   "anthropic", "google",   "cohere",     "mistral",     "perplexity",
      "huggingface",  "huggingface_chat",      "deepseek", "groq",       "together",    "fireworks",
      "openrouter",   "ollama",   "docker_model_runner"};
  for (std::string_view name : kNamed) {
    if (name == preset) return name;
  }
  return std::nullopt;
}

std::string apply_endpoint_override(std::string_view preset, std::string url) {
  auto name = endpoint_override_name(preset);
  if (!name) return url;
  const bool slash = url.ends_with('/');
  std::string moved = auth::credential_target(*name, url).url;
  // The parser writes an empty path as "/": keep the endpoint's own form.
  if (!slash) {
    while (moved.ends_with('/') && !moved.ends_with("://")) moved.pop_back();
  }
  return moved;
}

}  // namespace rudivir::morvel
