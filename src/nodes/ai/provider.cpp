/*
 * Turns a model name into what a provider call needs: detect_provider picks an AiProvider from the
 * prefix table, and that value then indexes the provider table for the key variables, base URL and
 * message texts. Model names and keys are read from the environment at each call and not cached,
 * while base URL overrides are passed in by the caller. Lookups that find nothing come back as
 * NodeError values whose text tells the user what to set. The remaining helpers test header bytes,
 * apply the governance gate and shape text for messages.
 */
#include "nodes/ai/provider.h"

#include <array>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "core/governance_posture.h"
#include "core/unicode_case.h"
#include "http/status.h"
#include "morvel/llm/client.h"
#include "nodes/http/http_support.h"
#include "nodes/library_node.h"
#include "nodes/node_settings.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::ai {

namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;

// One row per provider. `display` and `keys` feed messages, `value` is looked up in the overrides,
// and `key_vars` are tried from left to right, with "" filling an unused slot.
struct ProviderInfo {
  std::string_view display;
  std::string_view value;  // the override entry's name
  std::string_view base_url;
  std::string_view keys;  // the key variables joined with " or ", for the message
  std::array<std::string_view, 2> key_vars;
};

// Rows must stand in the order of the AiProvider enumerators, because info() uses the enumerator
// as the index: Google is 2 and so takes the third row. A new provider needs its row at the
// matching position and a larger array size.
constexpr std::array<ProviderInfo, 6> kProviders = {{
    {"OpenAI", "openai", "https://api.openai.com/v1", "OPENAI_API_KEY", {"OPENAI_API_KEY", ""}},
    {"Anthropic", "anthropic", "https://api.anthropic.com/v1", "ANTHROPIC_API_KEY", {"ANTHROPIC_API_KEY", ""}},
    {"Google", "google", "https://generativelanguage.googleapis.com/v1beta", "GOOGLE_API_KEY or GEMINI_API_KEY",
     {"GOOGLE_API_KEY", "GEMINI_API_KEY"}},
    {"Mistral", "mistral", "https://api.mistral.ai/v1", "MISTRAL_API_KEY", {"MISTRAL_API_KEY", ""}},
    {"Cohere", "cohere", "https://api.cohere.com/v1", "COHERE_API_KEY", {"COHERE_API_KEY", ""}},
    {"DeepSeek", "deepseek", "https://api.deepseek.com", "DEEPSEEK_API_KEY", {"DEEPSEEK_API_KEY", ""}},
}};

// The index is not range-checked, so `provider` must be one of the declared enumerators.
const ProviderInfo& info(AiProvider provider) noexcept { return kProviders[static_cast<std::size_t>(provider)]; }

struct Prefix {
  std::string_view prefix;
  AiProvider provider;
};
// Prefixes are written in lower case because they are compared with a lowered name. The hyphen is
// part of the match: "o1-mini" selects OpenAI, a bare "o1" selects nothing. No entry is a prefix
// of another, so their order does not affect the result.
constexpr std::array<Prefix, 10> kPrefixes = {{
    {"gpt-", AiProvider::OpenAI},
    {"o1-", AiProvider::OpenAI},
    {"o3-", AiProvider::OpenAI},
    {"o4-", AiProvider::OpenAI},
    {"claude-", AiProvider::Anthropic},
    {"gemini-", AiProvider::Google},
    {"mistral-", AiProvider::Mistral},
    {"mixtral-", AiProvider::Mistral},
    {"command-", AiProvider::Cohere},
    {"deepseek-", AiProvider::DeepSeek},
}};

// A set, valid UTF-8, non-empty environment value.
std::optional<std::string> env_text(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* raw = std::getenv(std::string(name).c_str());
  // Unset, empty and ill-formed values all give nullopt, so callers treat them alike and go on to
  // the next source or to their error.
  if (raw == nullptr || *raw == '\0' || !utf8::is_valid(raw)) return std::nullopt;
  return std::string(raw);
}

