/*
 * These tests drive an LLM client against local servers that play back queued replies, then
 * compare the results with the requests the servers recorded. The usual order is to start a
 * server, put its address into the base URL override variable, build a client and run its
 * coroutine to completion. A reply is thus consumed per request reaching the server, and a request
 * count of zero proves that a refusal came before sending. Tests share process-wide state:
 * environment variables, the governance posture and the global metrics registry. Small guard
 * objects reset the override variable and the posture at scope end, so these tests must not run
 * concurrently in one process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/governance_posture.h"
#include "core/json.h"
#include "core/log.h"
#include "http/tests/queued_server.h"
#include "morvel/llm/auth/gcp.h"
#include "morvel/llm/client.h"
#include "morvel/llm/presets.h"
#include "test_support/run.h"

namespace rudivir::morvel {
namespace {

using http::testing::QueuedServer;
using http::testing::ServerReply;
using http::testing::ServerRequest;
using test_support::run;
using Kind = LlmClientError::Kind;

// The usage numbers differ from each other, so a swapped field shows up: prompt 3, completion 2
// and total 5 must arrive as TokenUsage{3, 2, 5}.
constexpr std::string_view kOpenAiOk =
    R"({"choices":[{"finish_reason":"stop","message":{"content":"Hello"}}],"usage":{"completion_tokens":2,"prompt_tokens":3,"total_tokens":5}})";

// A provider double that answers from a queue of replies (the last one repeats).
class FakeProvider : public QueuedServer {
 public:
  using QueuedServer::QueuedServer;
  // Callers append paths such as "/v1" directly, so the base must not end in a slash.
  std::string base() const { return url(""); }
};

ServerReply json_reply(std::string body, int status = 200) { return ServerReply{status, {}, std::move(body)}; }

// Points every provider's built-in host at `base` for clients built while it lives.
class Overrides {
 public:
  // The final argument 1 overwrites an existing value, so the newest Overrides wins while several
  // are alive. setenv takes a C string, so the constant behind data() has to be null-terminated.
  explicit Overrides(const std::string& value) { ::setenv(kBaseUrlOverridesEnv.data(), value.c_str(), 1); }
  // The variable is removed, not restored to its earlier value. When an inner Overrides ends, an
  // outer one that is still alive no longer has any effect on clients built afterwards.
  ~Overrides() { ::unsetenv(kBaseUrlOverridesEnv.data()); }
};

// Builds the comma-separated name=url list that the override variable holds. The path differs by
// provider: google gets /v1beta, huggingface and deepseek get the bare origin and the others get
// /v1, which is why the expected request targets below differ in their prefixes.
std::string all_to(const std::string& base) {
  return "openai=" + base + "/v1,anthropic=" + base + "/v1,google=" + base + "/v1beta,mistral=" + base +
         "/v1,ollama=" + base + "/v1,huggingface=" + base + ",deepseek=" + base;
}

// Bundles a fake server, the overrides that point at it and a client with keys. Member order
// matters: env is initialised from fake.base(), and client must be built while env is already set.
// Several fixtures can live in one test, because each client is built right after its own override
// is written.
struct Fixture {
  explicit Fixture(std::vector<ServerReply> replies) : fake(std::move(replies)), env(all_to(fake.base())) {
    // The keys differ per provider, so a header or query check also proves whose key was picked.
    client.api_keys = {{LlmProvider::OpenAi, "sk-openai"},     {LlmProvider::Anthropic, "sk-ant"},
                       {LlmProvider::Google, "g-key"},         {LlmProvider::Mistral, "m-key"},
                       {LlmProvider::Ollama, "o-key"},         {LlmProvider::HuggingFace, "hf-key"}};
    // Back-off delays are recorded instead of waited for, which keeps retry tests fast and lets
    // them check the exact schedule. The lambda captures this, so a Fixture must stay where it was
    // constructed; a copy or a move would leave the sleeper writing to the old object.
    client.sleeper = [this](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
      delays.push_back(d);
      co_return;
    };
  }
  FakeProvider fake;
  Overrides env;
  LlmClient client;
  std::vector<std::chrono::nanoseconds> delays;
};

// Builds the smallest valid request, one user turn saying "Hi". Optional fields stay unset, so
// tests that compare whole bodies see only what they added themselves.
ChatRequest request_for(std::string model) {
  ChatRequest r;
  r.model = std::move(model);
  r.messages.push_back(ConversationTurn::text(MessageRole::User, "Hi"));
  return r;
}

// Runs a chat that is expected to fail and returns its error. If the call succeeds, the test is
// marked as failed and a default error is returned, so the caller's later checks can still run
// without reading an error that does not exist.
LlmClientError chat_error(const LlmClient& client, const ChatRequest& request) {
  auto result = run(client.chat(request));
  EXPECT_FALSE(result.has_value());
  return result ? LlmClientError{} : result.error();
}

// Forces the process-wide governance posture for one scope. The destructor clears the override and
// does not bring back an earlier one, so guards should not be nested.
class PostureGuard {
 public:
  explicit PostureGuard(bool required) { core::set_governance_required(required); }
  ~PostureGuard() { core::clear_governance_required_override(); }
};

// Sends one chat per provider style and checks where the model, the key and the version go in
// each. Each provider gets its own Fixture, so the first recorded request is always the one under
// test.
TEST(LlmClientTest, DirectRoadsSendTheirWireFormats) {
  Fixture f({json_reply(std::string(kOpenAiOk))});
  auto response = run(f.client.chat(request_for("gpt-4o")));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->content, "Hello");
  EXPECT_EQ(response->usage, (TokenUsage{3, 2, 5}));
  auto sent = f.fake.requests().at(0);
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-openai");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  // The body is compared as exact text, so the key order and the absence of unset optional fields
  // are both part of the check.
  EXPECT_EQ(sent.body, R"({"messages":[{"content":"Hi","role":"user"}],"model":"gpt-4o"})");

  Fixture a({json_reply(R"({"content":[{"type":"text","text":"A"}],"stop_reason":"end_turn"})")});
  EXPECT_EQ(run(a.client.chat(request_for("claude-3")))->content, "A");
  auto anthropic = a.fake.requests().at(0);
  EXPECT_EQ(anthropic.target, "/v1/messages");
  EXPECT_EQ(anthropic.header("x-api-key"), "sk-ant");
  EXPECT_EQ(anthropic.header("anthropic-version"), "2023-06-01");
  // This provider takes its key in x-api-key, and a bearer header must not be sent alongside it.
  EXPECT_FALSE(anthropic.has_header("authorization"));

  Fixture g({json_reply(R"({"candidates":[{"content":{"parts":[{"text":"G"}]}}]})")});
  EXPECT_EQ(run(g.client.chat(request_for("gemini-2.0-flash")))->content, "G");
  // Here the key travels in the query string and not in a header, which is why later tests check
  // that errors and log events do not contain it.
  EXPECT_EQ(g.fake.requests().at(0).target, "/v1beta/models/gemini-2.0-flash:generateContent?key=g-key");

  // The api-key header form and the Ollama body on the OpenAI-compatible road.
  Fixture h({json_reply(std::string(kOpenAiOk))});
  // This switch moves the key from the bearer header to api-key, and the next checks require that
  // one replaces the other.
  h.client.api_key_header = true;
  ASSERT_TRUE(run(h.client.chat(request_for("mistral-large"))));
  EXPECT_EQ(h.fake.requests().at(0).header("api-key"), "m-key");
  EXPECT_FALSE(h.fake.requests().at(0).has_header("authorization"));
}

// Feeds the client requests that have to be refused locally, and ends by checking that the server
// saw none of them. The Fixture holds keys for the providers named here, so a row fails for its
// own reason and not for lack of a key.
TEST(LlmClientTest, RefusalsHappenBeforeAnythingIsSent) {
  Fixture f({json_reply(std::string(kOpenAiOk))});
  // An empty message means that only the kind is compared for that row.
  struct Row {
    ChatRequest request;
    Kind kind;
    std::string message;
  };
  auto with_key = [](std::string model, std::string key) {
    ChatRequest r = request_for(std::move(model));
    r.api_key = std::move(key);
    return r;
  };
  // The model selects Anthropic and the single part is audio, so the refusal depends on the pair
  // of provider and content kind, not on a malformed request.
  ChatRequest audio = request_for("claude-3");
  audio.messages[0].content_parts = std::vector<ContentPart>{AudioPart{"audio/wav", "wav", "UklG"}};
  ChatRequest private_base = request_for("gpt-4o");
  // A base URL on the request itself is held to the private network rule, even though the client
  // already reaches a loopback server through the override variable.
  private_base.base_url = "http://127.0.0.1:1/v1";
  std::vector<Row> rows;
  // The message gives the length of the key and not its text, so a key cannot leak through an
  // error.
  rows.push_back({with_key("gpt-4o", " ab"), Kind::InvalidApiKey,
                  "per-request api_key contains a control character or non-ASCII byte (len=3)"});
  rows.push_back({with_key("gpt-4o", "   "), Kind::MissingApiKey,
                  "missing API key for provider: per-request api_key is empty or whitespace-only"});
  rows.push_back({request_for("mystery-model"), Kind::UnsupportedProvider, ""});
  // The prefix is enough to choose a provider, but the path steps in the rest would alter a URL
  // that contains the model name, so the id is rejected.
  rows.push_back({request_for("gemini-../../x"), Kind::ModelIdRejected, ""});
  rows.push_back({audio, Kind::UnsupportedContent, "provider Anthropic cannot send audio content; the request was not sent"});
  rows.push_back({private_base, Kind::SsrfBlocked, "SSRF blocked: URL points to private network"});
  rows.push_back({request_for("hf/bge"), Kind::UnsupportedProvider,
                  "unsupported provider for model: HuggingFace is embedding-only; use embed() instead of complete()"});
  for (const auto& row : rows) {
    auto error = chat_error(f.client, row.request);
    EXPECT_EQ(error.kind, row.kind) << row.request.model << ": " << error.message();
    if (!row.message.empty()) {
      EXPECT_EQ(error.message(), row.message);
    }
  }
  EXPECT_TRUE(chat_error(f.client, request_for("mystery-model")).message().starts_with(
      "unsupported provider for model: mystery-model (the passed LlmClient set no explicit provider"));
  // The key is resolved before the embedding-only refusal.
  f.client.api_keys.erase(LlmProvider::HuggingFace);
  EXPECT_EQ(chat_error(f.client, request_for("hf/bge")).kind, Kind::MissingApiKey);
  EXPECT_EQ(f.fake.count(), 0u);
}

// With the posture on, chat, the first stream item and embed must all fail with the same kind and
// send nothing. The client is reused across both blocks, which shows that the posture is read at
// call time and not fixed at construction.
TEST(LlmClientTest, GovernancePostureGatesEveryCall) {
  Fixture f({json_reply(std::string(kOpenAiOk))});
  {
    PostureGuard required(true);
    auto error = chat_error(f.client, request_for("gpt-4o"));
    EXPECT_EQ(error.kind, Kind::Governance);
    EXPECT_TRUE(error.message().starts_with(
        "A bare un-governed real-egress client was constructed while the RUDIVIR_GOVERNANCE_REQUIRED\nposture is "
        "active"));
    // Creating the stream does not report the refusal. It arrives as the first item pulled from
    // it.
    auto stream = f.client.chat_stream(request_for("gpt-4o"));
    EXPECT_EQ(run(stream.next())->error().kind, Kind::Governance);
    std::vector<std::string> texts = {"a"};
    EXPECT_EQ(run(f.client.embed(texts, EmbedRequest{})).error().kind, Kind::Governance);
  }
  EXPECT_EQ(f.fake.count(), 0u);
  {
    PostureGuard required(true);
    // The posture is still required in this block, so it is the explicit opt-out on the client
    // that lets the call through.
    f.client.ungoverned = true;
    EXPECT_TRUE(run(f.client.chat(request_for("gpt-4o"))));
  }
  EXPECT_EQ(f.fake.count(), 1u);
}

// Separates failures that are retried (429 and 503) from those that end the call at once (401 and
// an unreadable 200), and checks the texts and log events that result.
TEST(LlmClientTest, RetriesBackOffAndOutcomes) {
  core::ScopedLogCapture capture;
  Fixture f({json_reply("slow down", 429), json_reply("slow down", 429), json_reply("slow down", 429),
             json_reply(std::string(kOpenAiOk))});
  auto ok = run(f.client.chat(request_for("gpt-4o")));
  ASSERT_TRUE(ok) << ok.error().message();
  // The delay doubles from the default base of one second. Three 429 replies give waits of 1, 2
  // and 4 seconds, and the fourth request gets the success, which just fits the default limit of
  // three retries.
  EXPECT_EQ(f.delays, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                              std::chrono::seconds(4)}));
  auto warnings = capture.sink().events_named("retrying after server error");
  ASSERT_EQ(warnings.size(), 3u);
  // The attempt field counts from zero, so the three warnings carry 0, 1 and 2.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(warnings[i].field("attempt"), std::to_string(i));
  // Start and ok are logged once per call, not once per attempt, although four requests were sent.
  EXPECT_EQ(capture.sink().events_named("morvel.chat.start").size(), 1u);
  EXPECT_EQ(capture.sink().events_named("morvel.chat.ok").size(), 1u);

  Fixture once({json_reply("Bearer sk-secret-value, try later", 503)});
  // Zero retries still means one attempt, so the error says "after 1 attempts" and no retry
  // warning is logged.
  once.client.max_retries = 0;
  capture.sink().clear();
  auto exhausted = chat_error(once.client, request_for("gpt-4o"));
  EXPECT_EQ(exhausted.message(), "retries exhausted after 1 attempts: HTTP 503: Bearer ***, try later");
  EXPECT_TRUE(capture.sink().events_named("retrying after server error").empty());

  // The secret appears twice, as a bearer token inside a text and as the value of an api_key
  // field. Both places have to be masked before the body is quoted in the error.
  Fixture denied({json_reply(R"({"error":"bad token Bearer sk-live-123","api_key":"sk-live-123"})", 401)});
  auto api = chat_error(denied.client, request_for("gpt-4o"));
  EXPECT_EQ(api.message(), R"(API error from OpenAI: 401 - {"error":"bad token Bearer ***","api_key":"***"})");
  EXPECT_EQ(denied.fake.count(), 1u);

  // The status is 200, so this is a parsing failure. It is not retried, as the request count of
  // one confirms.
  Fixture garbage({json_reply("<html>")});
  EXPECT_EQ(chat_error(garbage.client, request_for("gpt-4o")).kind, Kind::Deserialization);
  EXPECT_EQ(garbage.fake.count(), 1u);
}

// Covers three ways in which no usable answer arrives: no response head in time, a body that
// stalls, and a connection that is refused. They differ in whether the client tries again and in
// the kind it reports.
TEST(LlmClientTest, TimeoutsAndRefusedConnections) {
  ServerReply slow_head = json_reply(std::string(kOpenAiOk));
  slow_head.delay = std::chrono::milliseconds(60000);  // never in time
  Fixture head({slow_head});
  head.client.timeout = std::chrono::milliseconds(150);
  head.client.max_retries = 1;
  auto timed_out = chat_error(head.client, request_for("gpt-4o"));
  EXPECT_EQ(timed_out.kind, Kind::Timeout);
  // The number is the count of attempts made: one retry allowed plus the first try gives 2. A
  // timeout while waiting for the head is therefore retried.
  EXPECT_EQ(timed_out.number, 2u);
  EXPECT_TRUE(timed_out.message().starts_with("request timed out after 2 attempt(s)"));

  // The trailing spaces lengthen the body without making the JSON invalid. At 8 bytes per chunk
  // and 2 seconds between chunks, the 200 ms limit passes in the middle of the body.
  ServerReply slow_body = json_reply(std::string(kOpenAiOk) + std::string(64, ' '));
  slow_body.chunk_size = 8;
  slow_body.chunk_delay = std::chrono::milliseconds(2000);
  Fixture body({slow_body});
  body.client.timeout = std::chrono::milliseconds(200);
  auto body_timeout = chat_error(body.client, request_for("gpt-4o"));
  EXPECT_EQ(body_timeout.kind, Kind::Timeout);
  // The default of three retries still applies to this client, yet only one attempt is made. Once
  // the response has begun to arrive, a timeout ends the call.
  EXPECT_EQ(body_timeout.number, 1u);
  EXPECT_EQ(body.fake.count(), 1u);

  // Nothing listens on the overridden port: every attempt is refused, then retries run out.
  std::string closed_base;
  {
    // A server is started and destroyed just to learn a port on which nothing listens any more.
    FakeProvider gone({json_reply("")});
    closed_base = gone.base();
  }
  // This has to come after the fixtures above, since each of them writes the same variable, and
  // before the client that should use the closed port.
  Overrides env("openai=" + closed_base + "/v1");
  LlmClient client;
  client.api_keys[LlmProvider::OpenAi] = "k";
  std::vector<std::chrono::nanoseconds> delays;
  client.sleeper = [&delays](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
    delays.push_back(d);
    co_return;
  };
  auto refused = chat_error(client, request_for("gpt-4o"));
  EXPECT_EQ(refused.kind, Kind::RetriesExhausted);
  // The first try plus the default three retries makes 4 attempts, with a delay between each pair,
  // hence 3 delays.
  EXPECT_EQ(refused.number, 4u);
  EXPECT_EQ(delays.size(), 3u);
}

// Checks which source a base URL comes from and what each source may reach. Unusable override
// entries are ignored with a warning, a URL set on the client replaces the default, and only an
// override may open loopback.
TEST(LlmClientTest, PerRequestLoopbackBaseStaysRefusedButOverridesReachTheFake) {
  core::ScopedLogCapture capture;
  Overrides env("openai=ftp://example.com,anthropic=http://10.1.2.3/v1,nosuch=http://example.com");
  LlmClient client;
  EXPECT_EQ(client.base_url_for(LlmProvider::OpenAi), default_base_url(LlmProvider::OpenAi));
  EXPECT_EQ(client.base_url_for(LlmProvider::Anthropic), default_base_url(LlmProvider::Anthropic));
  // The three entries give one warning each: an ftp URL, a host in a private range and an unknown
  // provider name. Both known providers keep their default URLs.
  EXPECT_EQ(capture.sink().events_named("llm_client.base_url_override_ignored").size(), 3u);
  client.base_urls[LlmProvider::OpenAi] = "https://gateway.example/v1";
  EXPECT_EQ(client.base_url_for(LlmProvider::OpenAi), "https://gateway.example/v1");
  // A client's own loopback base URL does not reach loopback: only override origins do.
  FakeProvider fake({json_reply(std::string(kOpenAiOk))});
  client.base_urls[LlmProvider::OpenAi] = fake.base() + "/v1";
  client.api_keys[LlmProvider::OpenAi] = "k";
  // This client has no recording sleeper, so leaving retries on would make the test go through the
  // real back-off.
  client.max_retries = 0;
  // A loopback URL set on the client fails as a connection attempt that ran out of retries. The
  // same address on a request is refused earlier as SsrfBlocked.
  EXPECT_EQ(chat_error(client, request_for("gpt-4o")).kind, Kind::RetriesExhausted);
  EXPECT_EQ(fake.count(), 0u);
}

// A deployment whose auth strategy has to fetch a token first. The reply order matters: the first
// queued reply answers the token request and the second answers the chat.
TEST(LlmClientTest, DeploymentRoadAwaitsTheMintingStrategy) {
  Fixture f({json_reply(R"({"access_token":"minted","expires_in":3600})"),
             json_reply(R"({"content":[{"type":"text","text":"D"}]})")});
  // This rewrites the whole variable, so the provider entries are repeated and the metadata host
  // is added to them. It has to be in place before the strategy is created.
  Overrides metadata(all_to(f.fake.base()) + ",gcp_metadata=" + f.fake.base());
  ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  // No credentials file is named in the environment at this point, so the strategy asks the
  // metadata host for its token.
  auto auth = auth::gcp_auth_from_env();
  ASSERT_TRUE(auth);
  LlmDeployment d;
  d.preset = "vertex_claude";
  d.endpoint = f.fake.base() + "/v1/projects/p/locations/l/publishers/anthropic/models/";
  d.grammar = anthropic_grammar();
  d.auth = *auth;
  d.wire = WireProtocol::AnthropicMessages;
  f.client.deployments.push_back(d);
  auto response = run(f.client.chat(request_for("claude-3")));
  ASSERT_TRUE(response) << response.error().message();
  auto requests = f.fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The recorded order proves that the token was awaited before the chat was sent, and the last
  // check shows that the minted value was then used.
  EXPECT_EQ(requests[0].target, "/computeMetadata/v1/instance/service-accounts/default/token");
  EXPECT_EQ(requests[0].header("Metadata-Flavor"), "Google");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer minted");
}

// A deployment supplies its own address, grammar, key and body format, and these take precedence
// over what the request carries. The later steps cover a model name that the grammar refuses and a
// key that cannot be put in a header.
TEST(LlmClientTest, DeploymentRoadUsesGrammarAuthAndFloor) {
  Fixture f({json_reply(R"({"content":[{"type":"text","text":"D"}]})")});
  LlmDeployment d;
  d.preset = "vertex_claude";
  d.endpoint = f.fake.base() + "/v1/projects/p/locations/l/publishers/anthropic/models/";
  d.grammar = anthropic_grammar();
  d.auth = static_key_strategy(StaticKeyForm::Bearer, "dep-token");
  d.wire = WireProtocol::AnthropicMessages;
  f.client.deployments.push_back(d);
  ChatRequest r = request_for("claude-opus-4-8");
  r.temperature = 0.0;
  // The deployment's static key wins over a key on the request, as the authorization check below
  // shows.
  r.api_key = "ignored-key";
  auto response = run(f.client.chat(r));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->content, "D");
  auto sent = f.fake.requests().at(0);
  // The model name and ":rawPredict" are appended to the endpoint, which is why the endpoint above
  // ends in a slash.
  EXPECT_EQ(sent.target, "/v1/projects/p/locations/l/publishers/anthropic/models/claude-opus-4-8:rawPredict");
  EXPECT_EQ(sent.header("authorization"), "Bearer dep-token");
  // The model is missing here because it is already in the path, and the temperature of 0.0 is not
  // sent either. The request set no token limit, so 1024 is filled in.
  EXPECT_EQ(sent.body,
            R"({"anthropic_version":"vertex-2023-10-16","max_tokens":1024,"messages":[{"content":"Hi","role":"user"}]})");

  // A refused model name never reaches the deployment.
  f.client.provider_override = LlmProvider::Anthropic;
  f.client.api_keys.clear();
  // The deployment still holds a usable key, so a missing key error can only come from the direct
  // provider road. With its keys cleared, that road has nothing to send.
  EXPECT_EQ(chat_error(f.client, request_for("bad name")).kind, Kind::MissingApiKey);

  LlmDeployment bad = d;
  // A line feed inside a header value would break the header apart, so the strategy has to fail
  // with an Auth error before any request. The count below stays at the one earlier call.
  bad.auth = static_key_strategy(StaticKeyForm::XApiKey, "bad\nkey");
  LlmClient c2 = LlmClient::from_deployment(bad);
  auto auth = chat_error(c2, request_for("claude-3"));
  EXPECT_EQ(auth.kind, Kind::Auth);
  EXPECT_EQ(f.fake.count(), 1u);
}

// Pins the values that other tests rely on without setting them, such as three retries and a one
// second base delay, and shows what from_deployment copies into the client.
TEST(LlmClientTest, ConstructionDefaults) {
  LlmClient plain;
  EXPECT_EQ(plain.timeout, std::chrono::seconds(60));
  EXPECT_EQ(plain.max_retries, 3u);
  EXPECT_EQ(plain.retry_base_delay, std::chrono::seconds(1));
  EXPECT_FALSE(plain.ungoverned);
  LlmClient mock = LlmClient::mock_with_responses({"a"});
  // A mock has no server to wait for, so it starts without retries and without delay.
  EXPECT_EQ(mock.max_retries, 0u);
  EXPECT_EQ(mock.retry_base_delay, std::chrono::nanoseconds(0));
  LlmDeployment d;
  d.preset = "openai";
  d.endpoint = "https://api.example/v1/";
  d.grammar = open_grammar("openai_chat");
  d.auth = static_key_strategy(StaticKeyForm::Bearer, "sk");
  LlmClient from = LlmClient::from_deployment(d);
  EXPECT_EQ(from.provider_override, LlmProvider::OpenAi);
  // The trailing slash of the endpoint is dropped, so a path can be appended without doubling it.
  EXPECT_EQ(from.base_url_for(LlmProvider::OpenAi), "https://api.example/v1");
  EXPECT_EQ(from.api_keys.at(LlmProvider::OpenAi), "sk");
  d.preset = "bedrock_llama";
  LlmClient bedrock = LlmClient::from_deployment(d);
  // This preset maps to no direct provider, so neither an override nor a key is derived, although
  // the deployment itself has a static key.
  EXPECT_FALSE(bedrock.provider_override);
  EXPECT_TRUE(bedrock.api_keys.empty());

  core::ScopedLogCapture capture;
  plain.clamp_max_retries(50);
  // 50 is cut to the ceiling of 10 and logged. Passing 10 is already within the limit, so the
  // event count stays at one.
  EXPECT_EQ(plain.max_retries, 10u);
  plain.clamp_max_retries(10);
  EXPECT_EQ(capture.events().size(), 1u);
}

// Collects a stream that must not fail: value() throws on an error item, which fails the test at
// once. Use drain below where an error is expected.
std::vector<std::string> drain_items(ChatStream stream) {
  std::vector<std::string> out;
  while (auto item = run(stream.next())) out.push_back(item->value());
  return out;
}

// Checks the order of steps in a mock client: sampling values are validated before the mock is
// called, and only then is a response taken. It also covers how a mock's text is cut into stream
// items.
TEST(LlmClientTest, MockClientChecksSamplingFirst) {
  auto mock = std::make_shared<MockLlmProvider>();
  LlmClient client = LlmClient::with_mock(mock);
  ChatRequest r = request_for("anything");
  // NaN is refused in both the plain and the streaming call. The call count of zero afterwards
  // shows that neither reached the mock.
  r.temperature = std::nan("");
  EXPECT_EQ(chat_error(client, r).kind, Kind::NonFiniteSampling);
  EXPECT_EQ(run(client.chat_stream(r).next())->error().kind, Kind::NonFiniteSampling);
  EXPECT_EQ(mock->call_count(), 0u);
  PostureGuard required(true);  // a mock sends nothing, so the posture never refuses it
  ChatRequest ok = request_for("anything");
  ok.frequency_penalty = -INFINITY;
  EXPECT_EQ(chat_error(client, ok).message(), "sampling field 'frequency_penalty' must be finite, got -inf");
  ok.frequency_penalty.reset();
  // With no response queued, the mock falls back to a fixed text, which the streaming tests later
  // see as two words.
  EXPECT_EQ(run(client.chat(ok))->content, "Mock response");
  // Each stream below takes one queued response, in this order. The separators include a run of
  // two spaces, a tab, a no-break space and an ideographic space. Splitting must therefore treat
  // Unicode blanks as separators and must not yield empty pieces.
  mock->add_response("one  two\tthree four\n");
  mock->add_response("five\xc2\xa0six\xe3\x80\x80seven");
  mock->add_response(" \n\t");
  EXPECT_EQ(drain_items(client.chat_stream(ok)), (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(drain_items(client.chat_stream(ok)), (std::vector<std::string>{"five", "six", "seven"}));
  auto blank = client.chat_stream(ok);
  // A response made only of blanks has no items, and the upper bound already says so before the
  // first pull.
  EXPECT_EQ(blank.size_hint().second, 0u);
  EXPECT_FALSE(run(blank.next()));
  auto refusal = client.chat_stream(r);
  // A refused stream holds exactly one item, the error. After that it is finished, and pulling
  // again must keep reporting the end.
  EXPECT_EQ(refusal.size_hint(), (std::pair<std::size_t, std::optional<std::size_t>>{1, 1}));
  EXPECT_TRUE(run(refusal.next()));
  EXPECT_FALSE(run(refusal.next()));
  EXPECT_FALSE(run(refusal.next()));
  EXPECT_EQ(run(client.list_models()).error().kind, Kind::Governance);  // listing is refused like embed
}

// Joins lines into an event stream body and ends every one of them with eol, so an empty string in
// the list gives the blank line between events.
std::string sse(std::initializer_list<std::string_view> lines, std::string_view eol = "\n") {
  std::string out;
  for (auto line : lines) {
    out.append(line);
    out.append(eol);
  }
  return out;
}

// Collects text pieces until the stream ends or yields an error. Without an error pointer a
// failure is dropped silently, and the result looks like a shorter or empty stream.
std::vector<std::string> drain(ChatStream stream, std::optional<LlmClientError>* error = nullptr) {
  std::vector<std::string> pieces;
  while (auto item = run(stream.next())) {
    // The outer optional says whether there is an item at all, and the inner expected says whether
    // that item is text or an error.
    if (!*item) {
      if (error) *error = item->error();
      break;
    }
    pieces.push_back(std::move(**item));
  }
  return pieces;
}

// Streams one answer per provider and checks the pieces, the target and the fields that ask for
// streaming. The bodies mix in lines that must produce no text.
TEST(LlmClientStreamTest, ProviderStreams) {
  std::string openai_body = sse({R"(data: {"choices":[{"delta":{"content":"Hel"}}]})", "",
                                 R"(data: {"choices":[{"delta":{"content":"lo"}}]})", R"(data: {"choices":[]})",
                                 "data: [DONE]"},
                                "\r\n");
  // CRLF line ends, an empty choices list and the closing [DONE] must all be absorbed, leaving
  // just the two text pieces.
  Fixture f({json_reply(openai_body)});
  auto stream = f.client.chat_stream(request_for("gpt-4o"));
  EXPECT_EQ(f.fake.count(), 0u);  // nothing is sent before the first pull
  EXPECT_EQ(drain(std::move(stream)), (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(f.fake.requests().at(0).body,
            R"({"messages":[{"content":"Hi","role":"user"}],"model":"gpt-4o","stream":true,"stream_options":{"include_usage":true}})");

  std::string anthropic_body =
      sse({"event: message_start", R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"A"}})",
           R"(data: {"type":"message_stop"})", "data: not json",
           R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":""}})"});
  anthropic_body.pop_back();  // last line without a line feed
  Fixture a({json_reply(anthropic_body)});
  ChatRequest audio = request_for("claude-3");
  audio.messages[0].content_parts = std::vector<ContentPart>{TextPart{"t"}, AudioPart{"a", "wav", "x"}};
  // The unreadable data line is skipped and message_stop does not end the reading. The final delta
  // therefore still counts, and its empty text is delivered as an item.
  EXPECT_EQ(drain(a.client.chat_stream(audio)), (std::vector<std::string>{"A", ""}));
  EXPECT_TRUE(a.fake.requests().at(0).body.contains(R"("stream":true)"));

  Fixture g({json_reply(sse({R"(data: {"candidates":[{"content":{"parts":[{"text":"G"}]}}]})"}))});
  EXPECT_EQ(drain(g.client.chat_stream(request_for("gemini-2"))), (std::vector<std::string>{"G"}));
  EXPECT_EQ(g.fake.requests().at(0).target, "/v1beta/models/gemini-2:streamGenerateContent?alt=sse&key=g-key");

  Fixture hf({json_reply(sse({R"(data: {"choices":[{"delta":{"content":"h"}}]})"}))});
  // Turning this off must remove stream_options from the body, which the first stream in this test
  // sent by default.
  hf.client.include_stream_usage = false;
  EXPECT_EQ(drain(hf.client.chat_stream(request_for("hf/zephyr"))), (std::vector<std::string>{"h"}));
  // The override for this provider has no path of its own, so the target begins directly with
  // /chat/completions.
  EXPECT_EQ(hf.fake.requests().at(0).target, "/chat/completions");
  EXPECT_FALSE(hf.fake.requests().at(0).body.contains("stream_options"));
}

// Shows how streams fail: an error status, a body that stalls and a head that never comes. The
// kind depends on the phase, and a stream that fails with 429 is not retried, unlike a plain chat.
TEST(LlmClientStreamTest, StreamFailures) {
  Fixture limited({json_reply("quota Bearer abc", 429)});
  std::optional<LlmClientError> error;
  EXPECT_TRUE(drain(limited.client.chat_stream(request_for("gpt-4o")), &error).empty());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "API error from OpenAI: 429 - quota Bearer ***");
  EXPECT_EQ(limited.fake.count(), 1u);

  // Blank lines hold no data, so the reader keeps waiting for more until the 200 ms limit passes
  // between two chunks.
  ServerReply slow_body = json_reply(std::string(200, '\n'));
  slow_body.chunk_size = 4;
  slow_body.chunk_delay = std::chrono::milliseconds(2000);
  Fixture body({slow_body});
  body.client.timeout = std::chrono::milliseconds(200);
  // The optional is reused, so it must be emptied first. Otherwise the assertion below could pass
  // on the previous error.
  error.reset();
  drain(body.client.chat_stream(request_for("gpt-4o")), &error);
  ASSERT_TRUE(error);
  // A timeout after the head is reported as a failure to read the body, whereas the missing head
  // further below gives Kind::Timeout.
  EXPECT_TRUE(error->message().starts_with("deserialization error: failed to read SSE body: ")) << error->message();

  ServerReply slow_head = json_reply("");
  slow_head.delay = std::chrono::milliseconds(60000);
  Fixture head({slow_head});
  head.client.timeout = std::chrono::milliseconds(100);
  error.reset();
  drain(head.client.chat_stream(request_for("gemini-2")), &error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, Kind::Timeout);
  // The key is part of the request URL for this provider, so an error text that quoted the URL
  // would expose it.
  EXPECT_FALSE(error->message().contains("g-key"));
}

// Builds one binary event stream frame around base64 text in a JSON object. The layout is total
// length, header length, prelude checksum, headers, payload and message checksum. For the text "x"
// the payload is 16 bytes, so the total is 12 + 3 + 16 + 4 = 35.
std::string bedrock_frame(std::string_view payload_text) {
  std::string payload = R"({"bytes":")" + core::base64_encode(payload_text) + R"("})";
  std::string headers = "hdr";
  std::uint32_t total = static_cast<std::uint32_t>(12 + headers.size() + payload.size() + 4);
  std::string frame;
  for (std::uint32_t v : {total, static_cast<std::uint32_t>(headers.size())}) {
    // Writes each length with its highest byte first. A total of 35 becomes the bytes 0, 0, 0, 35,
    // which lets the test below change a length by editing index 3.
    for (int s = 24; s >= 0; s -= 8) frame.push_back(static_cast<char>((v >> s) & 0xFF));
  }
  // This and CRC1 only fill the four bytes that each checksum takes up; they are not computed from
  // the frame.
  frame.append("CRC0");
  frame.append(headers);
  frame.append(payload);
  frame.append("CRC1");
  return frame;
}

// Decodes frames through a whole streaming call first, then calls the decoder directly with
// malformed lengths.
TEST(LlmClientStreamTest, BedrockFramesAndDecoderErrors) {
  std::string body = bedrock_frame(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"B1"}})") +
                     bedrock_frame(R"({"type":"message_stop"})") +
                     bedrock_frame(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"B2"}})");
  Fixture f({json_reply(body)});
  LlmDeployment d;
  d.preset = "bedrock_claude";
  d.endpoint = f.fake.base();
  d.grammar = anthropic_grammar();
  d.auth = static_key_strategy(StaticKeyForm::Bearer, "t");
  d.wire = WireProtocol::AnthropicMessages;
  f.client.deployments.push_back(d);
  // The stop message between the two deltas yields no text and does not end the decoding, so B2
  // still arrives.
  EXPECT_EQ(drain(f.client.chat_stream(request_for("anthropic.claude-v2"))), (std::vector<std::string>{"B1", "B2"}));
  auto sent = f.fake.requests().at(0);
  EXPECT_EQ(sent.target, "/model/anthropic.claude-v2/invoke-with-response-stream");
  // The path already asks for a stream, so the body must not repeat it.
  EXPECT_FALSE(sent.body.contains("stream"));

  EXPECT_TRUE(decode_bedrock_event_stream("")->empty());
  EXPECT_EQ(decode_bedrock_event_stream("short").error(),
            "bedrock event-stream: truncated frame at offset 0: 5 bytes remain, need at least 16 for prelude + "
            "message-crc");
  std::string overrun = bedrock_frame("x");
  // Raises the low byte of the total from 35 to 36, so the frame claims one byte more than there
  // is.
  overrun[3] = static_cast<char>(overrun[3] + 1);
  EXPECT_TRUE(decode_bedrock_event_stream(overrun).error().ends_with("(overrun)"));
  // Sixteen bytes are the minimum for a frame. Declaring a total of 16 and one header byte needs
  // 17, so the lengths contradict each other although enough input is present.
  std::string under(16, '\0');
  under[3] = 16;
  under[7] = 1;
  EXPECT_EQ(decode_bedrock_event_stream(under).error(),
            "bedrock event-stream: frame at offset 0 declares total_len=16 < 16 + headers_len=1 (underlength)");
}

// Runs one embedding call per provider family to check its target, body and reply format, and then
// a table of requests that must be refused before sending.
TEST(LlmClientEmbedTest, FamiliesAndReaders) {
  // Rows arrive as 1, -1, 0. They must be returned in index order, and the row with the negative
  // index is dropped.
  Fixture f({json_reply(R"({"data":[{"index":1,"embedding":[3,4]},{"index":-1,"embedding":[9]},{"index":0,"embedding":[1.5,2]}]})")});
  std::vector<std::string> texts = {"a", "b"};
  EmbedRequest openai;
  openai.dimensions = 256;
  openai.user = "u1";
  auto rows = run(f.client.embed(texts, openai));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (EmbeddingRows{{1.5, 2.0}, {3.0, 4.0}}));
  EXPECT_EQ(f.fake.requests().at(0).target, "/v1/embeddings");
  EXPECT_EQ(f.fake.requests().at(0).body,
            R"({"dimensions":256,"input":["a","b"],"model":"text-embedding-3-small","user":"u1"})");

  Fixture g({json_reply(R"({"embeddings":[{"values":[1,"x",2]}]})")});
  // The last field, 8, is the vector size and appears in the body as outputDimensionality. The
  // reply above contains a text among its numbers, which this reader skips.
  EmbedRequest google{LlmProvider::Google, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 8};
  EXPECT_EQ(*run(g.client.embed(std::vector<std::string>{"t"}, google)), (EmbeddingRows{{1.0, 2.0}}));
  EXPECT_EQ(g.fake.requests().at(0).target, "/v1beta/models/text-embedding-004:batchEmbedContents?key=g-key");
  EXPECT_EQ(g.fake.requests().at(0).body,
            R"({"requests":[{"content":{"parts":[{"text":"t"}]},"model":"models/text-embedding-004","outputDimensionality":8}]})");

  Fixture o({json_reply(R"({"embeddings":[[1,2]]})")});
  EXPECT_TRUE(run(o.client.embed(texts, EmbedRequest{LlmProvider::Ollama})));
  // The override for Ollama ends in /v1, but this call uses the native path, so that suffix has to
  // be removed from the base.
  EXPECT_EQ(o.fake.requests().at(0).target, "/api/embed");

  Fixture h({json_reply("[]")});
  EmbedRequest hf{LlmProvider::HuggingFace, "bge-small"};
  EXPECT_EQ(run(h.client.embed(texts, hf)).error().message(),
            "deserialization error: serialization error: unexpected embedding response format from HuggingFace");
  EXPECT_EQ(h.fake.requests().at(0).target, "/pipeline/feature-extraction/bge-small");

  struct Refusal {
    EmbedRequest request;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {{LlmProvider::Anthropic, std::nullopt, "k"}, "unsupported provider for model: Anthropic does not support embeddings"},
      {{LlmProvider::Perplexity}, "missing API key for provider: Perplexity"},
      {{LlmProvider::OpenAi, std::nullopt, "   "}, "missing API key for provider: embed api_key is empty or whitespace-only"},
      {{LlmProvider::OpenAi, std::nullopt, "a b\n"}, "per-request api_key contains a control character or non-ASCII byte (len=4)"},
      {{LlmProvider::HuggingFace}, "unsupported provider for model: HuggingFace embedding requires a model name"},
      {{LlmProvider::OpenAi, std::nullopt, std::nullopt, "http://localhost:8080"}, "SSRF blocked: URL points to private network"},
  };
  for (const auto& r : refusals) EXPECT_EQ(run(h.client.embed(texts, r.request)).error().message(), r.message);
  // Only the call before the table reached the server; the refusals added no request.
  EXPECT_EQ(h.fake.count(), 1u);
}

// Feeds the row readers directly. The HuggingFace reader accepts both plain nested arrays and
// objects with an embedding field, and unlike the Google reader it treats a value that is not a
// number as an error.
TEST(EmbeddingReaderTest, RowReaders) {
  EXPECT_EQ(*parse_huggingface_embeddings("[[0.1,0.2],[0.3,0.4]]"), (EmbeddingRows{{0.1, 0.2}, {0.3, 0.4}}));
  EXPECT_EQ(*parse_huggingface_embeddings(R"([{"embedding":[1,2]}])"), (EmbeddingRows{{1.0, 2.0}}));
  EXPECT_EQ(parse_huggingface_embeddings(R"([{"embedding":[1,"x"]}])").error().text, "embedding value is not a number");
  EXPECT_EQ(parse_huggingface_embeddings(R"([{"vec":[1]}])").error().text, "missing 'embedding' field in TEI response object");
  EXPECT_EQ(parse_ollama_embeddings(R"({"embeddings":[1]})").error().text,
            "embedding element is not an array in Ollama response");
  EXPECT_EQ(parse_ollama_embeddings(R"({})").error().text, "missing 'embeddings' array in Ollama response");
  EXPECT_EQ(parse_google_embeddings(R"({"embeddings":[{}]})").error().text,
            "google embed: missing 'values' array in embedding entry");
  EXPECT_EQ(parse_openai_embeddings(R"({"data":{}})").error().text, "missing 'data' array in OpenAI embeddings response");
}

// Listing asks the providers that have keys and merges what they return, so one failing provider
// costs a warning and not the whole result.
TEST(LlmClientListTest, ListsKeyedProvidersAndSkipsFailures) {
  core::ScopedLogCapture capture;
  FakeProvider fake({json_reply(R"({"data":[{"id":"gpt-4o","created":7},{"object":"model"}]})")});
  FakeProvider failing({json_reply(R"({"error":"Bearer sk-zzz"})", 401)});
  // OpenAI and Ollama share one server here, so its request log shows both listings in the order
  // they were made. The first client has no Ollama key and does not ask it.
  Overrides env("openai=" + fake.base() + "/v1,mistral=" + failing.base() + "/v1,ollama=" + fake.base() + "/v1");
  LlmClient client;
  client.api_keys = {{LlmProvider::OpenAi, "k1"}, {LlmProvider::Mistral, "k2"}, {LlmProvider::Anthropic, "k3"}};
  auto entries = run(client.list_models());
  ASSERT_TRUE(entries) << entries.error().message();
  // The second object has no id and is left out. Anthropic has a key but adds neither an entry nor
  // a warning.
  EXPECT_EQ(*entries, (std::vector<ModelEntry>{{"gpt-4o", "OpenAI", 7}}));
  EXPECT_EQ(fake.requests().at(0).target, "/v1/models");
  EXPECT_EQ(fake.requests().at(0).header("authorization"), "Bearer k1");
  auto warnings = capture.sink().events_named("failed to list models from provider, skipping");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("error"), R"(API error from Mistral: 401 - {"error":"Bearer ***"})");

  LlmClient ollama;
  ollama.api_keys = {{LlmProvider::Ollama, "unused"}};
  run(ollama.list_models());
  // As with embeddings, /v1 is dropped in favour of the native path, and the configured key is not
  // sent.
  EXPECT_EQ(fake.requests().at(1).target, "/api/tags");
  EXPECT_FALSE(fake.requests().at(1).has_header("authorization"));

  PostureGuard required(true);
  EXPECT_EQ(run(client.list_models()).error().kind, Kind::Governance);
  EXPECT_EQ(fake.count(), 2u);
}

}  // namespace
}  // namespace rudivir::morvel

#include "observability/metrics.h"

namespace rudivir::morvel {
namespace {

// Checks the labels written to the global metrics, and that the posture is read again after a
// back-off wait. The model names with the metrics prefix are used only here, so lines from other
// tests cannot satisfy the text checks.
TEST(LlmClientTest, MetricsLabelsAndPostureDuringBackOff) {
  // The static initialiser installs the registry once per process, and the counters in it keep
  // adding up from then on.
  static auto registry = [] {
    auto r = observability::MetricsRegistry::create({});
    observability::install_global_metrics(r);
    return observability::global_metrics();
  }();
  ASSERT_TRUE(registry);
  auto mock = LlmClient::mock_with_responses({});
  // The mock's requests must be labelled "mock" even when a real provider is set on the client.
  mock.provider_override = LlmProvider::Google;
  ASSERT_TRUE(run(mock.chat(request_for("metrics-mock"))));
  Fixture f({json_reply("busy", 503)});
  f.client.sleeper = [](std::chrono::nanoseconds) -> boost::asio::awaitable<void> {
    core::set_governance_required(true);  // switched on while the call waits
    co_return;
  };
  // This call fails before sending and so never sleeps, which means the posture is still off when
  // the next call begins.
  EXPECT_EQ(chat_error(f.client, request_for("metrics-unknown-model")).kind, Kind::UnsupportedProvider);
  auto error = chat_error(f.client, request_for("gpt-4o"));
  // The sleeper switched the posture on without a guard, so it has to be cleared by hand before
  // anything else runs.
  core::clear_governance_required_override();
  EXPECT_EQ(error.kind, Kind::Governance);
  // The 503 would normally be retried, but the check after the wait stops the second request.
  EXPECT_EQ(f.fake.count(), 1u);
  std::string text = observability::render_global_prometheus().value_or("");
  EXPECT_TRUE(text.contains(R"(rudivir_llm_requests_total{provider="mock",model="metrics-mock"})")) << text;
  EXPECT_TRUE(text.contains(R"(rudivir_llm_errors_total{provider="unknown",model="metrics-unknown-model"})"))
      << text;
  EXPECT_TRUE(text.contains(R"(provider="unknown",model="metrics-unknown-model",finish_reason="error")")) << text;
}

// A deployment with an embedding wire format still sends its streaming request, but gives no text
// pieces. The second half searches the captured log for the query string key.
TEST(LlmClientStreamTest, EmbeddingOnlyDeploymentAndMaskedKey) {
  core::ScopedLogCapture capture;
  Fixture f({json_reply(sse({R"(data: {"choices":[{"delta":{"content":"x"}}]})"}))});
  LlmDeployment d;
  d.preset = "hf_endpoint";
  d.endpoint = f.fake.base();
  d.grammar = open_grammar("huggingface_inference");
  d.auth = static_key_strategy(StaticKeyForm::Bearer, "t");
  d.wire = WireProtocol::HuggingFaceInference;
  f.client.deployments.push_back(d);
  // No error pointer is passed, so this only states that no text came out; the count below shows
  // that the request was made.
  EXPECT_TRUE(drain(f.client.chat_stream(request_for("bge-small"))).empty());
  EXPECT_EQ(f.fake.count(), 1u);

  EXPECT_EQ(capture.sink().events_named("sending deployment streaming LLM request").size(), 1u);

  // The Google key never reaches an event.
  Fixture g({json_reply("")});
  ASSERT_TRUE(drain(g.client.chat_stream(request_for("gemini-2"))).empty());
  for (const auto& event : capture.events()) {
    for (const auto& field : event.fields) EXPECT_FALSE(event.field(field.key).contains("g-key")) << event.event;
  }
  // Makes sure the loop above had a streaming event to inspect, since it would also pass on an
  // empty log.
  EXPECT_FALSE(capture.sink().events_named("sending streaming LLM request").empty());
}

// An egress hook that answers from a script and records what it was asked.
class ScriptedHook final : public OutboundEffectInterceptor {
 public:
  // Fail is different from Deny: it returns an error in place of a verdict, as if the decision
  // could not be made.
  enum class Answer { Allow, Deny, Fail };
  explicit ScriptedHook(Answer answer) : answer_(answer) {}
  std::expected<OutboundVerdict, MorvelError> check(const OutboundEffect& effect) const override {
    // check is const but records its calls, so the list and its mutex are mutable, and the lock
    // covers callers on other threads.
    std::lock_guard lock(mutex_);
    asked_.push_back(std::string(effect_kind_text(effect.kind)) + ":" + effect.target());
    if (answer_ == Answer::Fail) return std::unexpected(MorvelError::serialization("engine unreachable"));
    return answer_ == Answer::Allow ? OutboundVerdict::allowed() : OutboundVerdict::denied("role D1-R1 may not");
  }
  std::string_view name() const noexcept override { return "scripted"; }
  // Returns a copy made under the lock, so the caller can read it while further checks are
  // recorded.
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  Answer answer_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> asked_;
};

// Puts a hook on the client and checks that it is asked before chat, stream and embed send
// anything. The same deny hook is later used on a mock client.
TEST(LlmClientGovernanceHookTest, HookGatesChatStreamAndEmbedBeforeSending) {
  Fixture f({json_reply(std::string(kOpenAiOk))});
  auto deny = std::make_shared<ScriptedHook>(ScriptedHook::Answer::Deny);
  f.client.governance = deny;
  const std::string denied = "hook blocked execution: outbound llm_call to 'gpt-4o' blocked by governance: role D1-R1 may not";
  LlmClientError chat = chat_error(f.client, request_for("gpt-4o"));
  EXPECT_EQ(chat.kind, Kind::Governance);
  EXPECT_EQ(chat.message(), denied);
  std::optional<LlmClientError> streamed;
  EXPECT_TRUE(drain(f.client.chat_stream(request_for("gpt-4o")), &streamed).empty());
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->message(), denied);
  std::vector<std::string> texts = {"a"};
  EmbedRequest embed;  // no model: the provider names the target
  auto embedded = run(f.client.embed(texts, embed));
  ASSERT_FALSE(embedded);
  // The target in the message is the provider name because the request left its model unset.
  EXPECT_EQ(embedded.error().message(),
            "hook blocked execution: outbound llm_call to 'openai' blocked by governance: role D1-R1 may not");
  EXPECT_EQ(f.fake.count(), 0u);

  // A failing hook fails closed with its own error.
  f.client.governance = std::make_shared<ScriptedHook>(ScriptedHook::Answer::Fail);
  EXPECT_EQ(chat_error(f.client, request_for("gpt-4o")).message(), "serialization error: engine unreachable");
  EXPECT_EQ(f.fake.count(), 0u);

  auto allow = std::make_shared<ScriptedHook>(ScriptedHook::Answer::Allow);
  f.client.governance = allow;
  ASSERT_TRUE(run(f.client.chat(request_for("gpt-4o"))));
  EXPECT_EQ(f.fake.count(), 1u);
  // One call leads to one question, written as kind, colon and model.
  EXPECT_EQ(allow->asked(), (std::vector<std::string>{"llm_call:gpt-4o"}));
  // Model listing is not an egress of a prompt: the hook is not asked.
  (void)run(f.client.list_models());
  EXPECT_EQ(allow->asked().size(), 1u);

  // A mock answers only what the hook allows; a denied call leaves the mock untouched.
  auto provider = std::make_shared<MockLlmProvider>();
  LlmClient mock = LlmClient::with_mock(provider);
  mock.governance = deny;
  EXPECT_EQ(chat_error(mock, request_for("m")).kind, Kind::Governance);
  auto stream = mock.chat_stream(request_for("m"));
  streamed.reset();
  EXPECT_TRUE(drain(std::move(stream), &streamed).empty());
  EXPECT_TRUE(streamed);
  // Neither the denied chat nor the denied stream used up a mock response.
  EXPECT_EQ(provider->call_count(), 0u);
  mock.governance = allow;
  EXPECT_EQ(drain(mock.chat_stream(request_for("m"))), (std::vector<std::string>{"Mock", "response"}));
}

// A preset with a loopback endpoint works without any override variable, but the permission covers
// just that origin as set by the deployment.
TEST(LlmClientTest, LoopbackPresetEndpointsUseTheLoopbackClientOnly) {
  FakeProvider fake({json_reply(std::string(kOpenAiOk))});
  auto local = ollama_preset(fake.base() + "/v1");
  ASSERT_TRUE(local);
  LlmClient client = LlmClient::from_deployment(*local);
  client.api_keys[LlmProvider::Ollama] = "unused";
  client.max_retries = 0;
  auto response = run(client.chat(request_for("llama3")));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(fake.requests().at(0).target, "/v1/chat/completions");
  EXPECT_EQ(drain(client.chat_stream(request_for("llama3"))).size(), 0u);  // a one-shot answer holds no SSE line
  EXPECT_EQ(fake.count(), 2u);

  // Other loopback origins stay refused: a per-request base URL, and another port.
  ChatRequest elsewhere = request_for("llama3");
  // This is the very origin the deployment uses, so the refusal depends on where the URL comes
  // from and not only on its host and port.
  elsewhere.base_url = fake.base() + "/v1";
  EXPECT_EQ(chat_error(client, elsewhere).kind, Kind::SsrfBlocked);
  FakeProvider other({json_reply(std::string(kOpenAiOk))});
  // The other server runs and would answer, so its count of zero shows that the connection was
  // blocked on the client's side.
  client.base_urls[LlmProvider::Ollama] = other.base() + "/v1";
  EXPECT_EQ(chat_error(client, request_for("llama3")).kind, Kind::RetriesExhausted);
  EXPECT_EQ(other.count(), 0u);
}

// A local deployment needs no key for embedding or listing, and then no authorization header may
// be sent. The two queued replies must match the order of the calls.
TEST(LlmClientTest, KeylessLocalDeploymentEmbedsAndListsWithoutACredential) {
  FakeProvider fake({json_reply(R"({"embeddings":[[1,2],[3,4]]})"), json_reply(R"({"models":[{"name":"llama3"}]})")});
  auto local = ollama_preset(fake.base());
  ASSERT_TRUE(local);
  LlmClient client = LlmClient::from_deployment(*local);
  client.max_retries = 0;
  const std::vector<std::string> texts{"a", "b"};
  auto rows = run(client.embed(texts, EmbedRequest{.provider = LlmProvider::Ollama}));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (EmbeddingRows{{1.0, 2.0}, {3.0, 4.0}}));
  EXPECT_EQ(fake.requests().at(0).target, "/api/embed");
  EXPECT_FALSE(fake.requests().at(0).has_header("authorization"));
  auto models = run(client.list_models());
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_EQ(*models, (std::vector<ModelEntry>{{"llama3", "Ollama", std::nullopt}}));
  // The same calls on the calling thread.
  EXPECT_EQ(client.embed_sync(texts, EmbedRequest{.provider = LlmProvider::Ollama}).error().kind, Kind::Deserialization);
  EXPECT_EQ(*client.list_models_sync(), (std::vector<ModelEntry>{{"llama3", "Ollama", std::nullopt}}));
}

// A mock has no models, so listing gives an empty success. With the posture on it is refused all
// the same, although a mock's chat is not.
TEST(LlmClientTest, MockListsNothingButIsRefusedUnderThePosture) {
  LlmClient mock = LlmClient::mock_with_responses({});
  EXPECT_TRUE(run(mock.list_models())->empty());
  PostureGuard required(true);
  EXPECT_EQ(run(mock.list_models()).error().kind, Kind::Governance);
}

TEST(LlmClientTest, FromEnvClientReachesTheProviderThroughOverrides) {
  FakeProvider fake({json_reply(std::string(kOpenAiOk))});
  Overrides env("openai=" + fake.base() + "/v1");
  ::setenv("OPENAI_API_KEY", "sk-env", 1);
  // Both variables must be set before this line. The key is removed straight afterwards, so the
  // later chat proves that the client kept its own copy.
  auto client = LlmClient::from_env();
  ::unsetenv("OPENAI_API_KEY");
  ASSERT_TRUE(client) << client.error().message();
  auto response = run(client->chat(request_for("gpt-4o")));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(fake.requests().at(0).header("authorization"), "Bearer sk-env");
}

// Checks that the blocking form follows the same retry rules as the coroutine, and that it refuses
// to run on an executor thread, where waiting could stall the work it waits for.
TEST(LlmClientTest, ChatSyncRunsTheCallOnTheCallingThread) {
  Fixture f({json_reply(std::string(kOpenAiOk)), json_reply("busy", 503)});
  auto response = f.client.chat_sync(request_for("gpt-4o"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->content, "Hello");
  f.client.max_retries = 1;
  EXPECT_EQ(f.client.chat_sync(request_for("gpt-4o")).error().message(),
            "retries exhausted after 2 attempts: HTTP 503: busy");
  // The first call succeeded without waiting, and the second made two attempts with one wait of
  // one second between them.
  EXPECT_EQ(f.delays, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1)}));
  // An executor thread must not block on it.
  auto on_pool = run([&]() -> boost::asio::awaitable<std::expected<LlmResponse, LlmClientError>> {
    // The coroutine uses the captures of a temporary lambda. That works because the temporary
    // lives until the end of the full expression, and run finishes the coroutine before then.
    co_return f.client.chat_sync(request_for("gpt-4o"));
  }());
  ASSERT_FALSE(on_pool);
  EXPECT_EQ(on_pool.error().kind, Kind::Http);
  // One success and two failed attempts make three; the refused call on the executor added
  // nothing.
  EXPECT_EQ(f.fake.count(), 3u);
}

}  // namespace
}  // namespace rudivir::morvel
