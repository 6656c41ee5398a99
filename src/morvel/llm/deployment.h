// Deployments of the language-model client: model grammars, credential strategies,
// wire protocols, the deployment record, and routing a request between deployments
// and direct provider roads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/client.h"
#include "morvel/llm/chat.h"
#include "morvel/llm/provider.h"

namespace rudivir::morvel {

enum class ReasoningMode : std::uint8_t { No, Yes, Detect };

// What a grammar resolves a caller's model name to.
struct ResolvedModel {
  std::string model_id;
  // No grammar fills these headers; the client sends them when one does.
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::optional<float> temperature_floor;
  // The two OpenAI flags handed to the OpenAI body writer: Detect is "unset" (the writer
  // classifies the model itself); the azure_openai grammar sets both.
  ReasoningMode reasoning = ReasoningMode::Detect;
  bool use_max_completion_tokens = false;
};

struct ModelGrammarError {
  enum class Kind : std::uint8_t { InvalidModelId, NotInGrammar };
  Kind kind = Kind::InvalidModelId;
  std::string grammar;       // NotInGrammar
  std::size_t length = 0;    // InvalidModelId
  std::string fingerprint;   // InvalidModelId
  // "caller_model failed validation (length {}, fingerprint {})" or
  // "caller_model is not valid for grammar '{}'".
  std::string message() const;
  friend bool operator==(const ModelGrammarError&, const ModelGrammarError&) = default;
};

// Which model identifiers a preset family accepts and what is sent for them. Grammars are
// stateless singletons shared by every deployment of the family.
class ModelGrammar {
 public:
  virtual ~ModelGrammar() = default;
  virtual std::expected<ResolvedModel, ModelGrammarError> resolve(std::string_view model) const = 0;
  virtual std::string_view name() const noexcept = 0;
  // Deployments whose grammar routes last are tried after all others (vertex_endpoint).
  virtual bool routes_last() const noexcept = 0;
};

// The base check of caller model identifiers: [a-zA-Z0-9._:/@-]{1,256} and no ".." segment.
std::expected<void, ModelGrammarError> check_caller_model(std::string_view model);

// The grammar of that name: the open ones ("openai_chat", "google_generate_content",
// "cohere_generate", "mistral_chat", "ollama_native", "huggingface_inference",
// "vertex_endpoint"), "anthropic_messages", and the cloud ones ("azure_openai",
// "vertex_claude", "vertex_gemini", "vertex_maas", "bedrock_claude", "bedrock_llama",
// "bedrock_titan", "bedrock_mistral", "bedrock_cohere"); nothing for other names.
std::shared_ptr<const ModelGrammar> model_grammar(std::string_view name);
// The open grammars only (the caller-model expression, identifiers unchanged).
std::shared_ptr<const ModelGrammar> open_grammar(std::string_view name);
// "anthropic_messages": open, with a temperature floor of 0.0 for claude-opus-4-8 names.
std::shared_ptr<const ModelGrammar> anthropic_grammar();

struct AuthStrategyError {
  enum class Kind : std::uint8_t {
    NoCredential,
    UpstreamRejected,
    Expired,
    RegionNotAllowed,
    InvalidRegion,
    RegionRequired,
    UnsupportedGcpCredentialType,
    UnsupportedConfiguration,
    InvalidApiKey,
  };
  Kind kind = Kind::NoCredential;
  std::string first;   // strategy name, region or credential type
  std::string second;  // fingerprint, strategy name or detail
  std::size_t length = 0;
  std::string message() const;
};

// A deployment's credential: yields its static credential, if any, and writes itself
// into each outgoing request. Shared by every clone of a deployment; a strategy's only
// mutable state is its token cache (minting strategies) or credential cell (SigV4).
class AuthStrategy {
 public:
  virtual ~AuthStrategy() = default;
  // The kind word: "api_key_bearer", "gcp_oauth", "aws_sigv4", ...
  virtual std::string_view name() const noexcept = 0;
  // The static API key, when the strategy has one and every byte of it is printable ASCII.
  virtual std::optional<std::string> static_credential() const = 0;
  // Adds the credential headers without waiting: the static strategies' whole work; a
  // minting strategy adds its cached token while it is fresh and otherwise fails with
  // Expired (only authorize mints).
  virtual std::expected<void, AuthStrategyError> apply(http::Request& request) const = 0;
  // Adds the credential headers, minting a token first when the cached one has 60 s or less
  // left. Never retries: a failed mint is the caller's error, and a later call mints again.
  // `request` must outlive the awaited call.
  virtual boost::asio::awaitable<std::expected<void, AuthStrategyError>> authorize(http::Request& request) const;
  // Marks a cached token expired (minting strategies); SigV4 fails with Expired; the others
  // have nothing to discard.
  virtual boost::asio::awaitable<std::expected<void, AuthStrategyError>> invalidate() const;
};

enum class StaticKeyForm : std::uint8_t {
  Bearer,
  XApiKey,
  XGoogApiKey,
  Anthropic,
  None,
  AnthropicApiKey,
  AwsBearerToken,
};
// "api_key_bearer", "api_key_x_api_key", "api_key_x_goog_api_key", "api_key_anthropic",
// "static_none", "anthropic_api_key" (the Anthropic presets' own strategy: same headers),
// "aws_bearer_token" (Authorization: Bearer, no static key). A key with a byte outside
// 33..126 fails every request with InvalidApiKey; an empty key passes. The key is wiped
// when the strategy is released.
std::shared_ptr<const AuthStrategy> static_key_strategy(StaticKeyForm form, std::string key);
// The Bedrock bearer-token strategy ("aws_bearer_token").
std::shared_ptr<const AuthStrategy> aws_bearer_token_strategy(std::string token);

// True when every byte lies in 0x21..0x7E (printable ASCII, no space); the empty key passes.
bool printable_key(std::string_view key) noexcept;

enum class WireProtocol : std::uint8_t {
  OpenAiChat,
  AnthropicMessages,
  GoogleGenerateContent,
  CohereGenerate,
  MistralChat,
  OllamaNative,
  HuggingFaceInference,
};
// "openai_chat", "anthropic_messages", ...
std::string_view wire_protocol_name(WireProtocol protocol) noexcept;

// The deployment's own transport defaults; the client's request loop uses its own settings.
struct RetryPolicy {
  std::uint32_t max_retries = 3;
  std::chrono::milliseconds initial_backoff{500};
  std::chrono::seconds backoff_cap{60};
};

struct LlmDeployment {
  std::string preset;
  std::string endpoint;
  std::optional<std::string> default_model;
  std::shared_ptr<const ModelGrammar> grammar;
  std::optional<std::set<std::string, std::less<>>> allowed_models;
  std::shared_ptr<const AuthStrategy> auth;
  WireProtocol wire = WireProtocol::OpenAiChat;
  std::optional<std::string> azure_api_version;
  // The endpoint's region: the Bedrock region, or the Vertex AI region value; nothing for
  // every other preset.
  std::optional<std::string> region;
  RetryPolicy retry_policy;
  std::chrono::seconds timeout{60};
  // The endpoint passed the loopback guard (local presets): the client may reach its origin
  // through the loopback-admitting HTTP client.
  bool loopback_endpoint = false;
};

// What a preset as a whole can carry (its wire protocol and endpoint), looked up by the
// exact preset name; a name the table does not list supports nothing.
struct DeploymentCapabilities {
  bool tools = false;
  bool vision = false;
  bool batch = false;
  bool caching = false;
  bool audio = false;
  friend bool operator==(const DeploymentCapabilities&, const DeploymentCapabilities&) = default;
};
DeploymentCapabilities deployment_supports(std::string_view preset) noexcept;
inline DeploymentCapabilities deployment_capabilities(std::string_view preset) noexcept {
  return deployment_supports(preset);
}

struct HostingKind {
  enum class Kind : std::uint8_t { Direct, VertexPublisher, VertexOther, Bedrock };
  Kind kind = Kind::Direct;
  std::string_view publisher;  // "anthropic" or "google" for VertexPublisher
  friend bool operator==(const HostingKind&, const HostingKind&) = default;
};
HostingKind deployment_hosting_kind(const LlmDeployment& deployment) noexcept;

struct ProviderRoute {
  LlmProvider provider;
  std::string base_url;
  std::optional<std::string> credential;
};
std::optional<ProviderRoute> direct_preset_route(const LlmDeployment& deployment);

bool deployment_accepts_model(std::string_view model, const LlmDeployment& deployment);

// The deployment that serves `model`, or nothing for the direct road; may emit the
// shadowing warning.
const LlmDeployment* select_deployment(std::span<const LlmDeployment> deployments, std::string_view model);

// The request URL of a deployment: the endpoint with the provider method path where the
// hosting needs one (Vertex AI, Bedrock), else the endpoint plus the wire's own path.
std::expected<std::string, PathSpliceError> vertex_method_path(std::string_view endpoint, const HostingKind& hosting,
                                                           WireProtocol wire, std::string_view model_id, bool stream);
std::string append_azure_api_version(std::string url, const LlmDeployment& deployment);

}  // namespace rudivir::morvel
