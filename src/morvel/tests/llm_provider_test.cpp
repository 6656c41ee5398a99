#include "morvel/llm/provider.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace rudivir::morvel {
namespace {

TEST(LlmProviderTest, TextsOfEveryKindInDeclarationOrder) {
  struct Row {
    std::string_view value, display, debug;
  };
  const std::vector<Row> rows = {
      {"openai", "OpenAI", "OpenAi"},
      {"anthropic", "Anthropic", "Anthropic"},
      {"google", "Google", "Google"},
      {"mistral", "Mistral", "Mistral"},
      {"cohere", "Cohere", "Cohere"},
      {"ollama", "Ollama", "Ollama"},
      {"huggingface", "HuggingFace", "HuggingFace"},
      {"perplexity", "Perplexity", "Perplexity"},
      {"docker", "Docker", "Docker"},
      {"deepseek", "DeepSeek", "DeepSeek"},
  };
  ASSERT_EQ(rows.size(), kAllLlmProviders.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const LlmProvider p = kAllLlmProviders[i];
    SCOPED_TRACE(rows[i].value);
    EXPECT_EQ(static_cast<std::size_t>(p), i);
    EXPECT_EQ(provider_value(p), rows[i].value);
    EXPECT_EQ(display_name(p), rows[i].display);
    EXPECT_EQ(debug_name(p), rows[i].debug);
    EXPECT_EQ(fmt::format("{}", p), rows[i].display);
    EXPECT_EQ(metric_label(p), rows[i].value);
    // Every name and the value text read back as the same kind.
    EXPECT_EQ(parse_llm_provider(rows[i].value), p);
    EXPECT_EQ(parse_llm_provider(rows[i].display), p);
  }
  EXPECT_EQ(metric_label(std::nullopt), "unknown");
  EXPECT_EQ(fmt::format("[{:>8}]", LlmProvider::Docker), "[  Docker]");
}

TEST(LlmProviderTest, ParsesAliasesAfterFullLowerCasing) {
  struct Case {
    std::string_view input;
    std::optional<LlmProvider> expected;
    std::string_view message;  // when refused
  };
  const std::vector<Case> cases = {
      {"Gemini", LlmProvider::Google, ""},
      {"PPLX", LlmProvider::Perplexity, ""},
      {"hf", LlmProvider::HuggingFace, ""},
      {"HF", LlmProvider::HuggingFace, ""},
      // A Kelvin sign lower-cases to an ASCII k.
      {"DEEPSEE\xE2\x84\xAA", LlmProvider::DeepSeek, ""},
      {"azure", std::nullopt, "unknown provider: azure"},
      {"OpenAI ", std::nullopt, "unknown provider: openai "},
      {"", std::nullopt, "unknown provider: "},
      {"\xC3\x9C" "BER", std::nullopt, "unknown provider: \xC3\xBC" "ber"},
      {"Open-AI", std::nullopt, "unknown provider: open-ai"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto result = parse_llm_provider(c.input);
    if (c.expected) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, *c.expected);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, LlmProviderError::Kind::UnknownProvider);
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
}

TEST(LlmProviderTest, DetectsProviderFromModelPrefix) {
  struct Case {
    std::string_view model;
    std::optional<LlmProvider> expected;
  };
  const std::vector<Case> cases = {
      {"gpt-4o", LlmProvider::OpenAi},
      {"GPT-4o", LlmProvider::OpenAi},
      {"o1-preview", LlmProvider::OpenAi},
      {"o3-mini", LlmProvider::OpenAi},
      {"o4-mini", LlmProvider::OpenAi},
      {"o1", std::nullopt},
      {"claude-3-5-sonnet", LlmProvider::Anthropic},
      {"gemini-1.5-pro", LlmProvider::Google},
      {"mistral-large", LlmProvider::Mistral},
      {"Mixtral-8x7b", LlmProvider::Mistral},
      {"command-r", LlmProvider::Cohere},
      {"deepseek-chat", LlmProvider::DeepSeek},
      {"deepseek", std::nullopt},
      {"ai/llama3", LlmProvider::Docker},
      {"hf/bge-small", LlmProvider::HuggingFace},
      {"llama3", LlmProvider::Ollama},
      {"qwen2.5", LlmProvider::Ollama},
      {"phi-3", LlmProvider::Ollama},
      {"codellama:7b", LlmProvider::Ollama},
      {"gemma2", LlmProvider::Ollama},
      {"pplx-70b", LlmProvider::Perplexity},
      {"sonar-pro", LlmProvider::Perplexity},
      {"sonar", std::nullopt},
      {"", std::nullopt},
      {" gpt-4", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const auto result = detect_provider_from_model(c.model);
    if (c.expected) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, *c.expected);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, LlmProviderError::Kind::UnknownModel);
    }
  }
  // The refusal repeats the name as given, not lower-cased.
  EXPECT_EQ(detect_provider_from_model("Sonar").error().message(),
            "LLM provider detection failed for model 'Sonar': unknown prefix");
}

TEST(LlmProviderTest, CapabilitiesKeysAndEndpoints) {
  auto joined = [](std::span<const std::string_view> items) { return fmt::format("{}", fmt::join(items, ",")); };
  EXPECT_EQ(joined(capabilities(LlmProvider::OpenAi)), "chat,streaming,tool_calling,json_mode,embeddings,reasoning,byok");
  EXPECT_EQ(joined(capabilities(LlmProvider::Google)), "chat,streaming,tool_calling,json_mode,vision,byok");
  EXPECT_TRUE(capabilities(LlmProvider::Mistral).empty());
  EXPECT_TRUE(capabilities(LlmProvider::Cohere).empty());
  EXPECT_EQ(joined(capabilities(LlmProvider::Ollama)), "chat,streaming,embeddings,byok");
  EXPECT_EQ(joined(capabilities(LlmProvider::DeepSeek)), "chat,streaming,tool_calling,json_mode,byok");

  EXPECT_FALSE(has_capability(LlmProvider::Mistral, "chat"));
  EXPECT_TRUE(has_capability(LlmProvider::HuggingFace, "embeddings"));
  for (const LlmProvider p : kAllLlmProviders) {
    EXPECT_FALSE(has_capability(p, "CHAT")) << provider_value(p);
    // Only Google has two key variables.
    EXPECT_EQ(api_key_env_vars(p).size(), p == LlmProvider::Google ? 2u : 1u) << provider_value(p);
    EXPECT_FALSE(default_base_url(p).ends_with("/")) << provider_value(p);
  }
  EXPECT_EQ(joined(api_key_env_vars(LlmProvider::Google)), "GOOGLE_API_KEY,GEMINI_API_KEY");
  EXPECT_EQ(joined(api_key_env_vars(LlmProvider::Docker)), "DOCKER_MODEL_RUNNER_KEY");
  EXPECT_EQ(default_base_url(LlmProvider::Docker), "http://localhost:12434/engines/llama.cpp/v1");
  EXPECT_EQ(default_base_url(LlmProvider::Ollama), "http://localhost:11434/v1");
  EXPECT_TRUE(default_base_url(LlmProvider::Cohere).ends_with("/v2"));
}

}  // namespace
}  // namespace rudivir::morvel
