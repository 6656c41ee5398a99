// The AI nodes against a provider double on 127.0.0.1: each family's request checked byte
// for byte (path, key headers, body), replies and errors mapped to outputs and messages,
// and the LLM node's retries.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/json.h"
#include "core/node.h"
#include "nodes/ai/audio_node.h"
#include "nodes/ai/classification_node.h"
#include "nodes/ai/embedding_node.h"
#include "nodes/ai/image_generation_node.h"
#include "nodes/ai/llm_node.h"
#include "nodes/ai/sentiment_node.h"
#include "nodes/ai/summarization_node.h"
#include "nodes/ai/text_to_speech_node.h"
#include "nodes/ai/vision_node.h"
#include "nodes/tests/ai_test_support.h"
#include "nodes/tests/json_fixture.h"

namespace rudivir::nodes::ai {
namespace {

using core::Value;
using core::ValueMap;
using testing::json;
using testing::json_map;
using testing::json_reply;
using testing::ProviderDouble;
using testing::ProviderEnv;
using testing::ScopedEnv;
using testing::ServerReply;

// Creates a node from JSON configuration text and returns it as the base class, so every node type
// goes through the same run() below. The default is a node with no settings. Tests that expect
// creation itself to fail call the type's create() directly, because they need its error.
template <class NodeT>
std::unique_ptr<core::Node> make(std::string_view config = "{}") {
  return testing::make_node<NodeT>(config);
}

// Runs a node once with inputs given as JSON text. The node is taken as const and may be run
// again, which many tests do to send several requests through one instance. The cancellation test
// calls execute() itself because it has to hold the context.
std::expected<ValueMap, core::NodeError> run(const core::Node& node, std::string_view inputs) {
  return testing::run_node(node, inputs);
}

// Returns the error message of a run that should have failed. If the run succeeded, the check is
// recorded as failed and a marker text is returned, so the caller's comparison fails readably and
// error() is not called on a result that holds a value.
std::string failure(const std::expected<ValueMap, core::NodeError>& result) {
  EXPECT_FALSE(result);
  return result ? std::string("<succeeded>") : result.error().message();
}

// GoogleTest builds a new fixture for each test, so the request count starts at zero and no queued
// reply or key setting is carried over from the test before.
class AiNodes : public ::testing::Test {
 protected:
  ProviderDouble provider;
  // Declared after the double because it is built from it; members are destroyed in reverse, so
  // this one is gone before the double it was given.
  ProviderEnv env{provider};
};

// The model named in this reply differs from the one the tests ask for, which lets them show that
// the output reports the requested name. The arguments of the tool call are a string that contains
// JSON, not an object.
constexpr std::string_view kOpenAiReply =
    R"({"model":"gpt-4o-2024-08-06","choices":[{"message":{"content":"Hello","tool_calls":[{"id":"c1","function":{"name":"lookup","arguments":"{\"q\":1}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":9}})";

