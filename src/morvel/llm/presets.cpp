#include "morvel/llm/presets.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "core/log.h"
#include "core/unicode_case.h"
#include "morvel/llm/chat.h"
#include "morvel/llm/client.h"
#include "netguard/address_guard.h"
#include "url/url.h"
#include "utf8/utf8.h"

namespace rudivir::morvel {

namespace {

constexpr std::string_view kEndpointTarget = "rudivir_morvel::llm::deployment::endpoint";

std::string without_trailing_slash(std::string text) {
  while (text.ends_with('/') && !text.ends_with("://")) text.pop_back();
  return text;
}

// One fixed preset: its name, endpoint, wire, family grammar and whether the endpoint is local.
struct FixedPreset {
  std::string_view name;
  std::string_view endpoint;
  WireProtocol wire;
  bool local;
  std::string_view provider;  // names the invariant message
};

constexpr std::array<FixedPreset, 15> kFixedPresets = {{
    {"openai", "https://api.openai.com/v1", WireProtocol::OpenAiChat, false, "OpenAI"},
    {"anthropic", "https://api.anthropic.com", WireProtocol::AnthropicMessages, false, "Anthropic"},
    {"google", "https://generativelanguage.googleapis.com/v1beta", WireProtocol::GoogleGenerateContent, false,
     "Google"},
    {"cohere", "https://api.cohere.com/v2", WireProtocol::CohereGenerate, false, "Cohere"},
    {"mistral", "https://api.mistral.ai/v1", WireProtocol::MistralChat, false, "Mistral"},
    {"perplexity", "https://api.perplexity.ai", WireProtocol::OpenAiChat, false, "Perplexity"},
    {"huggingface", "https://api-inference.huggingface.co", WireProtocol::HuggingFaceInference, false,
     "HuggingFace"},
    {"huggingface_chat", "https://router.huggingface.co/v1", WireProtocol::OpenAiChat, false, "HuggingFace router"},
    {"deepseek", "https://api.deepseek.com/v1", WireProtocol::OpenAiChat, false, "DeepSeek"},
    {"groq", "https://api.groq.com/openai/v1", WireProtocol::OpenAiChat, false, "Groq"},
    {"together", "https://api.together.xyz/v1", WireProtocol::OpenAiChat, false, "Together"},
    {"fireworks", "https://api.fireworks.ai/inference/v1", WireProtocol::OpenAiChat, false, "Fireworks"},
    {"openrouter", "https://openrouter.ai/api/v1", WireProtocol::OpenAiChat, false, "OpenRouter"},
    {"ollama", "http://localhost:11434/v1", WireProtocol::OllamaNative, true, "Ollama default URL"},
    {"docker_model_runner", "http://localhost:12434/engines/llama.cpp/v1", WireProtocol::OpenAiChat, true,
     "Docker Model Runner URL"},
}};

std::shared_ptr<const ModelGrammar> family_grammar(WireProtocol wire) {
  if (wire == WireProtocol::AnthropicMessages) return anthropic_grammar();
  return open_grammar(wire_protocol_name(wire));
}

LlmDeployment make_deployment(std::string_view preset, std::string endpoint, WireProtocol wire,
                              std::shared_ptr<const AuthStrategy> auth, bool local) {
  LlmDeployment d;
  d.preset = std::string(preset);
  d.endpoint = std::move(endpoint);
  d.wire = wire;
  d.grammar = family_grammar(wire);
  d.auth = std::move(auth);
  d.loopback_endpoint = local;
  return d;
}

LlmDeployment build_fixed(const FixedPreset& preset, std::shared_ptr<const AuthStrategy> auth) {
  auto checked = preset.local ? validate_endpoint(preset.endpoint) : parse_checked_endpoint(preset.endpoint);
  if (!checked) {
    // The built-in endpoints are constants that pass the policy; anything else is a broken build.
    core::log_event(core::LogLevel::Error, kEndpointTarget,
                    preset.local ? fmt::format("hardcoded {} must pass loopback SSRF guard", preset.provider)
                                 : fmt::format("hardcoded {} endpoint must pass SSRF guard", preset.provider),
                    {});
    std::abort();
  }
  return make_deployment(preset.name, std::move(*checked), preset.wire, std::move(auth), preset.local);
}

const FixedPreset* find_fixed(std::string_view name) {
  for (const auto& preset : kFixedPresets) {
    if (preset.name == name) return &preset;
  }
  return nullptr;
}

// A parse failure is InvalidUrl whatever the parser's own text says (its names mention
// "scheme" for text without one).
EndpointRejection rejection_of(std::string_view message) {
  if (message.starts_with("invalid URL: ")) return EndpointRejection::InvalidUrl;
  return classify_endpoint_host(message);
}

}  // namespace

std::string_view endpoint_rejection_message(EndpointRejection rejection) noexcept {
  switch (rejection) {
    case EndpointRejection::InvalidScheme: return "endpoint scheme must be http or https";
    case EndpointRejection::Private: return "endpoint targets a private network address";
    case EndpointRejection::Loopback: return "endpoint targets a loopback address";
    case EndpointRejection::LinkLocal: return "endpoint targets a link-local address";
    case EndpointRejection::CloudMetadata: return "endpoint targets a cloud metadata service";
    case EndpointRejection::InvalidUrl: return "endpoint URL is not a valid URL";
  }
  return "endpoint URL is not a valid URL";
}

std::string_view endpoint_rejection_name(EndpointRejection rejection) noexcept {
  switch (rejection) {
    case EndpointRejection::InvalidScheme: return "InvalidScheme";
    case EndpointRejection::Private: return "Private";
    case EndpointRejection::Loopback: return "Loopback";
    case EndpointRejection::LinkLocal: return "LinkLocal";
    case EndpointRejection::CloudMetadata: return "CloudMetadata";
    case EndpointRejection::InvalidUrl: return "InvalidUrl";
  }
  return "InvalidUrl";
}

EndpointRejection classify_endpoint_host(std::string_view message) {
  std::string lower = core::unicode_to_lower(message).value_or(std::string(message));
  static constexpr std::pair<std::string_view, EndpointRejection> kOrder[] = {
      {"scheme", EndpointRejection::InvalidScheme}, {"metadata", EndpointRejection::CloudMetadata},
      {"loopback", EndpointRejection::Loopback},    {"localhost", EndpointRejection::Loopback},
      {"link-local", EndpointRejection::LinkLocal}, {"private", EndpointRejection::Private},
      {"invalid url", EndpointRejection::InvalidUrl}};
  for (const auto& [needle, kind] : kOrder) {
    if (lower.find(needle) != std::string::npos) return kind;
  }
  return EndpointRejection::Private;
}

std::expected<std::string, EndpointRejection> parse_checked_endpoint(std::string_view text) {
  if (auto ok = ssrf_check_endpoint_url(text); !ok) return std::unexpected(rejection_of(ok.error()));
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(EndpointRejection::InvalidUrl);
  return without_trailing_slash(parsed->href());
}

std::expected<std::string, EndpointRejection> validate_endpoint(std::string_view text) {
  // The public check minus its private-host step, which the loopback rule below replaces.
  if (auto ok = ssrf_check_endpoint_url(text); !ok && ok.error() != "URL points to private network") {
    return std::unexpected(rejection_of(ok.error()));
  }
  auto parsed = url::parse(text);
  if (!parsed || !parsed->host) return std::unexpected(EndpointRejection::InvalidUrl);
  std::string host = parsed->host->serialize();
  if (netguard::is_private_ip_literal(host)) return std::unexpected(EndpointRejection::Private);
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]" && host != "::1") {
    return std::unexpected(EndpointRejection::Loopback);
  }
  core::log_event(core::LogLevel::Debug, kEndpointTarget, "llm.endpoint.loopback_constructed",
                  {{"endpoint_host", host}});
  return without_trailing_slash(parsed->href());
}

