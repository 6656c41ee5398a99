#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/log.h"
#include "morvel/llm/chat.h"
#include "morvel/llm/deployment.h"
#include "morvel/llm/error.h"
#include "morvel/llm/redaction.h"

namespace rudivir::morvel {
namespace {

using Kind = LlmClientError::Kind;

TEST(LlmClientErrorTest, MessagesOfTheKinds) {
  struct Row {
    LlmClientError error;
    std::string message;
  };
  const std::vector<Row> rows = {
      {LlmClientError::make(Kind::Http, "boom"), "HTTP error: boom"},
      {LlmClientError::api("OpenAI", 401, "bad key"), "API error from OpenAI: 401 - bad key"},
      {LlmClientError::make(Kind::MissingApiKey, "Anthropic"), "missing API key for provider: Anthropic"},
      {LlmClientError::invalid_api_key(3),
       "per-request api_key contains a control character or non-ASCII byte (len=3)"},
      {LlmClientError::unsupported_content("Anthropic", "audio"),
       "provider Anthropic cannot send audio content; the request was not sent"},
      {LlmClientError::make(Kind::NoKeysConfigured, ""),
       "no API keys configured; set OPENAI_API_KEY, ANTHROPIC_API_KEY, or GOOGLE_API_KEY"},
      {LlmClientError::non_finite("temperature", std::nan("")), "sampling field 'temperature' must be finite, got NaN"},
      {LlmClientError::non_finite("frequency_penalty", -std::numeric_limits<double>::infinity()),
       "sampling field 'frequency_penalty' must be finite, got -inf"},
      {LlmClientError::retries_exhausted(1, "HTTP 503: down"), "retries exhausted after 1 attempts: HTTP 503: down"},
      {LlmClientError::make(Kind::PresetRequiresModel, "azure_openai"),
       "deployment preset 'azure_openai' requires a model id but none was set"},
      {LlmClientError::make(Kind::Governance, "refused"), "refused"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.message(), row.message);
  auto timeout = LlmClientError::timeout(4, 60.0, "connect timed out").message();
  EXPECT_TRUE(timeout.starts_with("request timed out after 4 attempt(s); each attempt was capped at this client's "
                                  "per-request timeout of 60s."))
      << timeout;
  EXPECT_TRUE(timeout.ends_with("Last transport error: connect timed out")) << timeout;
}

TEST(ModelFamilyTest, ReasoningAndCompletionTokenRules) {
  struct Row {
    std::string_view model;
    ModelParamRules rules;
  };
  const std::vector<Row> rows = {
      {"o1-mini", {true, true}},        {"o3", {true, true}},        {"gpt-4o-mini-o4", {true, true}},
      {"o10", {false, false}},          {"gpt-4o", {false, false}},  {"gpt-5-mini", {false, true}},
      {"my-gpt5", {false, true}},       {"o3x", {true, true}},       {"", {false, false}},
  };
  for (const auto& row : rows) EXPECT_EQ(model_rejects_param(row.model), row.rules) << row.model;
}

TEST(FiniteSamplingTest, DropsNonFiniteWithOneWarning) {
  core::ScopedLogCapture capture;
  EXPECT_TRUE(finite_sampling_value("temperature", "m", 0.5).has_value());
  EXPECT_FALSE(finite_sampling_value("temperature", "m", std::numeric_limits<double>::infinity()).has_value());
  auto events = capture.sink().events_named("morvel.llm.non_finite_sampling_field_dropped");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "rudivir_morvel::llm::sampling_finiteness");
  EXPECT_EQ(events[0].field("field"), "temperature");
}

TEST(ShortNameTest, CharsetLengthAndTraversal) {
  EXPECT_TRUE(validate_short_name("gemini-1.5-pro"));
  EXPECT_TRUE(validate_short_name(std::string(256, 'a')));
  EXPECT_EQ(validate_short_name("").error().message(), "value failed splice-safety charset check (len=0, fp=84222325)");
  EXPECT_EQ(validate_short_name("a b").error().message().substr(0, 47),
            "value failed splice-safety charset check (len=3");
  EXPECT_FALSE(validate_short_name(std::string(257, 'a')));
  auto traversal = validate_short_name("models/../secret");
  ASSERT_FALSE(traversal);
  EXPECT_EQ(traversal.error().kind, PathSpliceError::Kind::Traversal);
  EXPECT_TRUE(traversal.error().message().starts_with("value contains a '..' path-traversal segment (len=16, fp="));
  EXPECT_FALSE(traversal.error().message().contains("secret"));
  EXPECT_TRUE(validate_short_name("a..b"));
  EXPECT_EQ(name_fingerprint("abc"), "0541574b");
}

TEST(GrammarTest, OpenAndAnthropicGrammars) {
  auto open = open_grammar("openai_chat");
  ASSERT_TRUE(open);
  for (std::string_view ok : {"gpt-4o", "gemini-1.5-pro-002", "anthropic.claude-opus-4-5-v1:0", "a._:/@-Z9"}) {
    auto resolved = open->resolve(ok);
    ASSERT_TRUE(resolved) << ok;
    EXPECT_EQ(resolved->model_id, ok);
    EXPECT_FALSE(resolved->temperature_floor);
  }
  EXPECT_EQ(open->resolve("").error().message(), "caller_model failed validation (length 0, fingerprint 84222325)");
  EXPECT_EQ(open->resolve("a b").error().length, 3u);
  EXPECT_FALSE(open->resolve(std::string(257, 'a')));
  EXPECT_FALSE(open->resolve("mod\xc3\xa9le"));
  EXPECT_FALSE(open->routes_last());
  EXPECT_TRUE(open_grammar("vertex_endpoint")->routes_last());
  EXPECT_EQ(open_grammar("bedrock_claude"), nullptr);

  auto anthropic = anthropic_grammar();
  EXPECT_EQ(anthropic->resolve("claude-opus-4-8")->temperature_floor, 0.0f);
  EXPECT_EQ(anthropic->resolve("claude-opus-4-8-20260101")->temperature_floor, 0.0f);
  EXPECT_FALSE(anthropic->resolve("claude-opus-4-5")->temperature_floor);
  EXPECT_FALSE(anthropic->resolve("x-claude-opus-4-8")->temperature_floor);
  EXPECT_EQ((ModelGrammarError{ModelGrammarError::Kind::NotInGrammar, "bedrock_llama", 0, {}}.message()),
            "caller_model is not valid for grammar 'bedrock_llama'");
}

LlmDeployment deployment(std::string preset, std::string endpoint, std::string grammar,
                         std::optional<std::string> default_model = std::nullopt) {
  LlmDeployment d;
  d.preset = std::move(preset);
  d.endpoint = std::move(endpoint);
  d.default_model = std::move(default_model);
  d.grammar = grammar == "anthropic_messages" ? anthropic_grammar() : open_grammar(grammar);
  d.auth = static_key_strategy(StaticKeyForm::Bearer, "sk-test");
  return d;
}

TEST(RoutingTest, HostingKindsAndDirectRoutes) {
  EXPECT_EQ(deployment_hosting_kind(deployment("vertex_claude", "", "openai_chat")),
            (HostingKind{HostingKind::Kind::VertexPublisher, "anthropic"}));
  EXPECT_EQ(deployment_hosting_kind(deployment("vertex_endpoint", "", "openai_chat")).kind,
            HostingKind::Kind::VertexOther);
  EXPECT_EQ(deployment_hosting_kind(deployment("bedrock_titan", "", "openai_chat")).kind, HostingKind::Kind::Bedrock);
  EXPECT_EQ(deployment_hosting_kind(deployment("groq", "", "openai_chat")).kind, HostingKind::Kind::Direct);

  struct Row {
    std::string preset, endpoint;
    LlmProvider provider;
    std::string base;
  };
  const std::vector<Row> rows = {
      {"groq", "https://api.groq.test/openai/v1//", LlmProvider::OpenAi, "https://api.groq.test/openai/v1"},
      {"anthropic_compatible", "https://proxy.test/v1/", LlmProvider::Anthropic, "https://proxy.test/v1"},
      {"anthropic_compatible", "https://proxy.test/api", LlmProvider::Anthropic, "https://proxy.test/api/v1"},
      {"docker_model_runner", "http://localhost:12434/engines/v1", LlmProvider::Docker,
       "http://localhost:12434/engines/v1"},
  };
  for (const auto& row : rows) {
    auto route = direct_preset_route(deployment(row.preset, row.endpoint, "openai_chat"));
    ASSERT_TRUE(route) << row.preset;
    EXPECT_EQ(route->provider, row.provider);
    EXPECT_EQ(route->base_url, row.base);
    EXPECT_EQ(route->credential, "sk-test");
  }
  EXPECT_FALSE(direct_preset_route(deployment("vertex_gemini", "https://x", "google_generate_content")));
  EXPECT_FALSE(direct_preset_route(deployment("my_gateway", "https://x", "openai_chat")));
}

TEST(RoutingTest, SelectionOrderAndShadowing) {
  core::ScopedLogCapture capture;
  std::vector<LlmDeployment> ds = {deployment("vertex_endpoint", "https://v", "vertex_endpoint"),
                                   deployment("openai", "https://o", "openai_chat", "gpt-4o"),
                                   deployment("bedrock_claude", "https://b", "anthropic_messages")};
  // The direct default model wins over every other deployment.
  EXPECT_EQ(select_deployment(ds, "gpt-4o"), nullptr);
  // Specific grammars before the catch-all, whatever the order.
  const LlmDeployment* chosen = select_deployment(ds, "claude-x");
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->preset, "bedrock_claude");
  auto warnings = capture.sink().events_named("llm_client.routing.direct_shadowed_by_non_direct_grammar");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("selected_preset"), "bedrock_claude");
  EXPECT_EQ(warnings[0].field("model"), "claude-x");

