// Cloud and preset deployments sending real requests: RUDIVIR_BASE_URL_OVERRIDES moves the
// built-in hosts of the presets to a loopback provider double.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/base64.h"
#include "http/tests/queued_server.h"
#include "morvel/llm/auth/gcp.h"
#include "morvel/llm/client.h"
#include "morvel/llm/cloud_presets.h"
#include "test_support/run.h"

namespace rudivir::morvel {
namespace {

using http::testing::QueuedServer;
using http::testing::ServerReply;
using test_support::run;

ServerReply json(std::string body) { return ServerReply{200, {}, std::move(body)}; }

ChatRequest ask(std::string model) {
  ChatRequest r;
  r.model = std::move(model);
  r.messages.push_back(ConversationTurn::text(MessageRole::User, "Hi"));
  return r;
}

// Sets the override variable for presets and clients built while it lives.
class OverrideScope {
 public:
  explicit OverrideScope(const std::string& value) {
    ::setenv(kBaseUrlOverridesEnv.data(), value.c_str(), 1);
    ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  }
  ~OverrideScope() { ::unsetenv(kBaseUrlOverridesEnv.data()); }
};

std::string frame(std::string_view event) {
  std::string payload = R"({"bytes":")" + core::base64_encode(event) + R"("})";
  std::uint32_t total = static_cast<std::uint32_t>(12 + payload.size() + 4);
  std::string out;
  for (std::uint32_t v : {total, 0u}) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
  }
  return out + "CRC0" + payload + "CRC1";
}

TEST(CloudClientTest, AzureSendsTheKeyAndApiVersion) {
  QueuedServer fake({json(R"({"choices":[{"finish_reason":"stop","message":{"content":"A"}}]})")});
  OverrideScope overrides("azure_openai=" + fake.url(""));
  auto d = azure_openai_with_api_key("myresource", "chat-prod", "az-key", "2025-01-01-preview");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->endpoint.starts_with("http://127.0.0.1:")) << d->endpoint;
  EXPECT_TRUE(d->endpoint.ends_with("/openai/deployments/chat-prod/"));
  LlmClient client = LlmClient::from_deployment(std::move(*d));
  auto reply = run(client.chat(ask("o3-mini")));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->content, "A");
  auto sent = fake.requests().at(0);
  EXPECT_EQ(sent.target, "/openai/deployments/chat-prod/chat/completions?api-version=2025-01-01-preview");
  EXPECT_EQ(sent.header("api-key"), "az-key");
  EXPECT_EQ(sent.header("authorization"), "");
  // The reasoning family sends its token limit as max_completion_tokens and no temperature.
  EXPECT_FALSE(sent.body.contains("\"temperature\"")) << sent.body;
}

TEST(CloudClientTest, BedrockSignsEachRequestAndStreamsFrames) {
  QueuedServer fake({json(R"({"content":[{"type":"text","text":"B"}]})")});
  OverrideScope overrides("bedrock=" + fake.url(""));
  auto parts = build_sigv4_parts("us-east-1", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  ASSERT_TRUE(parts);
  auto d = bedrock_family_preset("bedrock_claude", "us-east-1", std::move(*parts));
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->region, "us-east-1");
  LlmClient client = LlmClient::from_deployment(std::move(**d));
  auto reply = run(client.chat(ask("claude-sonnet-4-6")));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->content, "B");
  auto sent = fake.requests().at(0);
  EXPECT_EQ(sent.target, "/model/anthropic.claude-sonnet-4-6-v1:0/invoke");
  // The region stays in the signing scope although the host moved.
  EXPECT_TRUE(sent.header("authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"))
      << sent.header("authorization");
  EXPECT_TRUE(sent.header("authorization").contains("/us-east-1/bedrock/aws4_request"));
  EXPECT_FALSE(sent.header("x-amz-date").empty());

  fake.answer({json(frame(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"S1"}})") +
                    frame(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"S2"}})"))});
  auto stream = client.chat_stream(ask("claude-haiku-4-5"));
  std::vector<std::string> pieces;
  while (auto item = run(stream.next())) {
    ASSERT_TRUE(*item) << item->error().message();
    pieces.push_back(**item);
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"S1", "S2"}));
  EXPECT_EQ(fake.requests().at(1).target, "/model/anthropic.claude-haiku-4-5-v1:0/invoke-with-response-stream");

  // A name the family's grammar refuses is served by no deployment, and nothing is sent.
  EXPECT_FALSE(run(client.chat(ask("my model"))));
  EXPECT_FALSE(run(client.chat(ask("claude-sonnet-4-5"))));
  EXPECT_EQ(fake.count(), 2u);
}