std::optional<LlmDeployment> fixed_preset(std::string_view name) {
  const FixedPreset* preset = find_fixed(name);
  if (preset == nullptr) return std::nullopt;
  return build_fixed(*preset, static_key_strategy(StaticKeyForm::None, {}));
}

std::optional<LlmDeployment> keyed_preset(std::string_view name, std::string key) {
  StaticKeyForm form = StaticKeyForm::Bearer;
  if (name == "anthropic") {
    form = StaticKeyForm::AnthropicApiKey;
  } else if (name == "google") {
    form = StaticKeyForm::XGoogApiKey;
  } else if (name != "openai" && name != "groq" && name != "together" && name != "fireworks" &&
             name != "openrouter" && name != "deepseek") {
    return std::nullopt;
  }
  return build_fixed(*find_fixed(name), static_key_strategy(form, std::move(key)));
}

LlmDeployment openai_preset(std::string key) { return *keyed_preset("openai", std::move(key)); }
LlmDeployment anthropic_preset(std::string key) { return *keyed_preset("anthropic", std::move(key)); }
LlmDeployment google_preset(std::string key) { return *keyed_preset("google", std::move(key)); }

LlmDeployment with_api_key(LlmDeployment deployment, std::string key) {
  StaticKeyForm form = deployment.wire == WireProtocol::AnthropicMessages       ? StaticKeyForm::Anthropic
                       : deployment.wire == WireProtocol::GoogleGenerateContent ? StaticKeyForm::XGoogApiKey
                                                                                : StaticKeyForm::Bearer;
  deployment.auth = static_key_strategy(form, std::move(key));
  return deployment;
}