// Sends the same logical call to four provider families and checks that only the wire format
// differs: the outputs have to agree wherever the replies carry the same facts.
TEST_F(AiNodes, LlmRequestsPerProviderFamily) {
  struct Case {
    std::string_view model;
    std::string_view path;
    std::string_view key_header;
    std::string_view key_value;
    // Compared as exact text, so the order of keys matters. Objects are written with their keys in
    // alphabetical order, and a new field has to be placed accordingly.
    std::string_view body;
    std::string_view reply;
    std::string_view provider;
  };
  const Case cases[] = {
      {"gpt-4o", "/v1/chat/completions", "authorization", "Bearer sk-openai",
       R"({"max_tokens":100,"messages":[{"content":"Be brief","role":"system"},{"content":"earlier","role":"user"},{"content":"Hi","role":"user"}],"model":"gpt-4o","temperature":0.5,"tools":[{"function":{"description":"","name":"lookup","parameters":{"type":"object"}},"type":"function"}]})",
       kOpenAiReply, "OpenAI"},
      {"deepseek-chat", "/chat/completions", "authorization", "Bearer d-key",
       R"({"max_tokens":100,"messages":[{"content":"Be brief","role":"system"},{"content":"earlier","role":"user"},{"content":"Hi","role":"user"}],"model":"deepseek-chat","temperature":0.5,"tools":[{"function":{"description":"","name":"lookup","parameters":{"type":"object"}},"type":"function"}]})",
       kOpenAiReply, "DeepSeek"},
      {"claude-3-haiku", "/v1/messages", "x-api-key", "sk-ant",
       R"({"max_tokens":100,"messages":[{"content":"earlier","role":"user"},{"content":"Hi","role":"user"}],"model":"claude-3-haiku","system":"Be brief","temperature":0.5,"tools":[{"description":"","input_schema":{"type":"object"},"name":"lookup"}]})",
       R"({"content":[{"type":"text","text":"Hello"},{"type":"tool_use","id":"c1","name":"lookup","input":{"q":1}}],"stop_reason":"tool_use","usage":{"input_tokens":7,"output_tokens":2}})",
       "Anthropic"},
      {"gemini-1.5-flash", "/v1beta/models/gemini-1.5-flash:generateContent", "x-goog-api-key", "g-key",
       R"({"contents":[{"parts":[{"text":"earlier"}],"role":"user"},{"parts":[{"text":"Hi"}],"role":"user"}],"generationConfig":{"maxOutputTokens":100,"temperature":0.5},"systemInstruction":{"parts":[{"text":"Be brief"}]}})",
       R"({"candidates":[{"content":{"parts":[{"text":"Hel"},{"text":"lo"}]},"finishReason":"MAX_TOKENS"}],"usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":2,"totalTokenCount":9}})",
       "Google"},
  };
  // One node serves all the cases, because the provider is chosen on each run from the prefix of
  // the model name and not when the node is created.
  auto node = make<LLMNode>();
  for (const Case& c : cases) {
    provider.answer({json_reply(std::string(c.reply))});
    // Doubled braces are fmt escapes for single ones. The inputs mix good and bad entries: the
    // message whose role is a number, the bare 3 and the tool without a name must all be missing
    // from the expected bodies, and the remaining tool gets an empty description.
    auto out = run(*node, fmt::format(
                              R"({{"model":"{}","system_prompt":"Be brief","prompt":"Hi","temperature":0.5,"max_tokens":100,)"
                              R"("messages":[{{"role":"user","content":"earlier"}},{{"role":7,"content":"x"}},3],)"
                              R"("tools":[{{"name":"lookup","parameters":{{"type":"object"}}}},{{"description":"no name"}}],"ungoverned":false}})",
                              c.model));
    // A fatal check, since the lines below dereference the result.
    ASSERT_TRUE(out) << c.model << ": " << out.error().message();
    const auto request = provider.last();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, c.path) << c.model;
    EXPECT_EQ(request.header(c.key_header), c.key_value) << c.model;
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.has_header("anthropic-version"), c.provider == "Anthropic");
    if (c.provider == "Anthropic") {
      EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    }
    // The system prompt is placed by family: a leading system message for OpenAI and DeepSeek, a
    // system field for Anthropic, systemInstruction for Google. The prompt follows the earlier
    // messages in each of them. The tools are absent from the Google body.
    EXPECT_EQ(request.body, c.body) << c.model;
    // The Google reply splits the text into "Hel" and "lo", so this also checks that the parts are
    // joined without a separator.
    EXPECT_EQ(*out->get("response"), Value("Hello")) << c.model;
    EXPECT_EQ(*out->get("model"), Value(c.model));
    EXPECT_EQ(*out->get("provider"), Value(c.provider));
    // Only the new assistant turn is returned, not the conversation that was sent.
    EXPECT_EQ(*out->get("messages"), json(R"([{"role":"assistant","content":"Hello"}])"));
    // The Anthropic reply carries no total, so there it has to be computed as 7 + 2 = 9; the other
    // replies supply the 9 themselves.
    EXPECT_EQ(core::to_json(*out->get("usage")), R"({"completion_tokens":2,"prompt_tokens":7,"total_tokens":9})");
    // Anthropic returns the tool input as an object, and the node turns it into JSON text so that
    // arguments is a string for each of these providers.
    if (c.provider != "Google") {
      EXPECT_EQ(*out->get("tool_calls"), json(R"([{"id":"c1","function_name":"lookup","arguments":"{\"q\":1}"}])"));
    } else {
      EXPECT_EQ(*out->get("tool_calls"), json("[]"));
      // The provider's own word is passed on without being mapped to a common set.
      EXPECT_EQ(*out->get("finish_reason"), Value("MAX_TOKENS"));
    }
  }
}

TEST_F(AiNodes, LlmInputsThatAreIgnoredOrMissing) {
  auto node = make<LLMNode>(R"({"max_retries":0})");
  // A reply with neither text nor a stop reason is still a success; the missing reason is reported
  // as end_turn below.
  provider.answer({json_reply(R"({"content":[]})")});
  // An Integer temperature and a Float max_tokens are not sent; Anthropic then sends 4096.
  auto out = run(*node, R"({"model":"claude-x","messages":"","temperature":1,"max_tokens":100.0})");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out->get("finish_reason"), Value("end_turn"));
  // An empty string given as messages counts as present and becomes one user message with empty
  // content, unlike the empty prompt in the failures below.
  EXPECT_EQ(provider.last().body, R"({"max_tokens":4096,"messages":[{"content":"","role":"user"}],"model":"claude-x"})");
  // A messages array in which no entry is an object is treated like no messages at all. The
  // embedding model is refused because its name starts with none of the prefixes that select a
  // provider.
  const std::pair<std::string_view, std::string_view> failures[] = {
      {R"({"model":"gpt-4o","prompt":""})", "missing required input: prompt or messages"},
      {R"({"model":"gpt-4o","messages":[1,2]})", "missing required input: prompt or messages"},
      {R"({"model":"text-embedding-3-small","prompt":"x"})",
       "invalid input 'model': expected model name with recognized prefix (gpt-, o1-, o3-, o4-, claude-, gemini-, "
       "mistral-, mixtral-, command-, deepseek-), got text-embedding-3-small"},
  };
  // The count is cumulative for the test, so comparing it before and after shows that these runs
  // failed without sending a request.
  const std::size_t before = provider.count();
  for (const auto& [inputs, message] : failures) EXPECT_EQ(failure(run(*node, inputs)), message) << inputs;
  EXPECT_EQ(provider.count(), before);
}

