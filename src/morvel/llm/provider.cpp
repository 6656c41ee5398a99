/*
 * Maps each LlmProvider value to its fixed texts, capability list, key variables and base URL, and
 * turns free text back into a provider. The text lookups go through info(), which indexes one
 * table by the enumerator's number, while capabilities and key variables are picked by switch.
 * parse_llm_provider() compares a lower-cased name with the same value texts and then with
 * aliases; detect_provider_from_model() walks an ordered prefix list instead. The tables are
 * compile-time constants, so returned views and spans stay valid for the whole run and no call has
 * to come first.
 */
#include "morvel/llm/provider.h"

#include "core/unicode_case.h"

#include <climits>
#include <cstddef>

namespace rudivir::morvel {
namespace {

struct ProviderInfo {
  std::string_view value;
  std::string_view display;
  std::string_view debug;
  std::string_view base_url;
};

// Row order has to equal the declaration order of LlmProvider, because info() uses the
// enumerator's number as the index: Docker is 8 and finds row 8. A row inserted or moved here
// without the same change in the enum would give providers each other's texts and URLs.
constexpr std::array<ProviderInfo, 10> kInfo = {{
    {"openai", "OpenAI", "OpenAi", "https://api.openai.com/v1"},
    {"anthropic", "Anthropic", "Anthropic", "https://api.anthropic.com/v1"},
    {"google", "Google", "Google", "https://generativelanguage.googleapis.com/v1beta"},
    {"mistral", "Mistral", "Mistral", "https://api.mistral.ai/v1"},
    {"cohere", "Cohere", "Cohere", "https://api.cohere.com/v2"},
    {"ollama", "Ollama", "Ollama", "http://localhost:11434/v1"},
    {"huggingface", "HuggingFace", "HuggingFace", "https://api-inference.huggingface.co"},
    {"perplexity", "Perplexity", "Perplexity", "https://api.perplexity.ai"},
    {"docker", "Docker", "Docker", "http://localhost:12434/engines/llama.cpp/v1"},
    {"deepseek", "DeepSeek", "DeepSeek", "https://api.deepseek.com"},
}};

// The declared size has to match the number of names. A size set too large would leave empty
// strings at the end, and has_capability() would then answer true for an empty name.
constexpr std::array<std::string_view, 7> kOpenAiCaps = {
    "chat", "streaming", "tool_calling", "json_mode", "embeddings", "reasoning", "byok"};
constexpr std::array<std::string_view, 6> kVisionChatCaps = {"chat",      "streaming", "tool_calling",
                                                             "json_mode", "vision",    "byok"};
constexpr std::array<std::string_view, 4> kOllamaCaps = {"chat", "streaming", "embeddings", "byok"};
constexpr std::array<std::string_view, 1> kEmbeddingsOnly = {"embeddings"};
constexpr std::array<std::string_view, 3> kChatOnlyCaps = {"chat", "streaming", "byok"};
constexpr std::array<std::string_view, 5> kDeepSeekCaps = {"chat", "streaming", "tool_calling",
                                                           "json_mode", "byok"};

constexpr std::array<std::string_view, 1> kOpenAiKeys = {"OPENAI_API_KEY"};
constexpr std::array<std::string_view, 1> kAnthropicKeys = {"ANTHROPIC_API_KEY"};
// Google has two variables, and callers receive them in this order, GOOGLE_API_KEY first.
constexpr std::array<std::string_view, 2> kGoogleKeys = {"GOOGLE_API_KEY", "GEMINI_API_KEY"};
constexpr std::array<std::string_view, 1> kMistralKeys = {"MISTRAL_API_KEY"};
constexpr std::array<std::string_view, 1> kCohereKeys = {"COHERE_API_KEY"};
constexpr std::array<std::string_view, 1> kOllamaKeys = {"OLLAMA_API_KEY"};
constexpr std::array<std::string_view, 1> kHuggingFaceKeys = {"HUGGINGFACE_API_KEY"};
constexpr std::array<std::string_view, 1> kPerplexityKeys = {"PERPLEXITY_API_KEY"};
constexpr std::array<std::string_view, 1> kDockerKeys = {"DOCKER_MODEL_RUNNER_KEY"};
constexpr std::array<std::string_view, 1> kDeepSeekKeys = {"DEEPSEEK_API_KEY"};

// A number outside the table falls back to row 0, so a value cast from a bad integer such as 200
// reads as OpenAI instead of indexing past the end.
const ProviderInfo& info(LlmProvider provider) noexcept {
  const auto index = static_cast<std::size_t>(provider);
  return kInfo[index < kInfo.size() ? index : 0];
}

// One detection rule. The prefix must be written in lower case, because it is compared with a
// model name that has already been lower-cased.
struct PrefixRule {
  std::string_view prefix;
  LlmProvider provider;
};

// Order matters: "ai/" must be tried before the Ollama family names ("ai/llama3").
constexpr std::array<PrefixRule, 19> kModelPrefixes = {{
    {"gpt-", LlmProvider::OpenAi},
    {"o1-", LlmProvider::OpenAi},
    {"o3-", LlmProvider::OpenAi},
    {"o4-", LlmProvider::OpenAi},
    {"claude-", LlmProvider::Anthropic},
    {"gemini-", LlmProvider::Google},
    {"mistral-", LlmProvider::Mistral},
    {"mixtral-", LlmProvider::Mistral},
    {"command-", LlmProvider::Cohere},
    {"deepseek-", LlmProvider::DeepSeek},
    {"ai/", LlmProvider::Docker},
    {"hf/", LlmProvider::HuggingFace},
    {"llama", LlmProvider::Ollama},
    {"qwen", LlmProvider::Ollama},
    {"phi-", LlmProvider::Ollama},
    {"codellama", LlmProvider::Ollama},
    {"gemma", LlmProvider::Ollama},
    {"pplx-", LlmProvider::Perplexity},
    {"sonar-", LlmProvider::Perplexity},
}};

}  // namespace

std::string_view provider_value(LlmProvider provider) noexcept { return info(provider).value; }

std::string_view display_name(LlmProvider provider) noexcept { return info(provider).display; }

std::string_view debug_name(LlmProvider provider) noexcept { return info(provider).debug; }

std::string_view metric_label(std::optional<LlmProvider> provider) noexcept {
  return provider ? provider_value(*provider) : std::string_view("unknown");
}

// Providers with equal sets share one array, so editing that array changes each of them. A value
// outside the enum reaches the final return and gets an empty span, unlike info(), which answers
// with the OpenAI row.
std::span<const std::string_view> capabilities(LlmProvider provider) noexcept {
  switch (provider) {
    case LlmProvider::OpenAi: return kOpenAiCaps;
    case LlmProvider::Anthropic:
    case LlmProvider::Google: return kVisionChatCaps;
    case LlmProvider::Mistral:
    case LlmProvider::Cohere: return {};
    case LlmProvider::Ollama: return kOllamaCaps;
    case LlmProvider::HuggingFace: return kEmbeddingsOnly;
    case LlmProvider::Perplexity:
    case LlmProvider::Docker: return kChatOnlyCaps;
    case LlmProvider::DeepSeek: return kDeepSeekCaps;
  }
  return {};
}

// A linear scan is enough for lists of at most seven names. An empty list skips the loop, so
// Mistral and Cohere yield false for whatever is asked.
bool has_capability(LlmProvider provider, std::string_view capability) noexcept {
  for (const std::string_view c : capabilities(provider)) {
    if (c == capability) return true;
  }
  return false;
}

// The switch has no default label, which lets compilers that check enum switches point out a newly
// added provider without a case.
std::span<const std::string_view> api_key_env_vars(LlmProvider provider) noexcept {
  switch (provider) {
    case LlmProvider::OpenAi: return kOpenAiKeys;
    case LlmProvider::Anthropic: return kAnthropicKeys;
    case LlmProvider::Google: return kGoogleKeys;
    case LlmProvider::Mistral: return kMistralKeys;
    case LlmProvider::Cohere: return kCohereKeys;
    case LlmProvider::Ollama: return kOllamaKeys;
    case LlmProvider::HuggingFace: return kHuggingFaceKeys;
    case LlmProvider::Perplexity: return kPerplexityKeys;
    case LlmProvider::Docker: return kDockerKeys;
    case LlmProvider::DeepSeek: return kDeepSeekKeys;
  }
  return {};
}

std::string_view default_base_url(LlmProvider provider) noexcept { return info(provider).base_url; }

// The last return is reached only when kind holds a number outside its enumerators; the bare text
// is then the whole message.
std::string LlmProviderError::message() const {
  switch (kind) {
    case Kind::UnknownProvider: return fmt::format("unknown provider: {}", text);
    case Kind::UnknownModel:
      return fmt::format("LLM provider detection failed for model '{}': unknown prefix", text);
  }
  return text;
}

// Value texts are tried before aliases. "GEMINI" becomes "gemini", equals none of the ten value
// texts and is then caught by the alias for Google.
std::expected<LlmProvider, LlmProviderError> parse_llm_provider(std::string_view name) {
  std::optional<std::string> lowered = core::unicode_to_lower(name);
  if (!lowered) {
    // Too long to be any provider name; report it as given.
    return std::unexpected(LlmProviderError{LlmProviderError::Kind::UnknownProvider, std::string(name)});
  }
  const std::string_view n = *lowered;
  // Comparing with provider_value() ties parsing to kInfo: a value text reads back as its own
  // provider, as long as the table keeps those texts in lower case.
  for (const LlmProvider p : kAllLlmProviders) {
    if (n == provider_value(p)) return p;
  }
  if (n == "gemini") return LlmProvider::Google;
  if (n == "hf") return LlmProvider::HuggingFace;
  if (n == "pplx") return LlmProvider::Perplexity;
  // n is a view into the lowered string, so moving that string into the error has to come after
  // the last comparison.
  return std::unexpected(LlmProviderError{LlmProviderError::Kind::UnknownProvider, std::move(*lowered)});
}

// "Claude-3" is lowered to "claude-3" and matches "claude-", giving Anthropic. The match is
// anchored at the start and includes the hyphen where the rule has one, so neither "my-gpt-4" nor
// "gpt4" matches "gpt-".
std::expected<LlmProvider, LlmProviderError> detect_provider_from_model(std::string_view model) {
  if (const std::optional<std::string> lowered = core::unicode_to_lower(model)) {
    for (const PrefixRule& rule : kModelPrefixes) {
      if (std::string_view(*lowered).starts_with(rule.prefix)) return rule.provider;
    }
  }
  // Reached when no rule matches and also when lower-casing gives no result, which is why the
  // error takes the caller's spelling and not the lowered one.
  return std::unexpected(LlmProviderError{LlmProviderError::Kind::UnknownModel, std::string(model)});
}

}  // namespace rudivir::morvel