std::optional<std::string> env_nonempty(const std::string& name) {
  const char* raw = std::getenv(name.c_str());
  if (raw == nullptr || *raw == '\0' || !utf8::is_valid(raw)) return std::nullopt;
  return std::string(raw);
}

namespace {

constexpr std::string_view kPresetsTarget = "rudivir_morvel::llm::deployment::presets";

struct EnvPreset {
  std::string_view name;
  std::string_view prefix;
  std::string_view fixed;  // the fixed preset with the canonical endpoint and wire
  StaticKeyForm form;
};

constexpr EnvPreset kEnvPresets[] = {
    {"openai_from_env", "OPENAI", "openai", StaticKeyForm::Bearer},
    {"groq_from_env", "GROQ", "groq", StaticKeyForm::Bearer},
    {"together_from_env", "TOGETHER", "together", StaticKeyForm::Bearer},
    {"fireworks_from_env", "FIREWORKS", "fireworks", StaticKeyForm::Bearer},
    {"openrouter_from_env", "OPENROUTER", "openrouter", StaticKeyForm::Bearer},
    {"deepseek_from_env", "DEEPSEEK", "deepseek", StaticKeyForm::Bearer},
    {"perplexity_from_env", "PERPLEXITY", "perplexity", StaticKeyForm::Bearer},
    {"anthropic_from_env", "ANTHROPIC", "anthropic", StaticKeyForm::AnthropicApiKey},
    {"google_from_env", "GOOGLE", "google", StaticKeyForm::XGoogApiKey},
    {"cohere_from_env", "COHERE", "cohere", StaticKeyForm::Bearer},
    {"mistral_from_env", "MISTRAL", "mistral", StaticKeyForm::Bearer},
    {"huggingface_from_env", "HUGGINGFACE", "huggingface", StaticKeyForm::Bearer},
};

}  // namespace

