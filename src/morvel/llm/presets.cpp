/*
 * Builds LlmDeployment values from built-in tables, environment variables or a caller's URL.
 * Endpoints pass one of two guards: parse_checked_endpoint for public addresses, or
 * validate_endpoint for servers on this machine. make_deployment then joins the endpoint with its
 * wire protocol, grammar and credential. The keyed and environment presets start from the fixed
 * table, so a name they use must have a row there. The tables are constant; what can vary between
 * calls is the environment and any endpoint override.
 */
#include "morvel/llm/presets.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "core/log.h"
#include "core/unicode_case.h"
#include "morvel/llm/chat.h"
#include "morvel/llm/cloud_presets.h"
#include "morvel/llm/client.h"
#include "netguard/address_guard.h"
#include "url/url.h"
#include "utf8/utf8.h"

namespace rudivir::morvel {

namespace {

constexpr std::string_view kEndpointTarget = "rudivir_morvel::llm::deployment::endpoint";

// Removes every trailing slash, so a path ending in /v1// ends in /v1. The second test stops the
// loop from eating into the scheme separator when nothing follows it.
std::string without_trailing_slash(std::string text) {
  while (text.ends_with('/') && !text.ends_with("://")) text.pop_back();
  return text;
}

// One fixed preset: its name, endpoint, wire, family grammar and whether the endpoint is local.
struct FixedPreset {
  std::string_view name;
  std::string_view endpoint;
  WireProtocol wire;
  // Chooses the guard in build_fixed and is only the starting value of the deployment's loopback
  // flag, which an override can clear.
  bool local;
  std::string_view provider;  // names the invariant message
};

// Keep the array size equal to the number of rows: a larger size would leave blank rows at the
// end, and find_fixed would then match an empty name.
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

// Checks nothing itself: the endpoint must already have passed a guard, and the caller has to work
// out the loopback flag.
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

// The built-in endpoint is checked first, then handed to apply_endpoint_override, and the loopback
// flag is settled last from the endpoint really used. The flag can only go from true to false
// here; a public preset does not gain it through an override.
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
  std::string endpoint = apply_endpoint_override(preset.name, *checked);
  bool local = preset.local;
  if (local && endpoint != *checked) {
    // A local preset moved elsewhere keeps the loopback client only for a loopback target.
    auto moved = url::parse(endpoint);
    // An override that does not parse or has no host also clears the flag.
    local = moved && moved->host && netguard::is_loopback_host(moved->host->serialize());
  }
  return make_deployment(preset.name, std::move(endpoint), preset.wire, std::move(auth), local);
}

// The pointer refers to the constant table, so it stays valid for the whole run. Names are
// compared exactly, including case.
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

// Searches the lowercased message for fixed words, so the words in the table must be lowercase
// too. Text that cannot be lowercased is searched as it stands, and a message with none of the
// words counts as Private.
EndpointRejection classify_endpoint_host(std::string_view message) {
  std::string lower = core::unicode_to_lower(message).value_or(std::string(message));
  // The order is the priority, because the first word found wins: a message naming both loopback
  // and private gives Loopback.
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

// The guard runs before the parser so that its more exact reason, such as Loopback or
// CloudMetadata, is the one reported.
std::expected<std::string, EndpointRejection> checked_endpoint_url(std::string_view text) {
  if (auto ok = ssrf_check_endpoint_url(text); !ok) return std::unexpected(rejection_of(ok.error()));
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(EndpointRejection::InvalidUrl);
  return parsed->href();
}

std::expected<std::string, EndpointRejection> parse_checked_endpoint(std::string_view text) {
  auto checked = checked_endpoint_url(text);
  if (!checked) return checked;
  return without_trailing_slash(std::move(*checked));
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
  // Only these spellings pass, with or without brackets for IPv6. Any other host that gets this
  // far is refused with the Loopback kind, so here that kind means the host is not an accepted
  // local one.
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

// Takes fewer names than fixed_preset: cohere, mistral and perplexity, for example, have fixed
// rows but give nothing here.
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
  // The lookup is dereferenced unchecked, which holds because each name accepted above has a row
  // in kFixedPresets. A name added above needs a row as well.
  return build_fixed(*find_fixed(name), static_key_strategy(form, std::move(key)));
}

// These three dereference the result directly, so their names must stay among those keyed_preset
// accepts.
LlmDeployment openai_preset(std::string key) { return *keyed_preset("openai", std::move(key)); }
LlmDeployment anthropic_preset(std::string key) { return *keyed_preset("anthropic", std::move(key)); }
LlmDeployment google_preset(std::string key) { return *keyed_preset("google", std::move(key)); }

// The header form follows the wire protocol, not the preset name, so it also fits deployments with
// a caller's URL. For the Anthropic wire it is StaticKeyForm::Anthropic, a different form from the
// AnthropicApiKey used by keyed_preset.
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
  // Copied at once, because the buffer getenv returns may be changed by a later change to the
  // environment.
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

// The third column must name a row of kFixedPresets, since preset_from_env dereferences that
// lookup without a test. The second column is joined with _API_KEY, _BASE_URL and _MODEL to form
// the variable names.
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

// Starts from a complete keyless deployment and replaces only what the environment supplies, so a
// missing or refused variable leaves a usable default in place. Empty is returned for an unknown
// name alone.
std::optional<LlmDeployment> preset_from_env(std::string_view name) {
  const EnvPreset* preset = nullptr;
  for (const auto& p : kEnvPresets) {
    if (p.name == name) preset = &p;
  }
  if (preset == nullptr) return std::nullopt;
  const std::string prefix(preset->prefix);
  // build_fixed sees the fixed name, such as openai, when it applies its override. The environment
  // name replaces it afterwards, and an accepted _BASE_URL then replaces whatever endpoint came
  // out.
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
  // GOOGLE_API_KEY wins when both are set. An empty one counts as unset, so the second variable is
  // still tried.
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

// A refused URL is returned to the caller as a rejection, unlike a built-in endpoint, whose
// failure aborts. The loopback flag is false because the public guard was used.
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

// Uses the given URL without apply_endpoint_override, unlike the fixed ollama preset. The loopback
// flag can be a plain true because validate_endpoint lets only local hosts through.
std::expected<LlmDeployment, EndpointRejection> ollama_preset(std::string_view base_url) {
  auto endpoint = validate_endpoint(base_url);
  if (!endpoint) return std::unexpected(endpoint.error());
  return make_deployment("ollama", std::move(*endpoint), WireProtocol::OllamaNative,
                         static_key_strategy(StaticKeyForm::None, {}), true);
}

// Follows the same path as ollama_preset but speaks the OpenAI chat protocol, and no key is
// attached.
std::expected<LlmDeployment, EndpointRejection> docker_model_runner_preset(std::string_view base_url) {
  auto endpoint = validate_endpoint(base_url);
  if (!endpoint) return std::unexpected(endpoint.error());
  return make_deployment("docker_model_runner", std::move(*endpoint), WireProtocol::OpenAiChat,
                         static_key_strategy(StaticKeyForm::None, {}), true);
}

}  // namespace rudivir::morvel