TEST_F(AiNodes, LlmRetriesTransientAnswersOnly) {
  auto node = make<LLMNode>(R"({"retry_backoff_ms":1})");
  const ServerReply busy = json_reply(R"({"error":{"message":"slow down"}})", 429);
  // Three busy answers use up the default of three retries, so the success arrives on the last
  // attempt allowed: 1 + 3 = 4 requests. The back-off of 1 ms keeps the test short.
  provider.answer({busy, busy, busy, json_reply(std::string(kOpenAiReply))});
  auto recovered = run(*node, R"({"model":"gpt-4o","prompt":"x"})");
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(provider.count(), 4u);

  struct Case {
    std::string_view config;
    std::vector<ServerReply> replies;
    std::size_t requests;
    std::string_view message;
  };
  // The single 500 queued in the first row has to answer all four requests. An error with a
  // readable body is retried for 500 but not for 400, whereas a body that is not JSON is retried
  // even with status 400, which gives two requests when max_retries is 1. A well-formed 200
  // without choices is final at once.
  const Case cases[] = {
      {R"({"retry_backoff_ms":1})", {json_reply(R"({"error":{"message":"boom"}})", 500)}, 4,
       "node execution failed: LLM API returned error status 500 Internal Server Error: boom"},
      {R"({"max_retries":0})", {json_reply("{}", 503)}, 1,
       "node execution failed: LLM API returned error status 503 Service Unavailable: unknown error"},
      {R"({"retry_backoff_ms":1})", {json_reply(R"({"error":{"message":"bad"}})", 400)}, 1,
       "node execution failed: LLM API returned error status 400 Bad Request: bad"},
      {R"({"retry_backoff_ms":1,"max_retries":1})", {json_reply("<html>nope</html>", 400)}, 2,
       "node execution failed: LLM API returned invalid JSON (status 400 Bad Request): expected value at line 1 "
       "column 1. Body: <html>nope</html>"},
      {R"({"retry_backoff_ms":1})", {json_reply(R"({"id":"x"})")}, 1,
       R"(node execution failed: OpenAI response missing 'choices' array: {"id":"x"})"},
  };
  for (const Case& c : cases) {
    auto retrying = make<LLMNode>(c.config);
    provider.answer(c.replies);
    // Taken anew for each case because the double keeps counting through the whole test, starting
    // here from the four requests made above.
    const std::size_t before = provider.count();
    EXPECT_EQ(failure(run(*retrying, R"({"model":"gpt-4o","prompt":"x"})")), c.message);
    EXPECT_EQ(provider.count() - before, c.requests) << c.message;
  }
}

TEST_F(AiNodes, RedirectsAwayFromTheProviderAreRefused) {
  // The key travels in a header: a redirect is refused before anything is sent on.
  provider.answer({ServerReply{307, {{"Location", "http://127.0.0.1:9/steal"}}, ""}});
  // Without retries the refused redirect accounts for exactly one request, which the total at the
  // end relies on.
  auto llm = make<LLMNode>(R"({"max_retries":0})");
  const std::string message = failure(run(*llm, R"({"model":"gpt-4o","prompt":"x"})"));
  // Only the start of the message is compared, as what follows the prefix is left open; the next
  // check makes sure that the key does not appear in it.
  EXPECT_TRUE(message.starts_with("node execution failed: LLM API request failed: redirect refused: ")) << message;
  EXPECT_EQ(message.find("sk-openai"), std::string::npos);
  auto images = make<ImageGenerationNode>();
  EXPECT_TRUE(failure(run(*images, R"({"prompt":"p","model":"m"})"))
                  .starts_with("node execution failed: Image generation API request failed: redirect refused: "));
  // One request from each node. Following the redirect would not be counted here, as it points to
  // another port, so the refusal messages above carry that part of the check.
  EXPECT_EQ(provider.count(), 2u);
}

TEST_F(AiNodes, CancellationEndsALongBackOff) {
  provider.answer({json_reply(R"({"error":{"message":"down"}})", 503)});
  // With a wait of 60 seconds before the first retry, the run can only finish within the limit
  // below if cancellation interrupts the wait itself.
  auto node = make<LLMNode>(R"({"retry_backoff_ms":60000})");
  // Declared before the thread, which captures it by reference and cancels through it; the join
  // below comes before it goes out of scope.
  const core::ExecutionContext ctx{"run", "node", {}, std::nullopt};
  // Waits 200 ms so that the first request has normally been answered and the node is in its
  // back-off when the cancellation arrives.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.cancellation.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto out = node->execute(ctx, json_map(R"({"model":"gpt-4o","prompt":"x"})"));
  // Joined before the checks, because destroying a thread that is still joinable ends the whole
  // program.
  canceller.join();
  EXPECT_EQ(failure(out), "node execution was cancelled");
  // Five seconds leaves ample room above the 200 ms delay on a slow machine and is still far below
  // the 60-second wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // No second request may follow once the wait has been cancelled.
  EXPECT_EQ(provider.count(), 1u);
}

TEST_F(AiNodes, LlmRefusesKeyHeaderWithLineBreakBeforeSending) {
  // Created after the fixture's environment, so it replaces the usual key for this test.
  ScopedEnv bad_key("OPENAI_API_KEY", "sk\nx");
  // A retry is allowed on purpose: the count of zero then shows that the key is rejected before
  // the first attempt and before the second.
  auto node = make<LLMNode>(R"({"max_retries":1,"retry_backoff_ms":1})");
  EXPECT_EQ(failure(run(*node, R"({"model":"gpt-4o","prompt":"x"})")),
            "node execution failed: invalid API key header: failed to parse header value");
  EXPECT_EQ(provider.count(), 0u);
}

TEST_F(AiNodes, MediaNodesRefuseABrokenKeyBeforeSending) {
  // A control character other than a line break is refused as well. The explicit length counts
  // 's', 'k' and the one escaped byte.
  ScopedEnv bad_key("OPENAI_API_KEY", std::string("sk\x01", 3));
  const std::string refused = "request failed: invalid API key header: failed to parse header value";
  // Each node is given a model and the inputs it requires, so that the broken key is the only
  // reason to fail. The last element is the name its error message uses for the service.
  const std::tuple<std::unique_ptr<core::Node>, std::string_view, std::string_view> nodes[] = {
      {make<AudioNode>(), R"({"audio":"aGk=","model":"whisper-1"})", "Whisper API"},
      {make<VisionNode>(), R"({"image":"aGk=","prompt":"p","model":"gpt-4o"})", "Vision API"},
      {make<TextToSpeechNode>(), R"({"text":"hi","model":"tts-1"})", "TTS API"},
      {make<ImageGenerationNode>(), R"({"prompt":"cat","model":"dall-e-3"})", "Image generation API"},
      {make<EmbeddingNode>(), R"({"text":"hi","model":"gpt-embed"})", "embedding API"},
  };
  for (const auto& [node, inputs, api] : nodes) {
    // The nodes share the wording after the service name, so one constant serves for all of them.
    EXPECT_EQ(failure(run(*node, inputs)), fmt::format("node execution failed: {} {}", api, refused));
  }
  EXPECT_EQ(provider.count(), 0u);
}

