/*
 * Routes a model name to a deployment, forms its request URL, and supplies the strategies that put
 * a fixed key into request headers. select_deployment looks for a deployment outside the direct
 * provider routes, which direct_preset_route describes. vertex_method_path builds the URL from
 * hosting kind, wire protocol and model id, and append_azure_api_version may add a query parameter
 * to a URL. The preset name is the key into the capability, hosting and route tables, so a new
 * preset has to be considered for each of them.
 */
#include "morvel/llm/deployment.h"

#include <fmt/format.h>

#include <array>

#include "core/log.h"
#include "crypto/wipe.h"
#include "morvel/llm/chat.h"

namespace rudivir::morvel {

namespace {

constexpr std::string_view kClientTarget = "rudivir_morvel::llm::client";

// Holds one key and writes it in the header form chosen at construction. Copying is deleted, so
// the stored key is not duplicated along with the object and the destructor wipes the one it owns.
class StaticKeyStrategy final : public AuthStrategy {
 public:
  StaticKeyStrategy(StaticKeyForm form, std::string key) : form_(form), key_(std::move(key)) {}
  ~StaticKeyStrategy() override { crypto::secure_wipe(key_.data(), key_.capacity()); }
  StaticKeyStrategy(const StaticKeyStrategy&) = delete;
  StaticKeyStrategy& operator=(const StaticKeyStrategy&) = delete;

  std::string_view name() const noexcept override {
    // Anthropic and AnthropicApiKey send the same headers; this name is the only thing that tells
    // them apart.
    switch (form_) {
      case StaticKeyForm::Bearer: return "api_key_bearer";
      case StaticKeyForm::XApiKey: return "api_key_x_api_key";
      case StaticKeyForm::XGoogApiKey: return "api_key_x_goog_api_key";
      case StaticKeyForm::Anthropic: return "api_key_anthropic";
      case StaticKeyForm::None: return "static_none";
      case StaticKeyForm::AnthropicApiKey: return "anthropic_api_key";
      case StaticKeyForm::AwsBearerToken: return "aws_bearer_token";
    }
    // Reached only if form_ holds a value outside the enumerators listed above.
    return "static_none";
  }
  std::optional<std::string> static_credential() const override {
    // An AWS bearer token is still sent by apply(); it is just not handed out through this
    // accessor.
    if (form_ == StaticKeyForm::None || form_ == StaticKeyForm::AwsBearerToken) return std::nullopt;
    // A key that could not be sent as a header is no credential to hand on either.
    if (!printable_key(key_)) return std::nullopt;
    return key_;
  }
  std::expected<void, AuthStrategyError> apply(http::Request& request) const override {
    // None succeeds without touching the request. The other forms append headers without replacing
    // existing ones, so applying a strategy twice to one request would add its key twice.
    if (form_ == StaticKeyForm::None) return {};
    // A key is spliced into a header line: refuse anything that could end or bend it.
    if (!printable_key(key_)) {
      // The error carries the key's length in its last field and none of its text.
      return std::unexpected(
          AuthStrategyError{AuthStrategyError::Kind::InvalidApiKey, std::string(name()), {}, key_.size()});
    }
    switch (form_) {
      case StaticKeyForm::Bearer:
      case StaticKeyForm::AwsBearerToken: request.headers.push_back({"Authorization", "Bearer " + key_}); break;
      case StaticKeyForm::XApiKey: request.headers.push_back({"x-api-key", key_}); break;
      case StaticKeyForm::XGoogApiKey: request.headers.push_back({"x-goog-api-key", key_}); break;
      case StaticKeyForm::Anthropic:
      case StaticKeyForm::AnthropicApiKey:
        request.headers.push_back({"x-api-key", key_});
        request.headers.push_back({"anthropic-version", "2023-06-01"});
        break;
      case StaticKeyForm::None: break;
    }
    return {};
  }