  // An empty allow-set refuses everything; a name outside the set is refused.
  ds[2].allowed_models.emplace();
  EXPECT_EQ(select_deployment(ds, "claude-x")->preset, "vertex_endpoint");
  ds[2].allowed_models->insert("claude-y");
  EXPECT_EQ(select_deployment(ds, "claude-y")->preset, "bedrock_claude");
  EXPECT_EQ(select_deployment(std::span<const LlmDeployment>(), "claude-y"), nullptr);
  // A bad name is accepted by no grammar.
  EXPECT_EQ(select_deployment(ds, "bad name"), nullptr);
}

TEST(RoutingTest, MethodPathsAndAzureVersion) {
  HostingKind direct{};
  EXPECT_EQ(vertex_method_path("https://h/v1/", direct, WireProtocol::OpenAiChat, "m", false).value(),
            "https://h/v1/chat/completions");
  EXPECT_EQ(vertex_method_path("https://h", {HostingKind::Kind::Bedrock, {}}, WireProtocol::AnthropicMessages,
                               "anthropic.claude-v1:0", true)
                .value(),
            "https://h/model/anthropic.claude-v1:0/invoke-with-response-stream");
  EXPECT_EQ(vertex_method_path("https://h/publishers/google/models/", {HostingKind::Kind::VertexPublisher, "google"},
                               WireProtocol::GoogleGenerateContent, "gemini-2", true)
                .value(),
            "https://h/publishers/google/models/gemini-2:streamGenerateContent?alt=sse");
  EXPECT_FALSE(vertex_method_path("https://h", {HostingKind::Kind::Bedrock, {}}, WireProtocol::AnthropicMessages,
                                  "../x", false));
  auto azure = deployment("azure_openai", "https://r", "openai_chat");
  azure.azure_api_version = "2024-10-21";
  EXPECT_EQ(append_azure_api_version("https://r/chat", azure), "https://r/chat?api-version=2024-10-21");
  EXPECT_EQ(append_azure_api_version("https://r/chat", deployment("openai", "", "openai_chat")), "https://r/chat");
}