TEST_F(AiNodes, GovernanceGateStopsEveryNodeBeforeAnyRequest) {
  ScopedEnv posture("RUDIVIR_GOVERNANCE_REQUIRED", "true");
  // Built in place because each pair owns its node through a unique_ptr, which cannot be copied.
  const std::pair<std::unique_ptr<core::Node>, std::string_view> nodes[] = {
      {make<LLMNode>(), "LLMNode"},           {make<EmbeddingNode>(), "EmbeddingNode"},
      {make<SentimentNode>(), "SentimentNode"}, {make<VisionNode>(), "VisionNode"},
      {make<AudioNode>(), "AudioNode"},       {make<TextToSpeechNode>(), "TextToSpeechNode"},
      {make<ImageGenerationNode>(), "ImageGenerationNode"}};
  for (const auto& [node, name] : nodes) {
    // An `ungoverned` input does not open the gate.
    const std::string message = failure(run(*node, R"({"ungoverned":true,"model":"gpt-4o","prompt":"x","text":"x"})"));
    EXPECT_NE(message.find(fmt::format("Remedies for the {} node", name)), std::string::npos) << message;
  }
  EXPECT_EQ(provider.count(), 0u);
  provider.answer({json_reply(std::string(kOpenAiReply))});
  // The opt-out works from the configuration given at creation, where the same flag among the
  // inputs of a run had no effect.
  auto opted_out = make<LLMNode>(R"({"ungoverned":true})");
  EXPECT_TRUE(run(*opted_out, R"({"model":"gpt-4o","prompt":"x"})"));
  // A value of the wrong kind stops creation instead of being read as true or false. create() is
  // called directly to reach that error.
  auto wrong_kind = LLMNode::create(json_map(R"({"ungoverned":"yes"})"));
  ASSERT_FALSE(wrong_kind);
  EXPECT_TRUE(wrong_kind.error().message().starts_with("invalid input 'ungoverned': expected a boolean"));
}

