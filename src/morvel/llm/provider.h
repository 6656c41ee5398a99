// The language-model provider kinds of the client: their texts (value text for
// metric labels and Python, display name for events and messages, debug name),
// capabilities, key variables and built-in endpoints, parsing from a provider
// name (with aliases) and detection from a model name.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rudivir::morvel {

enum class LlmProvider : std::uint8_t {
  OpenAi,
  Anthropic,
  Google,
  Mistral,
  Cohere,
  Ollama,
  HuggingFace,
  Perplexity,
  Docker,
  DeepSeek,
};

// Every kind, in declaration order.
inline constexpr std::array<LlmProvider, 10> kAllLlmProviders = {
    LlmProvider::OpenAi,     LlmProvider::Anthropic,  LlmProvider::Google, LlmProvider::Mistral,
    LlmProvider::Cohere,     LlmProvider::Ollama,     LlmProvider::HuggingFace,
    LlmProvider::Perplexity, LlmProvider::Docker,     LlmProvider::DeepSeek,
};

// "openai", "anthropic", "google", "mistral", "cohere", "ollama", "huggingface",
// "perplexity", "docker", "deepseek": the value text (metric labels, Python `value`).
std::string_view provider_value(LlmProvider provider) noexcept;

// "OpenAI", "Anthropic", "Google", "Mistral", "Cohere", "Ollama", "HuggingFace",
// "Perplexity", "Docker", "DeepSeek": the text wherever the provider is written as
// text (events, error messages, Python `display_name` and `str`).
std::string_view display_name(LlmProvider provider) noexcept;

// The variant name shown in debug dumps: the display name except "OpenAi".
std::string_view debug_name(LlmProvider provider) noexcept;

// The metric label of an optional provider: its value text, or "unknown".
std::string_view metric_label(std::optional<LlmProvider> provider) noexcept;

// Capability names in their fixed order ("chat", "streaming", "tool_calling",
// "json_mode", "vision", "embeddings", "reasoning", "byok"); empty for Mistral and Cohere.
std::span<const std::string_view> capabilities(LlmProvider provider) noexcept;

// Exact, case-sensitive test against capabilities().
bool has_capability(LlmProvider provider, std::string_view capability) noexcept;

// The environment variables that hold the provider's API key, in lookup order.
std::span<const std::string_view> api_key_env_vars(LlmProvider provider) noexcept;

// The built-in base URL of the provider-keyed request path (no trailing slash).
std::string_view default_base_url(LlmProvider provider) noexcept;

struct LlmProviderError {
  enum class Kind : std::uint8_t {
    UnknownProvider,  // a provider name matched nothing; `text` is the lower-cased name
    UnknownModel,     // a model name matched no prefix; `text` is the name as given
  };
  Kind kind;
  std::string text;

  // "unknown provider: {}" or "LLM provider detection failed for model '{}': unknown prefix".
  std::string message() const;
};

// Reads a provider name: full Unicode lower-casing, then one of the value texts or
// the aliases "gemini" (Google), "hf" (HuggingFace) and "pplx" (Perplexity). Spaces
// are not trimmed.
std::expected<LlmProvider, LlmProviderError> parse_llm_provider(std::string_view name);

// The provider a model name belongs to, from its lower-cased prefix ("gpt-", "claude-",
// "gemini-", "ai/", "llama", ...); the first matching rule decides.
std::expected<LlmProvider, LlmProviderError> detect_provider_from_model(std::string_view model);

}  // namespace rudivir::morvel

// Formats as the display name.
template <>
struct fmt::formatter<rudivir::morvel::LlmProvider> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(rudivir::morvel::LlmProvider provider, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(rudivir::morvel::display_name(provider), ctx);
  }
};