std::optional<LlmDeployment> preset_from_env(std::string_view name) {
  const EnvPreset* preset = nullptr;
  for (const auto& p : kEnvPresets) {
    if (p.name == name) preset = &p;
  }
  if (preset == nullptr) return std::nullopt;
  const std::string prefix(preset->prefix);
  LlmDeployment d = *fixed_preset(preset->fixed);
  d.preset = std::string(preset->name);
  if (auto override_url = env_nonempty(prefix + "_BASE_URL")) {
    if (auto endpoint = parse_checked_endpoint(*override_url)) {
      d.endpoint = std::move(*endpoint);
    } else {
      core::log_event(core::LogLevel::Warn, kPresetsTarget,
                      fmt::format("llm.deployment.from_env.base_url_override_rejected: {}_BASE_URL failed the SSRF "
                                  "guard; using the canonical endpoint",
                                  prefix),
                      {{"env_prefix", prefix}});
    }
  }
  auto key = env_nonempty(prefix + "_API_KEY");
  if (!key && preset->prefix == "GOOGLE") key = env_nonempty("GEMINI_API_KEY");
  if (key) {
    d.auth = static_key_strategy(preset->form, std::move(*key));
  } else {
    core::log_event(core::LogLevel::Warn, kPresetsTarget,
                    fmt::format("llm.deployment.from_env.api_key_unset: {}_API_KEY unset; deployment built with no "
                                "credential (static_none)",
                                prefix),
                    {{"env_prefix", prefix}});
  }
  if (auto model = env_nonempty(prefix + "_MODEL")) d.default_model = std::move(*model);
  return d;
}

std::expected<void, std::string> check_preset_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 32 && name[0] >= 'a' && name[0] <= 'z';
  for (char c : name) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  if (ok) return {};
  return std::unexpected(
      fmt::format("preset name failed regex ^[a-z][a-z0-9_]{{0,31}}$ (fingerprint {})", name_fingerprint(name)));
}

std::expected<LlmDeployment, std::string> deployment_from_selector(std::string_view requested) {
  std::string name(requested);
  if (name == "vertex-claude" || name == "vertex-anthropic" || name == "vertex_anthropic") name = "vertex_claude";
  if (auto ok = check_preset_name(name); !ok) return std::unexpected(ok.error());
  if (name.size() >= 9 && name.ends_with("_from_env")) name.resize(name.size() - 9);
  auto missing = [](std::string_view variable) {
    return std::unexpected(fmt::format("required environment variable '{}' is not set or empty", variable));
  };
  struct Keyed {
    std::string_view name;
    std::string_view variable;
    bool keyed_preset;  // built by keyed_preset; otherwise the fixed preset with_api_key
  };
  static constexpr Keyed kKeyed[] = {
      {"openai", "OPENAI_API_KEY", true},           {"anthropic", "ANTHROPIC_API_KEY", true},
      {"google", "GOOGLE_API_KEY", true},           {"groq", "GROQ_API_KEY", true},
      {"together", "TOGETHER_API_KEY", true},       {"fireworks", "FIREWORKS_API_KEY", true},
      {"openrouter", "OPENROUTER_API_KEY", true},   {"deepseek", "DEEPSEEK_API_KEY", false},
      {"perplexity", "PERPLEXITY_API_KEY", false},  {"mistral", "MISTRAL_API_KEY", false},
      {"cohere", "COHERE_API_KEY", false},          {"huggingface", "HUGGINGFACE_API_KEY", false},
      {"huggingface_chat", "HUGGINGFACE_API_KEY", false},
  };
  for (const auto& row : kKeyed) {
    if (row.name != name) continue;
    auto key = env_nonempty(std::string(row.variable));
    if (!key && row.name == "google") key = env_nonempty("GEMINI_API_KEY");
    if (!key) return missing(row.variable);
    if (row.keyed_preset) return *keyed_preset(row.name, std::move(*key));
    return with_api_key(*fixed_preset(row.name), std::move(*key));
  }
  if (name == "ollama" || name == "docker" || name == "docker_model_runner") {
    bool ollama = name == "ollama";
    LlmDeployment d = *fixed_preset(ollama ? "ollama" : "docker_model_runner");
    if (auto key = env_nonempty(ollama ? "OLLAMA_API_KEY" : "DOCKER_MODEL_RUNNER_KEY")) {
      d = with_api_key(std::move(d), std::move(*key));
    }
    return d;
  }
  if (name == "lm_studio" || name == "llama_cpp" || name == "openai_compatible" || name == "anthropic_compatible") {
    return std::unexpected(fmt::format(
        "provider '{}' is not selectable via RUDIVIR_LLM_PROVIDER; construct it via LlmClient::from_deployment(...)",
        name));
  }
  const bool bedrock = name == "bedrock_claude" || name == "bedrock_llama" || name == "bedrock_titan" ||
                       name == "bedrock_mistral" || name == "bedrock_cohere";
  const bool vertex = name == "vertex_claude" || name == "vertex_gemini" || name == "vertex_maas" ||
                      name == "vertex_llama" || name == "vertex_mistral" || name == "vertex_endpoint";
  if (name == "azure_openai" || bedrock || vertex) {
    // The variables are checked as for a full build, so the operator learns what is missing first.
    if (bedrock) {
      for (std::string_view variable : {"AWS_REGION", "AWS_BEARER_TOKEN_BEDROCK", "BEDROCK_MODEL_ID"}) {
        if (!env_nonempty(std::string(variable))) return missing(variable);
      }
    } else if (vertex) {
      if (!env_nonempty("GOOGLE_CLOUD_PROJECT") && !env_nonempty("GCP_PROJECT")) return missing("GOOGLE_CLOUD_PROJECT");
      if (!env_nonempty("VERTEX_LOCATION") && !env_nonempty("GCP_REGION")) return missing("VERTEX_LOCATION");
    } else {
      for (std::string_view variable : {"AZURE_OPENAI_RESOURCE", "AZURE_OPENAI_DEPLOYMENT"}) {
        if (!env_nonempty(std::string(variable))) return missing(variable);
      }
    }
    // Cloud deployments need the cloud credential strategies, which this client does not have yet.
    return std::unexpected(fmt::format(
        "provider '{}' needs cloud credentials that this build cannot mint; select a key-based provider", name));
  }
  return std::unexpected(fmt::format("unsupported deployment scheme: {}", name));
}