TEST(AuthStrategyTest, StaticKeysAndRefusedKeys) {
  http::Request request;
  ASSERT_TRUE(static_key_strategy(StaticKeyForm::Bearer, "sk-1")->apply(request));
  EXPECT_EQ(request.headers.at(0), (http::Header{"Authorization", "Bearer sk-1"}));
  http::Request anthropic;
  ASSERT_TRUE(static_key_strategy(StaticKeyForm::Anthropic, "k")->apply(anthropic));
  EXPECT_EQ(anthropic.headers.size(), 2u);
  http::Request bad;
  auto refused = static_key_strategy(StaticKeyForm::XApiKey, "k\r\nX: y")->apply(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "auth strategy 'api_key_x_api_key' api_key contains a control character or non-ASCII byte (len=7)");
  EXPECT_TRUE(bad.headers.empty());
  EXPECT_FALSE(static_key_strategy(StaticKeyForm::None, "x")->static_credential());
}

TEST(RedactionTest, ProviderErrorTexts) {
  struct Row {
    std::string in, out;
  };
  const std::vector<Row> rows = {
      {"Authorization: Bearer sk-abc123,next", "Authorization: Bearer ***,next"},
      {R"({"api_key":"sk-live","model":"m"})", R"({"api_key":"***","model":"m"})"},
      {R"({"api_key" :"visible"})", R"({"api_key" :"visible"})"},
      {R"({"password":"unterminated)", R"({"password":"***"unterminated)"},
      {"aaaaaaaaa.bbbbbbbbbb.cccccccccc", "aaaaaaaaa.bbbbbbbbbb.cccccccccc"},
      {"t=aaaaaaaaaa.bbbbbbbbbb.cccccccccc;", "t=***.***.***;"},
      {"https://myres.openai.azure.com/x", "https://***.openai.azure.com/x"},
      {"key AKIAABCDEFGHIJKLMNOP end", "key *** end"},
      {std::string(40, 'a') + "1", "***"},  // hex run of 41 chars with lower case and digits
      {"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz0123456789"},
      {"Mixed_token-Abc123def456ghi", "***"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(redact_provider_error_text(row.in), row.out) << row.in;
}

TEST(RedactionTest, AsciiOnlyJson) {
  EXPECT_EQ(ascii_only_json("caf\xc3\xa9"), "caf\\u00e9");
  EXPECT_EQ(ascii_only_json("\xf0\x9f\x98\x80"), "\\ud83d\\ude00");
  EXPECT_EQ(ascii_only_json(R"("\u00e9\n")"), R"("\u00e9\n")");
  EXPECT_EQ(ascii_only_json(""), "");
}

}  // namespace
}  // namespace rudivir::morvel

#include "morvel/llm/azure.h"

namespace rudivir::morvel {
namespace {

TEST(AzureConfigTest, ChecksInOrder) {
  auto build = [](std::string endpoint, std::string deployment, std::string version, std::string key) {
    return AzureOpenAiConfigBuilder{std::move(endpoint), std::move(deployment), std::move(version), std::move(key)}
        .build();
  };
  struct Row {
    std::string endpoint, deployment, version, key, message;
  };
  const std::vector<Row> rows = {
      {"http://r.openai.azure.com", "gpt4", "2024-10-21", "k", "invalid Azure endpoint: endpoint must use HTTPS"},
      {"HTTPS://r.openai.azure.com", "gpt4", "2024-10-21", "k", "invalid Azure endpoint: endpoint must use HTTPS"},
      {"https://169.254.169.254", "gpt4", "2024-10-21", "k", "invalid Azure endpoint: endpoint blocked by SSRF policy"},
      {"https://r.example/100.100.100.200", "gpt4", "2024-10-21", "k",
       "invalid Azure endpoint: endpoint blocked by SSRF policy"},
      {"https://169.254.169.254", "a/../b", "2024-10-21", "k", ""},
      {"https://r", "gpt4", "2024-1-21", "k", "invalid Azure API version: api_version must be YYYY-MM-DD format"},
      {"https://r", "gpt4", "2024/10/21", "k", "invalid Azure API version: api_version must be YYYY-MM-DD format"},
      {"https://r", "gpt4", "2024-10-211", "k", "invalid Azure API version: api_version must be YYYY-MM-DD format"},
      {"https://r", "", "2024-10-21", "k", "Azure deployment name is required"},
      {"https://169.254.169.254", "gpt4", "2024-10-21", "", "Azure API key is required"},
  };
  for (const auto& row : rows) {
    auto result = build(row.endpoint, row.deployment, row.version, row.key);
    ASSERT_FALSE(result) << row.endpoint;
    if (row.message.empty()) {
      EXPECT_EQ(result.error().kind, AzureConfigError::Kind::DeploymentInvalid);
      EXPECT_FALSE(result.error().message().contains("a/../b"));
    } else {
      EXPECT_EQ(result.error().message(), row.message);
    }
  }
  EXPECT_TRUE(build("https://r.openai.azure.com", "gpt4", "2024-99-21", "k"));
  EXPECT_EQ(AzureOpenAiConfigBuilder{}.build().error().message(), "Azure endpoint is required");
}

}  // namespace
}  // namespace rudivir::morvel