 private:
  StaticKeyForm form_;
  std::string key_;
};

}  // namespace

// What `first` and `second` hold depends on the kind. `first` is the strategy name for
// NoCredential but the region for RegionNotAllowed, and for UnsupportedGcpCredentialType it is the
// credential type, with the strategy in `second`. Code that builds an error must fill them to suit
// the sentence printed here.
std::string AuthStrategyError::message() const {
  switch (kind) {
    case Kind::NoCredential: return fmt::format("auth strategy '{}' has no credential configured", first);
    case Kind::UpstreamRejected:
      return fmt::format("auth strategy '{}' rejected by upstream (fingerprint: {})", first, second);
    case Kind::Expired: return "auth credential expired; refresh required";
    case Kind::RegionNotAllowed: return fmt::format("region not in allowlist: {}", first);
    case Kind::InvalidRegion: return fmt::format("invalid AWS region format: {}", first);
    case Kind::RegionRequired: return fmt::format("auth strategy '{}' requires a region; set AWS_REGION", first);
    case Kind::UnsupportedGcpCredentialType:
      return fmt::format("unsupported GCP credential type '{}' for strategy '{}'", first, second);
    case Kind::UnsupportedConfiguration:
      return fmt::format("auth strategy '{}' unsupported configuration: {}", first, second);
    case Kind::InvalidApiKey:
      return fmt::format("auth strategy '{}' api_key contains a control character or non-ASCII byte (len={})", first,
                         length);
  }
  return {};
}

std::shared_ptr<const AuthStrategy> static_key_strategy(StaticKeyForm form, std::string key) {
  return std::make_shared<StaticKeyStrategy>(form, std::move(key));
}

std::shared_ptr<const AuthStrategy> aws_bearer_token_strategy(std::string token) {
  return std::make_shared<StaticKeyStrategy>(StaticKeyForm::AwsBearerToken, std::move(token));
}

bool printable_key(std::string_view key) noexcept {
  // Only bytes 0x21 to 0x7E pass, so a space, CR, LF, DEL or non-ASCII byte fails. Reading them as
  // unsigned char keeps bytes from 0x80 up as values above 0x7E. An empty key has no byte to fail
  // and passes.
  for (unsigned char c : key) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// Forwards to the synchronous apply(), so it finishes without waiting for anything. The request is
// held by reference and has to stay alive until the coroutine has been awaited.
boost::asio::awaitable<std::expected<void, AuthStrategyError>> AuthStrategy::authorize(http::Request& request) const {
  co_return apply(request);
}

// Succeeds without changing any state.
boost::asio::awaitable<std::expected<void, AuthStrategyError>> AuthStrategy::invalidate() const { co_return std::expected<void, AuthStrategyError>{}; }

std::string_view wire_protocol_name(WireProtocol protocol) noexcept {
  switch (protocol) {
    case WireProtocol::OpenAiChat: return "openai_chat";
    case WireProtocol::AnthropicMessages: return "anthropic_messages";
    case WireProtocol::GoogleGenerateContent: return "google_generate_content";
    case WireProtocol::CohereGenerate: return "cohere_generate";
    case WireProtocol::MistralChat: return "mistral_chat";
    case WireProtocol::OllamaNative: return "ollama_native";
    case WireProtocol::HuggingFaceInference: return "huggingface_inference";
  }
  return "openai_chat";
}

// Finds the preset by exact name in a fixed table. A name without a row, such as "deepseek" or
// "vertex_endpoint", gets default-constructed flags.
DeploymentCapabilities deployment_supports(std::string_view preset) noexcept {
  struct Row {
    std::string_view preset;
    DeploymentCapabilities flags;
  };
  // The flags are given by position, so these sets depend on the member order of
  // DeploymentCapabilities. kVertexClaude, for instance, differs from kAnthropic in the third flag
  // alone.
  static constexpr DeploymentCapabilities kAll{true, true, true, true, true};
  static constexpr DeploymentCapabilities kAnthropic{true, true, true, true, false};
  static constexpr DeploymentCapabilities kGoogle{true, true, false, true, true};
  static constexpr DeploymentCapabilities kVertexClaude{true, true, false, true, false};
  static constexpr DeploymentCapabilities kBedrockOpen{true, false, true, false, false};
  static constexpr DeploymentCapabilities kToolsVision{true, true, false, false, false};
  static constexpr DeploymentCapabilities kToolsOnly{true, false, false, false, false};
  static constexpr Row kRows[] = {
      {"openai", kAll},
      {"openai_from_env", kAll},
      {"openai_compatible", kAll},
      {"azure_openai", kAll},
      {"anthropic", kAnthropic},
      {"anthropic_from_env", kAnthropic},
      {"anthropic_compatible", kAnthropic},
      {"bedrock_claude", kAnthropic},
      {"google", kGoogle},
      {"google_from_env", kGoogle},
      {"vertex_gemini", kGoogle},
      {"vertex_claude", kVertexClaude},
      {"bedrock_llama", kBedrockOpen},
      {"bedrock_titan", kBedrockOpen},
      {"bedrock_mistral", kBedrockOpen},
      {"bedrock_cohere", kBedrockOpen},
      {"groq", kToolsVision},
      {"groq_from_env", kToolsVision},
      {"mistral", kToolsVision},
      {"mistral_from_env", kToolsVision},
      {"ollama", kToolsVision},
      {"ollama_default", kToolsVision},
      {"cohere", kToolsOnly},
      {"cohere_from_env", kToolsOnly},
      {"vertex_maas", kToolsOnly},
      {"vertex_llama", kToolsOnly},
      {"vertex_mistral", kToolsOnly},
      {"huggingface_chat", kToolsOnly},
  };
  for (const auto& row : kRows) {
    if (row.preset == preset) return row.flags;
  }
  return {};
}

// Compares whole preset names, not prefixes. A new Bedrock or Vertex AI preset that is not added
// here gets the default HostingKind, and both direct_preset_route and vertex_method_path would
// then act on that default.
HostingKind deployment_hosting_kind(const LlmDeployment& deployment) noexcept {
  std::string_view preset = deployment.preset;
  if (preset == "vertex_claude") return {HostingKind::Kind::VertexPublisher, "anthropic"};
  if (preset == "vertex_gemini") return {HostingKind::Kind::VertexPublisher, "google"};
  if (preset == "vertex_maas" || preset == "vertex_llama" || preset == "vertex_mistral" ||
      preset == "vertex_endpoint") {
    // No publisher is set for these: vertex_method_path leaves its hosting switch for them and
    // picks the path by wire protocol.
    return {HostingKind::Kind::VertexOther, {}};
  }
  if (preset == "bedrock_llama" || preset == "bedrock_titan" || preset == "bedrock_claude" ||
      preset == "bedrock_cohere" || preset == "bedrock_mistral") {
    return {HostingKind::Kind::Bedrock, {}};
  }
  return {};
}

// Gives the provider, base URL and static key for a preset that maps straight to a provider. Not
// being hosted is not enough, as the preset also needs a row: "azure_openai" has none, so it
// yields nothing and stays a candidate in select_deployment.
std::optional<ProviderRoute> direct_preset_route(const LlmDeployment& deployment) {
  if (deployment_hosting_kind(deployment).kind != HostingKind::Kind::Direct) return std::nullopt;
  struct Entry {
    std::string_view preset;
    LlmProvider provider;
  };
  static constexpr Entry kRoutes[] = {
      {"openai", LlmProvider::OpenAi},
      {"openai_from_env", LlmProvider::OpenAi},
      {"openai_compatible", LlmProvider::OpenAi},
      {"groq", LlmProvider::OpenAi},
      {"groq_from_env", LlmProvider::OpenAi},
      {"together", LlmProvider::OpenAi},
      {"together_from_env", LlmProvider::OpenAi},
      {"fireworks", LlmProvider::OpenAi},
      {"fireworks_from_env", LlmProvider::OpenAi},
      {"openrouter", LlmProvider::OpenAi},
      {"openrouter_from_env", LlmProvider::OpenAi},
      {"llama_cpp", LlmProvider::OpenAi},
      {"lm_studio", LlmProvider::OpenAi},
      {"huggingface_chat", LlmProvider::OpenAi},
      {"anthropic", LlmProvider::Anthropic},
      {"anthropic_from_env", LlmProvider::Anthropic},
      {"anthropic_compatible", LlmProvider::Anthropic},
      {"google", LlmProvider::Google},
      {"google_from_env", LlmProvider::Google},
      {"mistral", LlmProvider::Mistral},
      {"mistral_from_env", LlmProvider::Mistral},
      {"cohere", LlmProvider::Cohere},
      {"cohere_from_env", LlmProvider::Cohere},
      {"ollama", LlmProvider::Ollama},
      {"huggingface", LlmProvider::HuggingFace},
      {"huggingface_from_env", LlmProvider::HuggingFace},
      {"perplexity", LlmProvider::Perplexity},
      {"perplexity_from_env", LlmProvider::Perplexity},
      {"docker_model_runner", LlmProvider::Docker},
      {"deepseek", LlmProvider::DeepSeek},
      {"deepseek_from_env", LlmProvider::DeepSeek},
  };
  for (const auto& entry : kRoutes) {
    if (entry.preset != deployment.preset) continue;
    // Trailing slashes go first so that the "/v1" test sees the real end. For Anthropic, "host/"
    // becomes "host/v1", while "host/v1/" becomes "host/v1" and gets no second suffix.
    std::string base = deployment.endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (entry.provider == LlmProvider::Anthropic && !base.ends_with("/v1")) base += "/v1";
    std::optional<std::string> credential;
    // The credential stays empty when there is no strategy or when the strategy has no static key
    // to hand on.
    if (deployment.auth) credential = deployment.auth->static_credential();
    return ProviderRoute{entry.provider, std::move(base), std::move(credential)};
  }
  return std::nullopt;
}

bool deployment_accepts_model(std::string_view model, const LlmDeployment& deployment) {
  // No allowed_models means no restriction, whereas a list that is present but empty refuses every
  // model. Passing the list is not sufficient: the grammar must also resolve the name, and a
  // deployment without a grammar accepts nothing.
  if (deployment.allowed_models) {
    const auto& allowed = *deployment.allowed_models;
    if (allowed.empty() || !allowed.contains(model)) return false;
  }
  return deployment.grammar && deployment.grammar->resolve(model).has_value();
}

// The result points into `deployments` and is valid only as long as that storage. nullptr means no
// non-direct deployment was chosen: the span is empty, a direct deployment claims the model as its
// default, or no candidate accepts it.
const LlmDeployment* select_deployment(std::span<const LlmDeployment> deployments, std::string_view model) {
  if (deployments.empty()) return nullptr;
  // A direct deployment whose default_model equals the name wins before any grammar is tried, even
  // if a non-direct deployment earlier in the span would accept the model.
  for (const auto& d : deployments) {
    if (d.default_model && *d.default_model == model && direct_preset_route(d)) return nullptr;
  }
  const LlmDeployment* selected = nullptr;
  // Grammars whose routes_last() is false get the first pass, the rest the second. If a catch-all
  // deployment at index 0 and a specific one at index 1 both accept the model, index 1 is chosen;
  // within one pass the earlier entry wins.
  for (bool catch_all : {false, true}) {
    for (const auto& d : deployments) {
      if (!d.grammar || d.grammar->routes_last() != catch_all || direct_preset_route(d)) continue;
      if (deployment_accepts_model(model, d)) {
        selected = &d;
        break;
      }
    }
    // The break above leaves only the inner loop. Without this one the second pass could replace a
    // specific match with a catch-all.
    if (selected != nullptr) break;
  }
  if (selected == nullptr) return nullptr;
  // This loop only reports and leaves the selection as it is. It warns once, at the first direct
  // deployment whose grammar also resolves the model; allowed_models plays no part in that test.
  for (const auto& d : deployments) {
    if (d.grammar && direct_preset_route(d) && d.grammar->resolve(model)) {
      core::log_event(core::LogLevel::Warn, kClientTarget, "llm_client.routing.direct_shadowed_by_non_direct_grammar",
                      {{"model", model}, {"selected_preset", selected->preset}});
      break;
    }
  }
  return selected;
}

// The hosting kind is examined before the wire protocol, because Vertex publishers and Bedrock put
// the model id and method into the path whatever the protocol is. The other kinds go on to the
// second switch.
std::expected<std::string, PathSpliceError> vertex_method_path(std::string_view endpoint, const HostingKind& hosting,
                                                           WireProtocol wire, std::string_view model_id, bool stream) {
  std::string base(endpoint);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Called just in the branches that write model_id into the path. Elsewhere the id is not used,
  // so one that fails validate_short_name causes no error there.
  auto checked = [&] { return validate_short_name(model_id); };
  switch (hosting.kind) {
    case HostingKind::Kind::VertexPublisher: {
      if (auto ok = checked(); !ok) return std::unexpected(ok.error());
      std::string_view method;
      if (hosting.publisher == "anthropic") {
        method = stream ? ":streamRawPredict" : ":rawPredict";
      } else {
        // The streaming form already carries a query, "alt=sse", which requests server-sent
        // events, so anything appended to this URL later must join with "&".
        method = stream ? ":streamGenerateContent?alt=sse" : ":generateContent";
      }
      // The publisher endpoint already ends in ".../publishers/{publisher}/models".
      return fmt::format("{}/{}{}", base, model_id, method);
    }
    case HostingKind::Kind::Bedrock: {
      if (auto ok = checked(); !ok) return std::unexpected(ok.error());
      // For model "m" the path ends in "/model/m/invoke", or
      // "/model/m/invoke-with-response-stream" when streaming.
      return fmt::format("{}/model/{}/{}", base, model_id, stream ? "invoke-with-response-stream" : "invoke");
    }
    case HostingKind::Kind::VertexOther:
    case HostingKind::Kind::Direct:
      break;
  }
  switch (wire) {
    case WireProtocol::AnthropicMessages: return base + "/messages";
    case WireProtocol::GoogleGenerateContent: {
      if (auto ok = checked(); !ok) return std::unexpected(ok.error());
      return fmt::format("{}/models/{}{}", base, model_id,
                         stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
    }
    case WireProtocol::HuggingFaceInference: return base;
    // Covers the protocols without a case of their own. An Azure endpoint ending in
    // "/deployments/d/" has lost its slash above and becomes ".../deployments/d/chat/completions".
    default: return base + "/chat/completions";
  }
}

std::string append_azure_api_version(std::string url, const LlmDeployment& deployment) {
  if ((deployment.preset == "azure_openai" || deployment.preset == "azure_ai_foundry") &&
      deployment.azure_api_version) {
    // Picks the separator by whether a query exists: a URL without one gains
    // "?api-version=2024-10-21" for that version. The value is written unescaped, so it must
    // already be fit for a query, as azure_build ensures for "azure_openai".
    url += url.find('?') == std::string::npos ? "?api-version=" : "&api-version=";
    url += *deployment.azure_api_version;
  }
  return url;
}

}  // namespace rudivir::morvel
