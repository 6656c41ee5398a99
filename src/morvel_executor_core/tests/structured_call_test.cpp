#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/async/block_on.h"
#include "core/json.h"
#include "loop_fixtures.h"
#include "morvel/llm/client.h"
#include "morvel/llm/mock.h"
#include "morvel_executor_core/structured_call.h"

namespace rudivir::morvel_executor_core {
namespace {

struct Scripted {
  std::shared_ptr<morvel::MockLlmProvider> mock = std::make_shared<morvel::MockLlmProvider>();
  std::shared_ptr<morvel::LlmClient> client;
  explicit Scripted(std::vector<std::string> answers) {
    for (auto& a : answers) mock->add_response(std::move(a));
    client = std::make_shared<morvel::LlmClient>(morvel::LlmClient::with_mock(mock));
  }
  StructuredCall call(std::uint32_t retries) const {
    StructuredCall c;
    c.client = client;
    c.prompt = "Plan it";
    c.model = "mock-model";
    c.response_schema = *core::read_json_value(R"({"type":"object"})");
    c.retry_limit = retries;
    return c;
  }
};

template <class T>
T run(boost::asio::awaitable<T> work) {
  auto r = core::async::drive_here(std::move(work));
  EXPECT_TRUE(r);
  return std::move(*r);
}

const std::string kSchemaTail = "Respond with valid JSON conforming to this schema:\n{\n  \"type\": \"object\"\n}";

TEST(StructuredCall, NoRetriesMeansOneCallAndTheFirstReadingError) {
  Scripted s({"not json"});
  auto r = run(call_structured_value(s.call(0)));
  ASSERT_FALSE(r);
  EXPECT_EQ(s.mock->call_count(), 1u);
  EXPECT_EQ(r.error().kind, ExecutorError::Kind::StructuredOutput);
  EXPECT_EQ(r.error().message(),
            "structured output parsing failed after 0 retries: attempt 1: parse error: expected ident at line 1 column 2");
  EXPECT_EQ(s.mock->last_prompt(), "Plan it\n\n" + kSchemaTail);
}

TEST(StructuredCall, RetriesCarryThePreviousReadingError) {
  Scripted s({"nope", "[1,", "{} trailing"});
  auto r = run(call_structured_value(s.call(2)));
  ASSERT_FALSE(r);
  const auto prompts = s.mock->prompt_history();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[1], "Plan it\n\nYour previous response failed to parse: attempt 1: parse error: expected ident at "
                        "line 1 column 2\n\n" + kSchemaTail);
  EXPECT_TRUE(prompts[2].starts_with("Plan it\n\nYour previous response failed to parse: attempt 2: parse error: "
                                     "EOF while parsing a value at line 1 column 3"))
      << prompts[2];
  EXPECT_TRUE(r.error().message().starts_with(
      "structured output parsing failed after 2 retries: attempt 3: parse error: trailing characters"))
      << r.error().message();
}

// The answer read straight into a Value is the Value of the normalised text (an integer
// above i64 becomes a Float either way), errors and prompts included, on answers that
// stress the two readers differently.
TEST(StructuredCall, ParsedAnswerAgreesWithTheTextReading) {
  const std::vector<std::string> answers = {
      R"({"b": 1, "a": {"y": [1, 2.50], "x": null}})",
      R"({"k": 1, "k": "later"})",
      "18446744073709551615",
      "[-9223372036854775808, 9223372036854775808, 1e400]",
      "```json\n[true, false]\n```",
      R"({"a": 1,})",
      R"("\ud800")",
      std::string(200, '['),
      "{\"a\": [1, 2] x",
  };
  for (const std::string& answer : answers) {
    Scripted text({answer, answer});
    Scripted parsed({answer, answer});
    auto by_text = run(call_structured_value(text.call(1)));
    auto by_value = run(call_structured_parsed(parsed.call(1)));
    ASSERT_EQ(by_text.has_value(), by_value.has_value()) << answer;
    if (by_text) {
      EXPECT_EQ(core::to_json(*core::read_json_value(by_text->text())), core::to_json(*by_value)) << answer;
    } else {
      EXPECT_EQ(by_text.error().message(), by_value.error().message()) << answer;
      EXPECT_EQ(text.mock->prompt_history(), parsed.mock->prompt_history()) << answer;
    }
  }
}

TEST(StructuredCall, ReadsFencedAnswersAndAnyJsonValue) {
  Scripted s({"```json\n{\"a\": [1, 2]}\n```\nHope this helps.", "\"just a string\""});
  auto fenced = run(call_structured_value(s.call(0)));
  ASSERT_TRUE(fenced) << fenced.error().message();
  EXPECT_EQ(fenced->text(), R"({"a":[1,2]})");
  auto string = run(call_structured_value(s.call(0)));
  ASSERT_TRUE(string);
  EXPECT_TRUE(string->is_string());
}

TEST(StructuredCall, TypedAnswersRetryOnRecordErrors) {
  Scripted s({R"({"strategy":"retry","description":"d","actions":[]})", R"({"RETRY":null})",
              R"(["ABORT","d",[]])"});
  auto r = run(call_structured_recomposition(s.call(2)));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->strategy, RecoveryStrategy::Abort);
  const auto prompts = s.mock->prompt_history();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_NE(prompts[1].find("attempt 1: parse error: unknown variant `retry`, expected one of `RETRY`, `REPLACE`, "
                            "`SKIP`, `RESTRUCTURE`, `ABORT` at line 1 column 19"),
            std::string::npos)
      << prompts[1];
  EXPECT_NE(prompts[2].find("attempt 2: parse error: missing field `strategy`"), std::string::npos) << prompts[2];