TEST_F(AiNodes, EmbeddingRequestsAndVectors) {
  auto node = make<EmbeddingNode>();
  provider.answer({json_reply(R"({"data":[{"embedding":[1,0.5,"x"]},{"embedding":[0.1,0.2,0.3,0.4,0.5]}]})")});
  // The number 5 is dropped from the texts, so two strings are sent. In the reply the "x" is
  // dropped from the first vector in the same way.
  auto out = run(*node, R"({"model":"mistral-embed","texts":["a",5,"b"]})");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(provider.last().target, "/v1/embeddings");
  EXPECT_EQ(provider.last().header("authorization"), "Bearer m-key");
  EXPECT_EQ(provider.last().body, R"({"input":["a","b"],"model":"mistral-embed"})");
  EXPECT_EQ(*out->get("embedding"), json("[1.0, 0.5]"));
  // The reply holds the integer 1, and vector elements have to come out as floats whatever form
  // the number had.
  EXPECT_TRUE(out->get("embedding")->array_unchecked()[0].is_float());
  // Taken from the first vector after filtering: two elements, although the second vector has
  // five.
  EXPECT_EQ(*out->get("dimensions"), Value(2));
  EXPECT_EQ(out->get("embeddings")->array_unchecked().size(), 2u);
  // The reply has no usage object, and the output then holds zeros rather than lacking the field.
  EXPECT_EQ(core::to_json(*out->get("usage")), R"({"completion_tokens":0,"prompt_tokens":0,"total_tokens":0})");

  provider.answer({json_reply(R"({"data":[]})")});
  // An empty texts list gives way to text, which is then sent as a plain string and not as an
  // array of one.
  auto empty = run(*node, R"({"model":"gemini-embedding","texts":[],"text":"solo"})");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(provider.last().target, "/v1beta/models/gemini-embedding:embedContent");
  EXPECT_EQ(provider.last().header("x-goog-api-key"), "g-key");
  EXPECT_EQ(provider.last().body, R"({"input":"solo","model":"gemini-embedding"})");
  EXPECT_EQ(*empty->get("dimensions"), Value(0));
  // With no vectors in the reply the embedding output is left out altogether, so a reader has to
  // test for null, while dimensions is present and 0.
  EXPECT_EQ(empty->get("embedding"), nullptr);

  // The body has 6 + 600 + 7 = 613 characters, long enough to show that the error message quotes
  // only the first 500.
  const std::string html = "<html>" + std::string(600, 'e') + "</html>";
  const std::pair<ServerReply, std::string> failures[] = {
      {ServerReply{502, {}, html},
       "node execution failed: embedding API returned error status 502 Bad Gateway: " + html.substr(0, 500)},
      {json_reply(R"({"object":"list"})"),
       R"(node execution failed: embedding response missing 'data' array: {"object":"list"})"},
      {json_reply(R"({"data":[{"embedding":"no"}]})"),
       "node execution failed: embedding response item missing 'embedding' array"},
      {json_reply("[1,"), "node execution failed: embedding API returned invalid JSON: EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& [reply, message] : failures) {
    provider.answer({reply});
    EXPECT_EQ(failure(run(*node, R"({"model":"mistral-embed","text":"a"})")), message);
  }
  // Neither source yields a usable string here: the list holds only a number and the text is
  // empty.
  EXPECT_EQ(failure(run(*node, R"({"model":"mistral-embed","texts":[1],"text":""})")),
            "missing required input: text or texts");
}

// Wraps the text of a model's answer in the smallest chat reply the nodes accept. Building it
// through to_json escapes quotes and line breaks, so tests can pass answers that themselves
// contain JSON or fenced blocks.
std::string openai_answer(std::string_view content) {
  return core::to_json(Value(ValueMap{
      {"choices", Value(core::ValueArray{Value(ValueMap{{"message", Value(ValueMap{{"content", Value(content)}})}})})}}));
}

TEST_F(AiNodes, SentimentCallAndAnswerMapping) {
  auto node = make<SentimentNode>(R"({"aspects":["price",3],"temperature":1,"model":"ignored"})");
  // The answer is untidy on purpose: prose before a fenced block, an integer score, an extra key
  // in an aspect, an entry that is not an object and an empty one.
  provider.answer({json_reply(openai_answer(
      "Sure:\n```json\n{\"sentiment\":\"very positive\",\"score\":1,\"aspects\":[{\"aspect\":\"price\",\"score\":0.2,"
      "\"sentiment\":\"negative\",\"extra\":1},\"skip\",{}]}\n```"))});
  auto out = run(*node, R"({"text":"Cheap and great","model":"gpt-4o-mini","temperature":0.9})");
  ASSERT_TRUE(out) << out.error().message();
  const auto request = provider.last();
  EXPECT_EQ(request.target, "/v1/chat/completions");
  const core::Value body = json(request.body);
  // Neither the configured Integer 1 nor the 0.9 given with the run reaches the provider; the
  // request carries 0.0.
  EXPECT_EQ(*body.object_unchecked().get("temperature"), Value(0.0));
  EXPECT_EQ(body.object_unchecked().get("max_tokens"), nullptr);
  // Each aspect is reduced to the known keys and entries that are not objects are dropped. An
  // empty object stays, so the list may contain aspects without any field.
  EXPECT_EQ(core::to_json(*out->get("aspects")), R"([{"aspect":"price","score":0.2,"sentiment":"negative"},{}])");
  EXPECT_EQ(*out->get("sentiment"), Value("very positive"));
  EXPECT_EQ(*out->get("score"), Value(1.0));
  // Fields missing from the model's answer get defaults instead of failing the run.
  EXPECT_EQ(*out->get("confidence"), Value(0.0));
  EXPECT_EQ(*out->get("reasoning"), Value(""));
  EXPECT_EQ(*out->get("provider"), Value("OpenAI"));

  provider.answer({json_reply(openai_answer("[1, 2]"))});
  auto defaults = run(*node, R"({"text":"x","model":"gpt-4o"})");
  ASSERT_FALSE(defaults);  // a bare array has no "{": nothing to extract
  // Inside a fence the content is taken as it stands, so the same array now parses. It has no
  // fields, and the result consists of defaults: neutral and 0.5.
  provider.answer({json_reply(openai_answer("```json\n[1, 2]\n```"))});
  auto fenced = run(*node, R"({"text":"x","model":"gpt-4o"})");
  ASSERT_TRUE(fenced) << fenced.error().message();
  EXPECT_EQ(*fenced->get("sentiment"), Value("neutral"));
  EXPECT_EQ(*fenced->get("score"), Value(0.5));

  // An empty string and a value of the wrong kind are reported differently: the number counts as
  // no text at all.
  const std::pair<std::string_view, std::string_view> failures[] = {
      {R"({"text":""})", "invalid input 'text': expected non-empty string, got empty string"},
      {R"({"text":5})", "missing required input: text"},
  };
  for (const auto& [inputs, message] : failures) EXPECT_EQ(failure(run(*node, inputs)), message);
}

TEST_F(AiNodes, TextAnalysisCallFailures) {
  auto node = make<SentimentNode>();
  // With 700 characters, the 500-character limit on quoted bodies shows here too.
  const std::string html = std::string(700, 'h');
  // The rows follow a call from the outside in: the HTTP status, the text inside the reply, the
  // JSON inside that text, and last a reply that is not JSON at all. In the third row column 15 is
  // the closing brace, found where a value was expected.
  const std::pair<ServerReply, std::string> failures[] = {
      {ServerReply{500, {}, html},
       "node execution failed: classification LLM API returned error status 500 Internal Server Error: " +
           html.substr(0, 500)},
      {json_reply(R"({"content":[{"type":"tool_use","id":"t","name":"n"}]})"),
       R"(node execution failed: classification LLM returned empty content. Full response: {"content":[{"type":"tool_use","id":"t","name":"n"}]})"},
      {json_reply(openai_answer("{\"sentiment\": }")),
       "node execution failed: failed to parse sentiment response as JSON: expected value at line 1 column 15. "
       "Response: {\"sentiment\": }"},
      {json_reply("nope"), "node execution failed: classification LLM API returned invalid JSON: expected ident at line 1 column 2"},
  };
  for (const auto& [reply, message] : failures) {
    provider.answer({reply});
    // The model has to fit the form of the reply, because its prefix decides which fields are
    // read. A reply that starts with a content field is in Anthropic form; the others go to an
    // OpenAI model.
    const std::string model = reply.body.starts_with("{\"content\"") ? "claude-3" : "gpt-4o";
    EXPECT_EQ(failure(run(*node, fmt::format(R"({{"text":"x","model":"{}"}})", model))), message);
  }
  // Anthropic and Google forms of the two-message call.
  provider.answer({json_reply(R"({"content":[{"type":"text","text":"{\"score\":0.9}"}]})")});
  ASSERT_TRUE(run(*node, R"({"text":"x","model":"claude-3"})"));
  const core::Value anthropic = json(provider.last().body);
  // Although the node is given no limit, the Anthropic request carries 4096; in the sentiment test
  // above the OpenAI request has no max_tokens at all.
  EXPECT_EQ(*anthropic.object_unchecked().get("max_tokens"), Value(4096));
  // The instructions travel in the system field, which leaves the user's text as the only message.
  EXPECT_EQ(anthropic.object_unchecked().get("messages")->array_unchecked().size(), 1u);
  EXPECT_TRUE(anthropic.object_unchecked().get("system")->is_string());
  provider.answer({json_reply(R"({"candidates":[{"content":{"parts":[{"text":"{}"}]}}]})")});
  ASSERT_TRUE(run(*node, R"({"text":"x","model":"gemini-pro"})"));
  const core::Value google = json(provider.last().body);
  // Compared whole, which also shows that no output limit is sent to Google.
  EXPECT_EQ(core::to_json(*google.object_unchecked().get("generationConfig")), R"({"temperature":0.0})");
  EXPECT_EQ(provider.last().target, "/v1beta/models/gemini-pro:generateContent");
}

TEST_F(AiNodes, ClassificationLabelsAndAnswer) {
  // Creation succeeds without labels and with a multi_label that is not a boolean; the absence of
  // labels is only reported by a run, before any request.
  auto unlabeled = make<ClassificationNode>(R"({"multi_label":"yes"})");
  EXPECT_EQ(failure(run(*unlabeled, R"({"text":"x","model":"gpt-4o"})")),
            "invalid input 'labels': expected at least one classification label, got empty labels list");
  EXPECT_EQ(provider.count(), 0u);

  // The first example has no label and is left out of the prompt. The configured labels yield to
  // those passed with the run.
  auto node = make<ClassificationNode>(R"({"labels":["spam","ham"],"examples":[{"text":"hi"},{"text":"buy","label":"spam"}]})");
  provider.answer({json_reply(openai_answer(R"({"confidence":0.7,"scores":{"b":"x","a":0.9}})"))});
  auto out = run(*node, R"({"text":"win money","model":"gpt-4o","labels":["promo",1,"news"]})");
  ASSERT_TRUE(out) << out.error().message();
  const core::Value body = json(provider.last().body);
  const std::string system(
      body.object_unchecked().get("messages")->array_unchecked()[0].object_unchecked().get("content")->as_str().value());
  // The prompt shows both filters at work: the number is gone from the labels, and without
  // multi_label the model is told to choose exactly one.
  EXPECT_TRUE(system.starts_with("You are a text classification system. Classify the given text into one or more of "
                                 "these labels: [promo, news].\nYou must assign exactly one label."));
  EXPECT_TRUE(system.ends_with("\n\nExamples:\nText: \"buy\"\nLabel: \"spam\""));
  // The answer names no label, so the first one offered is used, and the list of labels is filled
  // with that same one.
  EXPECT_EQ(*out->get("label"), Value("promo"));
  EXPECT_EQ(*out->get("labels"), json(R"(["promo"])"));
  EXPECT_EQ(*out->get("confidence"), Value(0.7));
  // A score that is not a number becomes 0.0 and its key is kept.
  EXPECT_EQ(core::to_json(*out->get("scores")), R"({"a":0.9,"b":0.0})");

  // The answer is taken at its word: a label that was not offered is accepted, and an empty list
  // that is present stays empty instead of being filled from the label.
  provider.answer({json_reply(openai_answer(R"({"label":"x","labels":[]})"))});
  // The run's labels hold no string, yet this node succeeds where the one created without labels
  // failed.
  auto given = run(*node, R"({"text":"t","model":"gpt-4o","labels":[1]})");
  ASSERT_TRUE(given);
  EXPECT_EQ(*given->get("label"), Value("x"));
  EXPECT_EQ(*given->get("labels"), json("[]"));
}

TEST_F(AiNodes, SummarizationCountsAndSettings) {
  // Both settings are written in mixed case, and the longer spellings are accepted alongside the
  // names listed in the error messages below.
  auto node = make<SummarizationNode>(R"({"mode":"Bullet_Points","length":"MaxTokens"})");
  provider.answer({json_reply(openai_answer(R"({"summary":"a b","key_points":["a",2,"b"]})"))});
  auto out = run(*node, R"({"text":"one two three four five six seven eight nine ten","model":"gpt-4o","max_tokens":120})");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out->get("word_count"), Value(2));
  // The summary has two words and the text ten, so the ratio is 2 / 10 = 0.2: the share that
  // remains, not the share removed.
  EXPECT_EQ(*out->get("reduction_ratio"), Value(0.2));
  EXPECT_EQ(*out->get("key_points"), json(R"(["a","b"])"));
  // The limit given with the run has to appear in the text of the prompt.
  EXPECT_NE(provider.last().body.find("Stay within approximately 120 tokens."), std::string::npos);

  provider.answer({json_reply(openai_answer(R"({"summary":5})"))});
  // A text of blanks passes the check for empty input but has no words. The ratio is then reported
  // as 0.0 instead of being divided by zero, and the summary that is not a string becomes empty.
  auto blank = run(*node, R"({"text":"   ","model":"gpt-4o"})");
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_EQ(*blank->get("summary"), Value(""));
  EXPECT_EQ(*blank->get("reduction_ratio"), Value(0.0));

  // Both settings of the first row are wrong and only mode is reported, so it is checked first.
  // The messages quote the value in lower case because it is folded before it is compared.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {R"({"mode":"Poem","length":"nope"})", "invalid input 'mode': expected abstractive, extractive, bullets, or headline, got poem"},
      {R"({"length":"LONGER"})", "invalid input 'length': expected short, medium, long, or max_tokens, got longer"},
  };
  for (const auto& [config, message] : bad) {
    auto created = SummarizationNode::create(json_map(config));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), message);
  }
  // A length that is not a string is passed over, while an unknown word is an error.
  EXPECT_TRUE(SummarizationNode::create(json_map(R"({"mode":"TITLE","length":3})")));
}