std::expected<LlmDeployment, EndpointRejection> openai_compatible_preset(std::string_view base_url,
                                                                         std::string api_key) {
  auto endpoint = parse_checked_endpoint(base_url);
  if (!endpoint) return std::unexpected(endpoint.error());
  return make_deployment("openai_compatible", std::move(*endpoint), WireProtocol::OpenAiChat,
                         static_key_strategy(StaticKeyForm::Bearer, std::move(api_key)), false);
}

std::expected<LlmDeployment, EndpointRejection> anthropic_compatible_preset(std::string_view base_url,
                                                                            std::string api_key) {
  auto endpoint = parse_checked_endpoint(base_url);
  if (!endpoint) return std::unexpected(endpoint.error());
  return make_deployment("anthropic_compatible", std::move(*endpoint), WireProtocol::AnthropicMessages,
                         static_key_strategy(StaticKeyForm::AnthropicApiKey, std::move(api_key)), false);
}

std::expected<LlmDeployment, EndpointRejection> ollama_preset(std::string_view base_url) {
  auto endpoint = validate_endpoint(base_url);
  if (!endpoint) return std::unexpected(endpoint.error());
  return make_deployment("ollama", std::move(*endpoint), WireProtocol::OllamaNative,
                         static_key_strategy(StaticKeyForm::None, {}), true);
}

std::expected<LlmDeployment, EndpointRejection> docker_model_runner_preset(std::string_view base_url) {
  auto endpoint = validate_endpoint(base_url);
  if (!endpoint) return std::unexpected(endpoint.error());
  return make_deployment("docker_model_runner", std::move(*endpoint), WireProtocol::OpenAiChat,
                         static_key_strategy(StaticKeyForm::None, {}), true);
}

}  // namespace rudivir::morvel
