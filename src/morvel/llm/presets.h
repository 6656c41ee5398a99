// Preset deployments: the fixed public provider endpoints, the local (loopback-only)
// servers and caller-supplied endpoints, each checked against the endpoint address
// policy before a deployment exists.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/llm/deployment.h"

namespace rudivir::morvel {

enum class EndpointRejection : std::uint8_t { InvalidScheme, Private, Loopback, LinkLocal, CloudMetadata, InvalidUrl };

// "endpoint scheme must be http or https", "endpoint targets a private network address", ...
std::string_view endpoint_rejection_message(EndpointRejection rejection) noexcept;
// "InvalidScheme", "Private", ...
std::string_view endpoint_rejection_name(EndpointRejection rejection) noexcept;

// Reduces a refusal text of ssrf_check_endpoint_url to its kind.
EndpointRejection classify_endpoint_host(std::string_view message);

// The public-address check, then parsing: the endpoint as the URL parser writes it
// (no trailing slash), or the rejection.
std::expected<std::string, EndpointRejection> parse_checked_endpoint(std::string_view url);

// The same check and parse, the URL kept as the parser writes it (a trailing slash stays).
std::expected<std::string, EndpointRejection> checked_endpoint_url(std::string_view url);

// The loopback guard of the local presets: only http(s) on "localhost", 127.0.0.1 or [::1].
std::expected<std::string, EndpointRejection> validate_endpoint(std::string_view url);

// The keyless fixed-endpoint presets by name: "openai", "anthropic", "google", "cohere",
// "mistral", "perplexity", "huggingface", "huggingface_chat", "deepseek", "groq",
// "together", "fireworks", "openrouter", "ollama" (the local default) and
// "docker_model_runner" (the local default); nothing for any other name.
std::optional<LlmDeployment> fixed_preset(std::string_view name);

// The keyed fixed-endpoint presets: "openai", "groq", "together", "fireworks",
// "openrouter", "deepseek" (bearer), "anthropic" (anthropic_api_key), "google"
// (x-goog-api-key); nothing for any other name. The key is checked only when sent.
std::optional<LlmDeployment> keyed_preset(std::string_view name, std::string key);

LlmDeployment openai_preset(std::string key);
LlmDeployment anthropic_preset(std::string key);
LlmDeployment google_preset(std::string key);

// Replaces the credential by a static key in the wire protocol's header style:
// anthropic_messages → api_key_anthropic, google_generate_content → x-goog-api-key,
// everything else → bearer.
LlmDeployment with_api_key(LlmDeployment deployment, std::string key);

// The presets configured by the environment alone: "openai_from_env", "groq_from_env",
// "together_from_env", "fireworks_from_env", "openrouter_from_env", "deepseek_from_env",
// "perplexity_from_env", "anthropic_from_env", "google_from_env", "cohere_from_env",
// "mistral_from_env", "huggingface_from_env". Each reads P_API_KEY (Google: GOOGLE_API_KEY,
// else GEMINI_API_KEY), P_BASE_URL (public endpoints only) and P_MODEL; a missing key or a
// refused override is a warning, never a failure. Nothing for other names.
std::optional<LlmDeployment> preset_from_env(std::string_view name);

// The variable's value when it is set, valid UTF-8 and not empty (nothing is trimmed).
std::optional<std::string> env_nonempty(const std::string& name);

// Caller-URL presets. The compatible ones take public endpoints only; the local ones
// take loopback endpoints only.
std::expected<LlmDeployment, EndpointRejection> openai_compatible_preset(std::string_view base_url,
                                                                         std::string api_key);
std::expected<LlmDeployment, EndpointRejection> anthropic_compatible_preset(std::string_view base_url,
                                                                            std::string api_key);
std::expected<LlmDeployment, EndpointRejection> ollama_preset(std::string_view base_url);
std::expected<LlmDeployment, EndpointRejection> docker_model_runner_preset(std::string_view base_url);

}  // namespace rudivir::morvel
