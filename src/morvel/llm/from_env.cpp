/*
 * Builds a deployment from environment variables, either from one URI that names scheme, location
 * and model, or from a provider name whose details come from further variables.
 * deployment_from_env is the entry: it tries the URI first, then the two selector variables, and
 * logs the preset and mode it settled on. Both routes validate their input, gather credentials and
 * end in the same small builders for Vertex, Azure and Bedrock, which turn credential and preset
 * failures into FromEnvError. The first problem met ends the attempt with an error, without
 * falling back to another source.
 */
#include "morvel/llm/from_env.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/log.h"
#include "morvel/llm/auth/azure_entra.h"
#include "morvel/llm/auth/gcp.h"
#include "morvel/llm/chat.h"
#include "morvel/llm/client.h"

namespace rudivir::morvel {

namespace {

constexpr std::string_view kFromEnvTarget = "rudivir_morvel::llm::deployment::from_env";

using Kind = FromEnvError::Kind;

FromEnvError error(Kind kind, std::string text = {}, std::string detail = {}) {
  return FromEnvError{kind, std::move(text), std::move(detail), std::nullopt};
}
FromEnvError grammar(std::string_view scheme, std::string_view detail) {
  return error(Kind::GrammarViolation, std::string(scheme), std::string(detail));
}
FromEnvError missing(std::string_view variable) { return error(Kind::MissingEnv, std::string(variable)); }
// Text and detail stay empty because message() prints just the cause for the kinds built this way.
FromEnvError caused(Kind kind, PresetError cause) { return FromEnvError{kind, {}, {}, std::move(cause)}; }
// The authentication error is wrapped in a PresetError so that `cause` needs to hold a single
// type.
FromEnvError credential(AuthStrategyError cause) { return caused(Kind::Credential, PresetError{std::move(cause)}); }

// The same names serve as URI schemes and as selector names, so a name added here is accepted by
// both routes and must also be known to bedrock_family_preset.
bool is_bedrock(std::string_view name) {
  return name == "bedrock_claude" || name == "bedrock_llama" || name == "bedrock_titan" || name == "bedrock_mistral" ||
         name == "bedrock_cohere";
}
bool is_vertex_family(std::string_view name) {
  return name == "vertex_claude" || name == "vertex_gemini" || name == "vertex_maas" || name == "vertex_llama" ||
         name == "vertex_mistral";
}

// Splits at "/" into at most `count` fragments, the last taking the rest.
std::vector<std::string_view> fragments(std::string_view rest, std::size_t count) {
  std::vector<std::string_view> out;
  // Stopping one short of `count` leaves room for the remainder pushed after the loop. With a
  // count of 3, "p/r/m/x" gives "p", "r" and "m/x", while "p/r" gives just two parts, which the
  // caller detects by the size. An empty input gives one empty part.
  while (out.size() + 1 < count) {
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    out.push_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  out.push_back(rest);
  return out;
}

// The outer optional is dereferenced without a test, so it must hold a result. Callers meet this
// by matching the name against the known Vertex or Bedrock names before they ask for a preset.
std::expected<LlmDeployment, FromEnvError> built(std::optional<std::expected<LlmDeployment, PresetError>> preset) {
  if (!*preset) return std::unexpected(caused(Kind::Preset, std::move(preset->error())));
  return std::move(**preset);
}

// Credentials are obtained before the preset is built, so a credential failure is reported ahead
// of a project or region that the preset would refuse.
std::expected<LlmDeployment, FromEnvError> vertex_deployment(std::string_view preset, std::string_view project,
                                                             std::string_view region,
                                                             std::optional<std::string_view> endpoint_id) {
  auto strategy = auth::gcp_auth_from_env();
  if (!strategy) return std::unexpected(credential(std::move(strategy.error())));
  return built(vertex_preset(preset, project, region, endpoint_id, std::move(*strategy)));
}

std::expected<LlmDeployment, FromEnvError> azure_deployment(std::string_view resource, std::string_view deployment) {
  auto entra = auth::azure_entra_from_env();
  if (!entra) return std::unexpected(credential(std::move(entra.error())));
  auto d = azure_openai_preset(resource, deployment, std::move(*entra));
  // The Azure preset returns a plain expected rather than an optional one, so its error is wrapped
  // here instead of in built().
  if (!d) return std::unexpected(caused(Kind::Preset, std::move(d.error())));
  return std::move(*d);
}

std::expected<LlmDeployment, FromEnvError> bedrock_deployment(std::string_view preset, std::string_view region,
                                                              std::string token) {
  return built(bedrock_family_preset(preset, region, BedrockBearer(std::move(token))));
}

// The steps run from the host to the key: the endpoint check passes before the query is read or
// the environment variable looked up. A rejected host is therefore reported even when the query is
// missing too.
std::expected<LlmDeployment, FromEnvError> openai_compatible_from_uri(std::string_view rest) {
  constexpr std::string_view scheme = "openai_compatible";
  std::size_t question = rest.find('?');
  // Without a "?" the position is npos and the whole input is taken as host and path; the missing
  // query is reported further down.
  std::string_view host_path = rest.substr(0, question);
  if (host_path.empty()) return std::unexpected(grammar(scheme, "expected `{host}/{path}?api_key_env={env}`"));
  if (host_path.find("://") != std::string_view::npos) {
    return std::unexpected(grammar(scheme, "host/path fragment must not contain `://`"));
  }
  std::string base = fmt::format("https://{}", host_path);
  if (auto ok = ssrf_check_endpoint_url(base); !ok) return std::unexpected(error(Kind::HostRejected, ok.error()));
  if (question == std::string_view::npos) {
    return std::unexpected(grammar(scheme, "`api_key_env` query parameter is required"));
  }
  std::string_view query = rest.substr(question + 1);
  // Walks the "&"-separated pairs and acts on the first api_key_env, ignoring other pairs and
  // those without "=". For "a=1&api_key_env=MY_KEY", the first "&" is at 3, "a=1" is skipped, and
  // the next pair splits at 11 to give the name "MY_KEY". Values are taken literally, with no
  // percent-decoding.
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == "api_key_env") {
      std::string_view name = pair.substr(eq + 1);
      // The name comes from the URI, so its form is checked before it is used for an environment
      // lookup. Both this error and the next carry a fingerprint rather than the name itself.
      if (auto ok = check_env_var_name(name); !ok) return std::unexpected(std::move(ok.error()));
      auto key = env_nonempty(std::string(name));
      if (!key) return std::unexpected(error(Kind::ApiKeyEnvUnset, name_fingerprint(name)));
      auto d = openai_compatible_preset(base, std::move(*key));
      if (!d) return std::unexpected(caused(Kind::Endpoint, PresetError{d.error()}));
      return std::move(*d);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::unexpected(grammar(scheme, "query must include `api_key_env=<NAME>`"));
}

// The first of the variables that is set.
std::optional<std::string> first_env(std::array<std::string_view, 2> names) {
  // Array order is precedence: the second variable counts only when the first yields nothing.
  for (std::string_view name : names) {
    if (auto value = env_nonempty(std::string(name))) return value;
  }
  return std::nullopt;
}

}  // namespace

// Credential, Preset and Endpoint errors have no wording of their own and return the cause's
// message, which is empty if no cause was set.
std::string FromEnvError::message() const {
  std::string inner = cause ? cause->message() : std::string();
  switch (kind) {
    case Kind::UnsupportedScheme: return fmt::format("unsupported deployment scheme: {}", text);
    case Kind::NotSelectable:
      return fmt::format(
          "provider '{}' is not selectable via RUDIVIR_LLM_PROVIDER; construct it via LlmClient::from_deployment(...)",
          text);
    case Kind::GrammarViolation:
      return fmt::format("deployment URI grammar violation for scheme '{}': {}", text, detail);
    case Kind::InvalidPresetName:
      // The doubled braces are format escapes and print as {0,31}.
      return fmt::format("preset name failed regex ^[a-z][a-z0-9_]{{0,31}}$ (fingerprint {})", text);
    case Kind::InvalidApiKeyEnv:
      return fmt::format("api_key_env value failed regex ^[A-Z][A-Z0-9_]*$ (fingerprint {})", text);
    case Kind::MissingEnv: return fmt::format("required environment variable '{}' is not set or empty", text);
    case Kind::ApiKeyEnvUnset:
      return fmt::format("api_key_env target env var is not set or empty (fingerprint {})", text);
    case Kind::HostRejected: return fmt::format("openai_compatible host rejected by url_safety: {}", text);
    case Kind::Credential:
    case Kind::Preset:
    case Kind::Endpoint: return inner;
  }
  return inner;
}

// Echoes a scheme only if it has 1 to 32 characters, starts with a letter and continues with
// letters, digits or underscores. Anything else is shown as a fingerprint, so "my-scheme" is not
// repeated because of its hyphen. This matters because a URI without "://" is passed here whole.
std::string shown_scheme(std::string_view scheme) {
  bool canonical = !scheme.empty() && scheme.size() <= 32 &&
                   ((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'));
  for (char c : scheme) {
    canonical = canonical && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  }
  if (canonical) return std::string(scheme);
  return fmt::format("<non-canonical:{}>", name_fingerprint(scheme));
}

// "OPENAI_API_KEY" passes; "_KEY", "1KEY" and lower-case names fail. The emptiness test comes
// first so that name[0] is not read from an empty view. Length has no upper limit, unlike preset
// names.
std::expected<void, FromEnvError> check_env_var_name(std::string_view name) {
  bool ok = !name.empty() && name[0] >= 'A' && name[0] <= 'Z';
  for (char c : name) ok = ok && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  if (ok) return {};
  return std::unexpected(error(Kind::InvalidApiKeyEnv, name_fingerprint(name)));
}

// The limit of 32 is the leading letter plus the 31 further characters allowed by the pattern in
// the error message.
std::expected<void, FromEnvError> check_preset_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 32 && name[0] >= 'a' && name[0] <= 'z';
  for (char c : name) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  if (ok) return {};
  return std::unexpected(error(Kind::InvalidPresetName, name_fingerprint(name)));
}

// Splits at the first "://" and dispatches on the scheme, which is matched case-sensitively. In
// the branches below, the shape of the rest is checked before keys or credentials are fetched, so
// a malformed URI is reported as a grammar error even when the credentials are missing as well.
std::expected<LlmDeployment, FromEnvError> deployment_from_uri(std::string_view uri) {
  std::size_t sep = uri.find("://");
  if (sep == std::string_view::npos) return std::unexpected(error(Kind::UnsupportedScheme, shown_scheme(uri)));
  std::string_view scheme = uri.substr(0, sep);
  std::string_view rest = uri.substr(sep + 3);
  // The alias is replaced before dispatch, so later errors name vertex_claude rather than the
  // spelling in the URI.
  if (scheme == "vertex-anthropic") scheme = "vertex_claude";

  if (scheme == "groq") {
    if (rest.empty()) return std::unexpected(grammar(scheme, "expected `{model}`"));
    auto key = env_nonempty("GROQ_API_KEY");
    if (!key) return std::unexpected(missing("GROQ_API_KEY"));
    // The result is dereferenced unchecked, which relies on keyed_preset knowing "groq".
    LlmDeployment d = *keyed_preset("groq", std::move(*key));
    d.default_model = std::string(rest);
    return d;
  }
  if (scheme == "openai_compatible") return openai_compatible_from_uri(rest);
  if (scheme == "azure_openai") {
    // Only the first slash separates, so "r/d/x" gives the resource "r" and the deployment "d/x".
    // No default model is set on this route.
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::unexpected(grammar(scheme, "expected `{resource}/{deployment}`"));
    std::string_view resource = rest.substr(0, slash);
    std::string_view deployment = rest.substr(slash + 1);
    if (resource.empty() || deployment.empty()) {
      return std::unexpected(grammar(scheme, "resource or deployment fragment is empty"));
    }
    return azure_deployment(resource, deployment);
  }
  if (is_vertex_family(scheme) || scheme == "vertex_endpoint") {
    const bool endpoint = scheme == "vertex_endpoint";
    // The model comes last and keeps its own slashes. "p/us/m/v" is read as project "p", region
    // "us" and model "m/v" by the family schemes, but as endpoint "m" and model "v" by
    // vertex_endpoint.
    auto parts = fragments(rest, endpoint ? 4 : 3);
    bool ok = parts.size() == (endpoint ? 4u : 3u);
    // Having enough slashes is not sufficient: "p//m" has three parts but is refused for its empty
    // region.
    for (auto part : parts) ok = ok && !part.empty();
    if (!ok) {
      return std::unexpected(grammar(scheme, endpoint ? "expected `{project}/{region}/{endpoint_id}/{model}`"
                                                      : "expected `{project}/{region}/{model}`"));
    }
    auto d = vertex_deployment(scheme, parts[0], parts[1],
                               endpoint ? std::optional<std::string_view>(parts[2]) : std::nullopt);
    if (!d) return d;
    d->default_model = std::string(parts.back());
    return d;
  }
  if (is_bedrock(scheme)) {
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::unexpected(grammar(scheme, "expected `{region}/{model}`"));
    std::string_view region = rest.substr(0, slash);
    std::string_view model = rest.substr(slash + 1);
    if (region.empty()) return std::unexpected(grammar(scheme, "region fragment is empty"));
    if (model.empty()) return std::unexpected(grammar(scheme, "model fragment is empty"));
    auto token = env_nonempty("AWS_BEARER_TOKEN_BEDROCK");
    if (!token) return std::unexpected(missing("AWS_BEARER_TOKEN_BEDROCK"));
    auto d = bedrock_deployment(scheme, region, std::move(*token));
    if (!d) return d;
    d->default_model = std::string(model);
    return d;
  }
  return std::unexpected(error(Kind::UnsupportedScheme, shown_scheme(scheme)));
}

// Accepts a provider name, normalises it, and fetches whatever that provider needs from its own
// variables. Required variables are checked one after another, so the error names the first that
// is missing.
std::expected<LlmDeployment, FromEnvError> deployment_from_selector(std::string_view requested) {
  std::string name(requested);
  // Aliases are resolved before the name check, because that check refuses hyphens.
  if (name == "vertex-claude" || name == "vertex-anthropic" || name == "vertex_anthropic") name = "vertex_claude";
  if (auto ok = check_preset_name(name); !ok) return std::unexpected(std::move(ok.error()));
  // The suffix has 9 characters, so "openai_from_env" shrinks from 15 to 6 and becomes "openai".
  // The name cannot end up empty: "_from_env" alone starts with an underscore and has already
  // failed the check.
  if (name.size() >= 9 && name.ends_with("_from_env")) name.resize(name.size() - 9);
  struct Keyed {
    std::string_view name;
    std::string_view variable;
    bool keyed_preset;  // built by keyed_preset; otherwise the fixed preset with_api_key
  };
  // Each name here must be known to the builder its flag selects, since the lookups below
  // dereference the result without testing it.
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
    // Google alone has a second variable. If both are missing, the error still names
    // GOOGLE_API_KEY, the one in the table.
    if (!key && row.name == "google") key = env_nonempty("GEMINI_API_KEY");
    if (!key) return std::unexpected(missing(row.variable));
    if (row.keyed_preset) return *keyed_preset(row.name, std::move(*key));
    return with_api_key(*fixed_preset(row.name), std::move(*key));
  }
  if (name == "ollama" || name == "docker" || name == "docker_model_runner") {
    bool ollama = name == "ollama";
    LlmDeployment d = *fixed_preset(ollama ? "ollama" : "docker_model_runner");
    // The key is optional for these local servers: without one the fixed preset is returned as it
    // is, not as an error.
    if (auto key = env_nonempty(ollama ? "OLLAMA_API_KEY" : "DOCKER_MODEL_RUNNER_KEY")) {
      d = with_api_key(std::move(d), std::move(*key));
    }
    return d;
  }
  // These names are known but refused, with an error that points to LlmClient::from_deployment
  // instead of calling them unsupported.
  if (name == "lm_studio" || name == "llama_cpp" || name == "openai_compatible" || name == "anthropic_compatible") {
    return std::unexpected(error(Kind::NotSelectable, name));
  }
  if (name == "azure_openai") {
    auto resource = env_nonempty("AZURE_OPENAI_RESOURCE");
    if (!resource) return std::unexpected(missing("AZURE_OPENAI_RESOURCE"));
    auto deployment = env_nonempty("AZURE_OPENAI_DEPLOYMENT");
    if (!deployment) return std::unexpected(missing("AZURE_OPENAI_DEPLOYMENT"));
    return azure_deployment(*resource, *deployment);
  }
  if (is_bedrock(name)) {
    auto region = env_nonempty("AWS_REGION");
    if (!region) return std::unexpected(missing("AWS_REGION"));
    auto token = env_nonempty("AWS_BEARER_TOKEN_BEDROCK");
    if (!token) return std::unexpected(missing("AWS_BEARER_TOKEN_BEDROCK"));
    // The model is mandatory on this route, as it is in the Bedrock URI form.
    auto model = env_nonempty("BEDROCK_MODEL_ID");
    if (!model) return std::unexpected(missing("BEDROCK_MODEL_ID"));
    auto d = bedrock_deployment(name, *region, std::move(*token));
    if (!d) return d;
    d->default_model = std::move(*model);
    return d;
  }
  if (is_vertex_family(name) || name == "vertex_endpoint") {
    // Either variable will do, but the error mentions only the preferred one; the same holds for
    // the region below.
    auto project = first_env({"GOOGLE_CLOUD_PROJECT", "GCP_PROJECT"});
    if (!project) return std::unexpected(missing("GOOGLE_CLOUD_PROJECT"));
    auto region = first_env({"VERTEX_LOCATION", "GCP_REGION"});
    if (!region) return std::unexpected(missing("VERTEX_LOCATION"));
    std::optional<std::string> endpoint_id;
    // This pair serves vertex_claude and vertex_gemini. The endpoint and the remaining family
    // names replace the first entry, and VERTEX_MODEL_ID stays as the shared fallback.
    std::array<std::string_view, 2> model_vars = {"VERTEX_ANTHROPIC_MODEL", "VERTEX_MODEL_ID"};
    if (name == "vertex_endpoint") {
      endpoint_id = env_nonempty("VERTEX_ENDPOINT_ID");
      if (!endpoint_id) return std::unexpected(missing("VERTEX_ENDPOINT_ID"));
      model_vars = {"VERTEX_ENDPOINT_MODEL", "VERTEX_MODEL_ID"};
    } else if (name != "vertex_claude" && name != "vertex_gemini") {
      model_vars = {"VERTEX_MAAS_MODEL", "VERTEX_MODEL_ID"};
    }
    auto d = vertex_deployment(name, *project, *region,
                               endpoint_id ? std::optional<std::string_view>(*endpoint_id) : std::nullopt);
    if (!d) return d;
    // A missing model is no error here, unlike for Bedrock; default_model then stays as the preset
    // left it.
    if (auto model = first_env(model_vars)) d->default_model = std::move(*model);
    return d;
  }
  return std::unexpected(error(Kind::UnsupportedScheme, shown_scheme(name)));
}

std::string_view deployment_mode_name(DeploymentMode mode) noexcept {
  return mode == DeploymentMode::Uri ? "uri" : "selector";
}

// There are three outcomes: an error, a deployment, or a successful but empty optional when none
// of the three variables is set. Callers must test both layers.
std::expected<std::optional<EnvDeployment>, FromEnvError> deployment_from_env() {
  std::optional<EnvDeployment> out;
  if (auto uri = env_nonempty("RUDIVIR_LLM_DEPLOYMENT")) {
    // Once the URI variable is set the selectors are not consulted, even if the URI turns out to
    // be invalid.
    auto d = deployment_from_uri(*uri);
    if (!d) return std::unexpected(std::move(d.error()));
    out = EnvDeployment{std::move(*d), DeploymentMode::Uri};
  } else {
    // LLM_PROVIDER takes precedence. If its value is refused, the error is returned at once and
    // RUDIVIR_LLM_PROVIDER is not tried.
    for (const char* selector : {"LLM_PROVIDER", "RUDIVIR_LLM_PROVIDER"}) {
      auto name = env_nonempty(selector);
      if (!name) continue;
      auto d = deployment_from_selector(*name);
      if (!d) return std::unexpected(std::move(d.error()));
      out = EnvDeployment{std::move(*d), DeploymentMode::Selector};
      break;
    }
  }
  if (out) {
    // The event records the preset name and the mode, not the URI or any credential.
    core::log_event(core::LogLevel::Info, kFromEnvTarget, "llm_client.from_env.configured",
                    {{"deployment_preset", out->deployment.preset}, {"mode", deployment_mode_name(out->mode)}});
  }
  return out;
}

void warn_legacy_and_deployment_both_configured(std::string_view wire_protocol) {
  core::log_event(core::LogLevel::Warn, kFromEnvTarget, "llm_client.migration.legacy_and_deployment_both_configured",
                  {{"wire_protocol", wire_protocol}});
}

}  // namespace rudivir::morvel
