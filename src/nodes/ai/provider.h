// What the AI nodes share to reach a hosted model provider: the six providers and how a
// model name selects one, the model name and API key of an execution (from the inputs
// and the environment), base URLs (fixed https hosts, or the RUDIVIR_BASE_URL_OVERRIDES
// entry read when the node was built), the key-header byte test, the per-node HTTP
// clients, the governance gate, and the small texts the nodes' messages share.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "core/value.h"
#include "http/client.h"

namespace rudivir::nodes::ai {

enum class AiProvider : std::uint8_t { OpenAI, Anthropic, Google, Mistral, Cohere, DeepSeek };

// "OpenAI", "Anthropic", "Google", "Mistral", "Cohere", "DeepSeek".
std::string_view display_name(AiProvider provider) noexcept;

// Base URL overrides by provider value text ("openai", ...), read once per node.
using BaseUrlOverrides = std::map<std::string, std::string, std::less<>>;
BaseUrlOverrides read_overrides();

// The provider whose prefix the Unicode-lower-cased model name starts with.
std::expected<AiProvider, core::NodeError> detect_provider(std::string_view model);

// A non-empty String `model` input, else the non-empty environment variable.
std::expected<std::string, core::NodeError> resolve_model(const core::ValueMap& inputs, std::string_view env_var);

// The first set, UTF-8, non-empty key variable of the provider.
std::expected<std::string, core::NodeError> provider_api_key(AiProvider provider);

// The provider's fixed https base URL, or its override entry.
std::string provider_base_url(AiProvider provider, const BaseUrlOverrides& overrides);

// "{base}/models/{model}:{method}".
std::string google_model_url(std::string_view base_url, std::string_view model, std::string_view method);

// The HTTP client's own text for a header value it refuses.
inline constexpr std::string_view kInvalidHeaderText = "failed to parse header value";

// False when a byte is 0-8, 10-31 or 127 (a tab passes).
bool valid_header_value(std::string_view value) noexcept;

// Every header value of a request about to be sent passes valid_header_value; else
// "invalid API key header: failed to parse header value" (the key is the only header
// value that comes from outside, and it must never reach the wire broken).
std::expected<void, std::string> check_key_headers(const http::Request& request);

// The key as the "x-goog-api-key" value, or "invalid x-goog-api-key header: ...".
std::expected<std::string, core::NodeError> google_key_header_value(std::string_view key);

// The LLM, embedding, text-analysis and vision nodes' client: redirects must keep the
// origin the key was sent to.
std::expected<http::Client, core::NodeError> build_guarded_http_client(std::uint64_t timeout_ms);
// The audio, speech and image nodes' client: the same without the origin test.
std::expected<http::Client, core::NodeError> build_basic_guarded_http_client(std::uint64_t timeout_ms);

// Passes when the node opted out at build time or the governance posture is off.
std::expected<void, core::NodeError> check_ai_governance_gate(std::string_view type_name, bool ungoverned);

// The `ungoverned` configuration key as a flag (absent: false).
std::expected<bool, core::NodeError> read_ungoverned(const core::ValueMap& config);

// The `ungoverned` input declaration every AI node lists (also in its registered metadata).
core::ParamDef ungoverned_param();
// The `model` input of the chat-model nodes, falling back to DEFAULT_LLM_MODEL.
core::ParamDef default_model_param();
// The `model` and `provider` outputs naming what an execution used.
core::ParamDef model_used_param();
core::ParamDef provider_used_param();

// "429 Too Many Requests"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(int status);

// At most `max_bytes` of the text, cut back to a whole UTF-8 character.
std::string_view utf8_excerpt(std::string_view text, std::size_t max_bytes = 500) noexcept;

// The value under `key` when it is of `kind`, else null.
const core::Value* typed(const core::ValueMap& map, std::string_view key, core::ValueKind kind) noexcept;

// The registered lists of these nodes carry no descriptions except `ungoverned`'s.
std::vector<core::ParamDef> registered_params(std::vector<core::ParamDef> params);

// The number of maximal runs of non-white-space characters (Unicode White_Space).
std::size_t word_count(std::string_view text) noexcept;

}  // namespace rudivir::nodes::ai