TEST(CloudClientTest, BedrockBearerTokenFamily) {
  QueuedServer fake({json(R"({"choices":[{"finish_reason":"stop","message":{"content":"L"}}]})")});
  OverrideScope overrides("bedrock=" + fake.url(""));
  auto d = bedrock_family_preset("bedrock_llama", "eu-west-1", BedrockBearer("bedrock-token"));
  ASSERT_TRUE(d && *d);
  LlmClient client = LlmClient::from_deployment(std::move(**d));
  auto reply = run(client.chat(ask("llama-3-8b")));
  ASSERT_TRUE(reply) << reply.error().message();
  auto sent = fake.requests().at(0);
  EXPECT_EQ(sent.target, "/model/meta.llama3-8b-instruct-v1:0/invoke");
  EXPECT_EQ(sent.header("authorization"), "Bearer bedrock-token");
}

TEST(CloudClientTest, VertexMintsAMetadataTokenThenCallsThePublisher) {
  QueuedServer fake({json(R"({"access_token":"minted","expires_in":3600})"),
                     json(R"({"candidates":[{"content":{"parts":[{"text":"G"}]},"finishReason":"STOP"}]})")});
  OverrideScope overrides("vertex=" + fake.url("") + ",gcp_metadata=" + fake.url(""));
  auto strategy = auth::gcp_auth_from_env();
  ASSERT_TRUE(strategy);
  auto d = vertex_preset("vertex_gemini", "my-project", "us-central1", std::nullopt, std::move(*strategy));
  ASSERT_TRUE(d && *d);
  LlmClient client = LlmClient::from_deployment(std::move(**d));
  auto reply = run(client.chat(ask("gemini-2.0-flash")));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->content, "G");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Metadata-Flavor"), "Google");
  EXPECT_EQ(requests[1].target,
            "/v1/projects/my-project/locations/us-central1/publishers/google/models/gemini-2.0-flash-001:generateContent");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer minted");
}

TEST(CloudClientTest, PresetHostOverridesMoveFixedEndpoints) {
  QueuedServer fake({json(R"({"choices":[{"finish_reason":"stop","message":{"content":"Q"}}]})")});
  OverrideScope overrides("groq=" + fake.url("") + ",together=http://10.0.0.1");  // a private entry is dropped
  auto groq = keyed_preset("groq", "gk");
  ASSERT_TRUE(groq);
  EXPECT_EQ(groq->endpoint, fake.url("/openai/v1"));
  EXPECT_EQ(fixed_preset("together")->endpoint, "https://api.together.xyz/v1");
  EXPECT_EQ(fixed_preset("docker_model_runner")->endpoint, "http://localhost:12434/engines/llama.cpp/v1");
  LlmClient client = LlmClient::from_deployment(std::move(*groq));
  auto reply = run(client.chat(ask("llama-3.1-70b")));
  ASSERT_TRUE(reply) << reply.error().message();
  auto sent = fake.requests().at(0);
  EXPECT_EQ(sent.target, "/openai/v1/chat/completions");
  EXPECT_EQ(sent.header("authorization"), "Bearer gk");

  // A local preset moved to a public gateway leaves the loopback client behind.
  OverrideScope gateway("ollama=https://ollama.example.com,docker_model_runner=" + fake.url(""));
  auto ollama = fixed_preset("ollama");
  EXPECT_EQ(ollama->endpoint, "https://ollama.example.com/v1");
  EXPECT_FALSE(ollama->loopback_endpoint);
  auto docker = fixed_preset("docker_model_runner");
  EXPECT_EQ(docker->endpoint, fake.url("/engines/llama.cpp/v1"));
  EXPECT_TRUE(docker->loopback_endpoint);
}

}  // namespace
}  // namespace rudivir::morvel