TEST_F(AiNodes, VisionBodiesPerProvider) {
  auto node = make<VisionNode>();
  struct Case {
    std::string_view inputs;
    std::string_view path;
    std::string_view body;
    std::string_view reply;
  };
  const Case cases[] = {
      {R"({"image":"HTTPS://x/a.png","prompt":"what?","model":"gpt-4o","max_tokens":-5})", "/v1/chat/completions",
       R"({"max_tokens":-5,"messages":[{"content":[{"text":"what?","type":"text"},{"image_url":{"url":"data:image/png;base64,HTTPS://x/a.png"},"type":"image_url"}],"role":"user"}],"model":"gpt-4o"})",
       R"({"choices":[{"message":{"content":"a cat"}}],"usage":{"prompt_tokens":3,"completion_tokens":2}})"},
      {R"({"image":"https://x/a.png","prompt":"what?","model":"claude-3","provider":"anthropic","max_tokens":1.5})", "/v1/messages",
       R"({"max_tokens":1024,"messages":[{"content":[{"source":{"type":"url","url":"https://x/a.png"},"type":"image"},{"text":"what?","type":"text"}],"role":"user"}],"model":"claude-3"})",
       R"({"content":[{"text":"a cat"}],"usage":{"input_tokens":3,"output_tokens":2}})"},
      {R"({"image":"https://x/a.png","prompt":"what?","model":"gemini-pro","provider":"google"})", "/v1beta/models/gemini-pro:generateContent",
       R"({"contents":[{"parts":[{"text":"what?"},{"inlineData":{"data":"https://x/a.png","mimeType":"image/png"}}]}],"generationConfig":{"maxOutputTokens":1024}})",
       R"({"candidates":[{"content":{"parts":[{"text":"a cat"}]}}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2}})"},
  };
  for (const Case& c : cases) {
    provider.answer({json_reply(std::string(c.reply))});
    auto out = run(*node, c.inputs);
    ASSERT_TRUE(out) << c.inputs << ": " << out.error().message();
    EXPECT_EQ(provider.last().target, c.path);
    EXPECT_EQ(provider.last().body, c.body);
    EXPECT_EQ(*out->get("response"), Value("a cat"));
    // Unlike the LLM node, this one reports no total.
    EXPECT_EQ(core::to_json(*out->get("usage")), R"({"completion_tokens":2,"prompt_tokens":3})");
  }
  // The body is parsed before the status is examined: the 502 with HTML is reported as a parsing
  // failure that does not mention the status, while the 400 with valid JSON reports the status and
  // the body.
  const std::pair<std::vector<ServerReply>, std::string_view> failures[] = {
      {{json_reply(R"({"error":{"message":"bad image"}})", 400)},
       R"(node execution failed: Vision API returned 400 Bad Request: {"error":{"message":"bad image"}})"},
      {{ServerReply{502, {}, "<html>"}},
       "node execution failed: Failed to parse vision API response: expected value at line 1 column 1"},
  };
  for (const auto& [replies, message] : failures) {
    provider.answer(replies);
    EXPECT_EQ(failure(run(*node, R"({"image":"aGk=","prompt":"p","model":"gpt-4o"})")), message);
  }
  // An empty choices array gives an empty response and not an error.
  provider.answer({json_reply(R"({"choices":[]})")});
  auto empty = run(*node, R"({"image":"aGk=","prompt":"p","model":"gpt-4o"})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty->get("response"), Value(""));
  // The provider name is matched exactly, so capitals are refused.
  EXPECT_EQ(failure(run(*node, R"({"image":"aGk=","prompt":"p","model":"gpt-4o","provider":"OpenAI"})")),
            "invalid input 'provider': expected openai, anthropic, or google, got OpenAI");
}

TEST_F(AiNodes, AudioUploadsDecodedBytesAsMultipartForm) {
  auto node = make<AudioNode>();
  provider.answer({json_reply(R"({"text":"hello there","duration":12,"language":"en"})")});
  // The length is passed because the data contains a zero byte, at which a plain C string would
  // end: 4 + 2 + 3 = 9 bytes. It shows that the upload keeps binary data intact.
  const std::string audio_bytes("RIFF\x00\x01wav", 9);
  // The model and language are present but empty, and both are still sent as empty form fields.
  auto out = run(*node, fmt::format(R"({{"audio":"{}","model":"","language":""}})", core::base64_encode(audio_bytes)));
  ASSERT_TRUE(out) << out.error().message();
  const auto request = provider.last();
  EXPECT_EQ(request.target, "/v1/audio/transcriptions");
  EXPECT_EQ(request.header("authorization"), "Bearer sk-openai");
  const std::string content_type = request.header("content-type");
  ASSERT_TRUE(content_type.starts_with("multipart/form-data; boundary="));
  // The boundary is not known in advance, so it is read from the header and used to build the
  // expected body.
  const std::string boundary = content_type.substr(content_type.find('=') + 1);
  // Compared byte for byte, so the order of the parts and each CRLF count. The file part comes
  // first, and the last boundary ends with two extra dashes.
  EXPECT_EQ(request.body,
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
            "Content-Type: audio/wav\r\n\r\n" + audio_bytes + "\r\n" +
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n\r\n" +
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\nverbose_json\r\n" +
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\n\r\n" +
            "--" + boundary + "--\r\n");
  EXPECT_EQ(*out->get("text"), Value("hello there"));
  // The integer 12 of the reply is delivered as a float.
  EXPECT_EQ(*out->get("duration"), Value(12.0));
  EXPECT_EQ(*out->get("model"), Value(""));

  const std::size_t before = provider.count();
  // Three characters are not a full group of four, so the padding may not be left out.
  EXPECT_EQ(failure(run(*node, R"({"audio":"aGk","model":"whisper-1"})")),
            "node execution failed: invalid base64 audio data: " +
                std::string(core::to_string(core::Base64Error::InvalidLength)));
  // In JSON the \n stands for a real line break, which the decoder refuses even though the data
  // around it is valid.
  EXPECT_TRUE(failure(run(*node, R"({"audio":"aG\nk=","model":"whisper-1"})")).starts_with("node execution failed: invalid base64"));
  {
    // The variable is removed for this block only. The audio is not valid base64 either, so the
    // message shows that the key is looked up before the data is decoded.
    ScopedEnv no_key("OPENAI_API_KEY", std::nullopt);
    EXPECT_EQ(failure(run(*node, R"({"audio":"!!","model":"whisper-1"})")),
              "node execution failed: API key not found for provider OpenAI: set OPENAI_API_KEY in .env");
  }
  EXPECT_EQ(provider.count(), before);
  provider.answer({json_reply(R"({"error":{"message":"no"}})", 401)});
  EXPECT_EQ(failure(run(*node, R"({"audio":"aGk=","model":"whisper-1"})")),
            R"(node execution failed: Whisper API returned 401 Unauthorized: {"error":{"message":"no"}})");
}

TEST_F(AiNodes, SpeechAndImageGeneration) {
  auto speech = make<TextToSpeechNode>();
  // Seven bytes, including one that is not valid UTF-8 text, which is why the node returns the
  // sound as base64.
  const std::string audio("\x01\x02\xff mp3", 7);
  struct SpeedCase {
    std::string_view speed;
    std::string_view sent;
  };
  // The speed is limited to the range 0.25 to 4.0, so 10.0 becomes 4.0 and 0.1 becomes 0.25. An
  // Integer is not taken as a speed: 2 is within the range, but the default 1.0 is sent.
  const SpeedCase speeds[] = {{"10.0", "4.0"}, {"0.1", "0.25"}, {"2", "1.0"}};
  for (const SpeedCase& s : speeds) {
    provider.answer({ServerReply{200, {{"Content-Type", "audio/mpeg"}}, audio}});
    auto out = run(*speech, fmt::format(R"({{"text":"hi","model":"tts-1","voice":"robot","speed":{}}})", s.speed));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(provider.last().target, "/v1/audio/speech");
    // The voice is passed on unchecked; refusing an unknown one is left to the provider, as in the
    // 400 case below.
    EXPECT_EQ(provider.last().body,
              fmt::format(R"({{"input":"hi","model":"tts-1","speed":{},"voice":"robot"}})", s.sent));
    EXPECT_EQ(*out->get("audio"), Value(core::base64_encode(audio)));
    EXPECT_EQ(*out->get("voice"), Value("robot"));
  }
  provider.answer({ServerReply{400, {}, "voice not supported"}});
  EXPECT_EQ(failure(run(*speech, R"({"text":"hi","model":"tts-1"})")),
            "node execution failed: TTS API returned 400 Bad Request: voice not supported");
  {
    // With no model input the node turns to TTS_MODEL, so that has to be unset to reach this
    // error.
    ScopedEnv no_model("TTS_MODEL", std::nullopt);
    EXPECT_EQ(failure(run(*speech, R"({"text":"hi"})")),
              "node execution failed: no model specified: provide 'model' input or set TTS_MODEL in .env");
  }

  auto images = make<ImageGenerationNode>();
  provider.answer({json_reply(
      R"({"data":[{"url":"https://img/1","revised_prompt":"a red cat","size":1024},{"url":"https://img/2","revised_prompt":"other"}]})")});
  // A negative n is sent as it is, whereas a size that is not a string is replaced by 1024x1024.
  auto out = run(*images, R"({"prompt":"cat","model":"dall-e-3","n":-1,"quality":"hd","size":7})");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(provider.last().target, "/v1/images/generations");
  EXPECT_EQ(provider.last().body, R"({"model":"dall-e-3","n":-1,"prompt":"cat","quality":"hd","size":"1024x1024"})");
  EXPECT_EQ(out->get("images")->array_unchecked().size(), 2u);
  // Each image may carry its own revised prompt; this output takes the one of the first.
  EXPECT_EQ(*out->get("revised_prompt"), Value("a red cat"));
  // A reply without data counts as a success with no images, so callers have to check that the
  // list is not empty.
  provider.answer({json_reply("{}")});
  auto none = run(*images, R"({"prompt":"cat","model":""})");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none->get("images"), json("[]"));
  EXPECT_EQ(*none->get("revised_prompt"), Value(""));
  // As with the vision node, a body that cannot be parsed hides the status: the message does not
  // mention the 500.
  provider.answer({ServerReply{500, {}, "<html>oops</html>"}});
  EXPECT_EQ(failure(run(*images, R"({"prompt":"cat","model":"dall-e-3"})")),
            "node execution failed: Failed to parse image generation response: expected value at line 1 column 1");
}

}  // namespace
}  // namespace rudivir::nodes::ai