  Scripted d({R"({"name":"n","description":"d","capabilities":[],"tool_ids":["t"]})"});
  auto design = run(call_structured_design(d.call(0)));
  ASSERT_TRUE(design) << design.error().message();
  EXPECT_EQ(design->tool_ids, std::vector<std::string>{"t"});
}

TEST(StructuredCall, RequestCarriesSeedSystemTurnAndNothingElse) {
  Scripted s({});
  StructuredCall c = s.call(1);
  c.system_prompt = "You plan.";
  c.model.reset();
  const morvel::ChatRequest first = structured_request(c, "{}", std::nullopt);
  const morvel::ChatRequest later = structured_request(c, "{}", std::string("attempt 1: parse error: x"));
  for (const auto* req : {&first, &later}) {
    EXPECT_EQ(req->seed, 42);
    EXPECT_EQ(req->model, "");
    ASSERT_EQ(req->messages.size(), 2u);
    EXPECT_EQ(req->messages[0].role, morvel::MessageRole::System);
    EXPECT_EQ(req->messages[0].content, "You plan.");
    EXPECT_EQ(req->messages[1].role, morvel::MessageRole::User);
    EXPECT_FALSE(req->response_format || req->temperature || req->max_tokens || req->tools || req->tool_choice);
  }
  EXPECT_EQ(later.messages[1].content,
            "Plan it\n\nYour previous response failed to parse: attempt 1: parse error: x\n\nRespond with valid JSON "
            "conforming to this schema:\n{}");
}

TEST(StructuredCall, GateRefusalAndModelFailureEndAtOnce) {
  Scripted s({"{}"});
  auto interceptor = std::make_shared<testing::ScriptedInterceptor>();
  interceptor->deny = {"llm_call:"};
  interceptor->reason = "no budget";
  s.client->governance = interceptor;
  StructuredCall c = s.call(2);
  c.model.reset();
  auto refused = run(call_structured_value(c));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "governance violation: hook blocked execution: outbound llm_call to '' blocked by governance: no budget");
  EXPECT_EQ(s.mock->call_count(), 0u);

  StructuredCall unknown;
  unknown.client = std::make_shared<morvel::LlmClient>();
  unknown.prompt = "p";
  unknown.model = "zzz-unknown";
  auto failed = run(call_structured_value(unknown));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ExecutorError::Kind::LlmCall);
  EXPECT_TRUE(failed.error().message().starts_with("LLM call failed: unsupported provider for model: zzz-unknown"))
      << failed.error().message();
}

TEST(StructuredCall, StripCodeFences) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  {\"a\":1}  ", "{\"a\":1}"},
      {"``", "``"},
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```json{\"a\":1}```", "{\"a\":1}"},
      {"```json\n[1]\n```\nmore text", "[1]"},
      {"```json\n[1]\n``` a ``` b", "[1]\n``` a"},
      {"```\n[2]\n```", "[2]"},
      {"```JSON\n[3]\n```", "JSON\n[3]"},
      {"```json", "```json"},
      {"```json\n[4]", "```json\n[4]"},
      {"Here it is: ```json\n[5]\n```", "Here it is: ```json\n[5]\n```"},
      {"``````", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_code_fences(in), out) << in;
}

TEST(StructuredCall, RedactedLlmErrorMasksUrlCredentials) {
  auto error = morvel::LlmClientError::api("openai", 500, "upstream https://user:secret@example.test/v1 failed");
  const std::string text = redacted_llm_error(error);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("***@example.test/v1"), std::string::npos) << text;
}

}  // namespace
}  // namespace rudivir::morvel_executor_core