constexpr std::string_view kUngovernedDescription =
    "Build-time-only opt-out from the governance_required posture. Read from the node's config at construction; a "
    "value arriving at runtime (workflow input or upstream output) is IGNORED and cannot disable the gate.";

}  // namespace

std::string_view display_name(AiProvider provider) noexcept { return info(provider).display; }

BaseUrlOverrides read_overrides() { return morvel::read_base_url_overrides(); }

std::expected<AiProvider, NodeError> detect_provider(std::string_view model) {
  // "GPT-4o" becomes "gpt-4o" and matches "gpt-". If lowering fails, the name is compared as it
  // was given. The lowered copy serves only the comparison.
  const std::string lowered = core::unicode_to_lower(model).value_or(std::string(model));
  for (const Prefix& p : kPrefixes) {
    if (std::string_view(lowered).starts_with(p.prefix)) return p.provider;
  }
  // The expected-prefix text is a handwritten copy of kPrefixes, so change both together. The
  // message quotes the caller's own spelling.
  return std::unexpected(NodeError::invalid_input(
      "model",
      "model name with recognized prefix (gpt-, o1-, o3-, o4-, claude-, gemini-, mistral-, mixtral-, command-, "
      "deepseek-)",
      std::string(model)));
}

std::expected<std::string, NodeError> resolve_model(const ValueMap& inputs, std::string_view env_var) {
  // An empty or non-String `model` counts as not given and falls through to the variable.
  if (const Value* v = typed(inputs, "model", core::ValueKind::String); v && !v->string_unchecked().view().empty()) {
    return std::string(v->string_unchecked().view());
  }
  if (auto from_env = env_text(env_var)) return std::move(*from_env);
  return std::unexpected(
      NodeError::execution_failed(fmt::format("no model specified: provide 'model' input or set {} in .env", env_var)));
}

std::expected<std::string, NodeError> provider_api_key(AiProvider provider) {
  const ProviderInfo& p = info(provider);
  // The first usable variable wins: with both Google variables set, GOOGLE_API_KEY is taken, and
  // if that one is empty, GEMINI_API_KEY is tried.
  for (std::string_view var : p.key_vars) {
    if (var.empty()) continue;
    if (auto key = env_text(var)) return std::move(*key);
  }
  return std::unexpected(
      NodeError::execution_failed(fmt::format("API key not found for provider {}: set {} in .env", p.display, p.keys)));
}

std::string provider_base_url(AiProvider provider, const BaseUrlOverrides& overrides) {
  const ProviderInfo& p = info(provider);
  // An override replaces the whole base, including a version segment such as "/v1", so the entry
  // must carry that segment itself where the endpoint needs it.
  if (auto it = overrides.find(p.value); it != overrides.end()) return it->second;
  return std::string(p.base_url);
}

std::string google_model_url(std::string_view base_url, std::string_view model, std::string_view method) {
  return fmt::format("{}/models/{}:{}", base_url, model, method);
}

bool valid_header_value(std::string_view value) noexcept {
  // The bytes must be read as unsigned: where char is signed, bytes from 0x80 up would be
  // negative, pass the `c <= 8` test and get non-ASCII values refused. A key with a trailing
  // newline (10) is refused.
  for (unsigned char c : value) {
    if ((c <= 8) || (c >= 10 && c <= 31) || c == 127) return false;
  }
  return true;
}

std::expected<void, std::string> check_key_headers(const http::Request& request) {
  for (const auto& header : request.headers) {
    // The error carries fixed text and not the value, which keeps the key out of messages.
    if (!valid_header_value(header.value)) return std::unexpected(fmt::format("invalid API key header: {}", kInvalidHeaderText));
  }
  return {};
}

std::expected<std::string, NodeError> google_key_header_value(std::string_view key) {
  if (!valid_header_value(key)) {
    return std::unexpected(
        NodeError::execution_failed(fmt::format("invalid {} header: {}", "x-goog-api-key", kInvalidHeaderText)));
  }
  return std::string(key);
}

std::expected<http::Client, NodeError> build_guarded_http_client(std::uint64_t timeout_ms) {
  // The first request only ever goes to a fixed provider host or an override entry the
  // reader admitted; redirects are judged hop by hop by the guard.
  return build_node_client(ClientVariant::CredentialGuarded, timeout_ms, true);
}

std::expected<http::Client, NodeError> build_basic_guarded_http_client(std::uint64_t timeout_ms) {
  return build_node_client(ClientVariant::Guarded, timeout_ms, true);
}

std::expected<void, NodeError> check_ai_governance_gate(std::string_view type_name, bool ungoverned) {
  // The opt-out is tested first, so an ungoverned node passes without the posture being consulted.
  if (ungoverned || !core::is_governance_required()) return {};
  return std::unexpected(NodeError::execution_failed(fmt::format(
      "A bare un-governed real-egress client was constructed while the {}\nposture is active — a direct model call "
      "must not bypass governance unless explicitly\nallowed. Remedies for the {} node, whose direct model egress "
      "this posture gates:\n(1) make the model call through a governed surface — a Morvel Agent or LlmClient\n"
      "carrying the (governance, role_address) pair — instead of the raw AI node; or\n(2) set \"ungoverned\": true "
      "in the node's build-time config to opt this\nlatency/cost-sensitive path out of governance.",
      core::kGovernanceRequiredEnv, type_name)));
}

std::expected<bool, NodeError> read_ungoverned(const ValueMap& config) {
  auto flag = read_ungoverned_flag(config);
  if (!flag) return std::unexpected(std::move(flag.error()));
  // Only an absent flag becomes false; a flag that fails to read has already returned its error
  // above, so node creation fails instead of falling back to a default.
  return flag->value_or(false);
}

core::ParamDef ungoverned_param() {
  return make_param("ungoverned", core::ParamType::Kind::Boolean, kUngovernedDescription);
}

core::ParamDef default_model_param() {
  return make_param("model", core::ParamType::Kind::String, "Model name (falls back to DEFAULT_LLM_MODEL env var)");
}

core::ParamDef model_used_param() { return make_param("model", core::ParamType::Kind::String, "Model name used"); }

core::ParamDef provider_used_param() {
  return make_param("provider", core::ParamType::Kind::String, "Provider name used");
}

std::string status_text(int status) {
  const std::string_view phrase = http::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::string_view utf8_excerpt(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  // text[end] is in range because the text is longer than max_bytes. For the 5-byte "abcé" with a
  // limit of 4, text[4] is the second byte of "é", so `end` steps back to 3 and "abc" is returned.
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character byte `end` falls in.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// A missing key and a value of another kind both give null, so a non-null result may be read with
// the unchecked accessor of `kind`. The pointer is the map's own and is not to outlive it.
const Value* typed(const ValueMap& map, std::string_view key, core::ValueKind kind) noexcept {
  const Value* v = map.get(key);
  return v != nullptr && v->kind() == kind ? v : nullptr;
}

std::vector<core::ParamDef> registered_params(std::vector<core::ParamDef> params) {
  for (core::ParamDef& p : params) {
    if (p.name.view() != "ungoverned") p.description.reset();
  }
  return params;
}

std::size_t word_count(std::string_view text) noexcept {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = utf8::decode(text, i, cp);
    const bool space = n != 0 && utf8::is_white_space(cp);
    // An undecodable byte advances the scan by one, without which the loop would never end. It
    // counts as non-space, so such a byte between two letters leaves them one word.
    if (n == 0) n = 1;
    if (!space && !in_word) ++words;
    in_word = !space;
    i += n;
  }
  return words;
}

}  // namespace rudivir::nodes::ai
