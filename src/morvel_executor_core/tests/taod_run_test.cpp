#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <regex>

#include "core/log.h"
#include "http/tests/queued_server.h"
#include "morvel_executor_core/caller_event.h"
#include "morvel_executor_core/taod.h"
#include "morvel_executor_core/tests/loop_fixtures.h"
#include "test_support/run.h"

namespace rudivir::morvel_executor_core {
namespace {

using namespace testing;  // NOLINT
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_support::run;
using morvel::MorvelError;
using morvel::OutboundEffectKind;

TEST(TaodConfigTest, ChecksInOrderAndStopsAtTheFirst) {
  struct Case {
    std::uint32_t max_iterations;
    std::string model;
    std::chrono::nanoseconds timeout;
    std::string expected;  // empty: valid
  };
  const std::vector<Case> cases = {
      {0, "", std::chrono::seconds(0), "configuration error: max_iterations must be at least 1"},
      {1, "", std::chrono::seconds(1), "configuration error: model must not be empty; read from .env"},
      {1, "m", std::chrono::seconds(0), "configuration error: timeout must be greater than zero"},
      {1, " ", std::chrono::nanoseconds(1), ""},
  };
  for (const auto& c : cases) {
    TaodConfig config;
    config.max_iterations = c.max_iterations;
    config.model = c.model;
    config.timeout = c.timeout;
    auto valid = validate_taod_config(config);
    if (c.expected.empty()) {
      EXPECT_TRUE(valid) << c.model;
    } else {
      ASSERT_FALSE(valid) << c.expected;
      EXPECT_EQ(valid.error().kind, MorvelError::Kind::Configuration);
      EXPECT_EQ(valid.error().message(), c.expected);
    }
  }
}

TEST(TaodResultWireTest, ConversionAndJsonForms) {
  TaodResult result;
  result.final_response = "x";
  result.tool_calls = {"a"};
  result.elapsed = std::chrono::microseconds(1999) + std::chrono::nanoseconds(900);
  result.prompt_tokens = 3;
  result.completion_tokens = 4;
  result.iterations = 2;
  const TaodResultWire wire = to_wire(result);
  EXPECT_EQ(wire, (TaodResultWire{"x", 2, {"a"}, 1, 3, 4}));
  EXPECT_EQ(to_json(wire),
            R"({"final_response":"x","iterations":2,"tool_calls":["a"],"elapsed_ms":1,"prompt_tokens":3,"completion_tokens":4})");
  EXPECT_EQ(*taod_result_wire_from_json(to_json(wire)), wire);

  auto defaults = taod_result_wire_from_json(R"({"tool_calls":[],"final_response":"x","iterations":1,"elapsed_ms":5,"extra":0})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, (TaodResultWire{"x", 1, {}, 5, 0, 0}));
  EXPECT_EQ(*taod_result_wire_from_json(R"(["x",2,["a"],1,3,4])"), wire);
  EXPECT_EQ(*taod_result_wire_from_json(R"(["x",1,[],5])"), (TaodResultWire{"x", 1, {}, 5, 0, 0}));

  struct Bad {
    std::string_view text;
    std::string_view message;
  };
  for (const Bad& bad : std::vector<Bad>{
           {R"({"final_response":"x","iterations":1,"tool_calls":[]})", "missing field `elapsed_ms`"},
           {R"({"final_response":"x","final_response":"y","iterations":1,"tool_calls":[],"elapsed_ms":1})",
            "duplicate field `final_response`"},
           {R"(["x",1,[]])", "invalid length 3, expected struct TaodResultWire with 6 elements"},
           // More than six values: refused by the shared reader as trailing characters.
           {R"(["x",1,[],1,2,3,4])", "trailing characters"},
           {R"("x")", "expected struct TaodResultWire"},
       }) {
    auto read = taod_result_wire_from_json(bad.text);
    ASSERT_FALSE(read) << bad.text;
    EXPECT_THAT(read.error().message, HasSubstr(std::string(bad.message))) << bad.text;
  }
}

TEST(TaodRunTest, JoinPromptSections) {
  EXPECT_EQ(join_prompt_sections("base", "extra"), "extra\n\nbase");
  EXPECT_EQ(join_prompt_sections("base", std::nullopt), "base");
  EXPECT_EQ(join_prompt_sections(std::nullopt, "extra"), "extra");
  EXPECT_EQ(join_prompt_sections(std::nullopt, std::nullopt), std::nullopt);
}

TEST(TaodRunTest, AnImmediateAnswerEndsTheRunAndIsRemembered) {
  auto mock = std::make_shared<MockLlmProvider>(std::vector<MockScriptItem>{text_turn("Hello")});
  TaodRunner runner = mock_runner(mock);
  runner.pending_system_section = "section";
  auto lifecycle = std::make_shared<RecordingLifecycle>();
  runner.lifecycle = lifecycle;

  auto result = run(taod_run(runner, "say hi"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->final_response, "Hello");
  EXPECT_EQ(result->iterations, 1u);
  EXPECT_TRUE(result->tool_calls.empty());
  EXPECT_EQ(mock->call_count(), 1u);
  EXPECT_FALSE(runner.pending_system_section.has_value());
  auto goal = run(runner.memory->retrieve("goal"));
  auto last = run(runner.memory->retrieve("last_response"));
  ASSERT_TRUE(goal && *goal && last && *last);
  EXPECT_EQ(**goal, Value("say hi"));
  EXPECT_EQ(**last, Value("Hello"));
  ASSERT_EQ(lifecycle->ends().size(), 1u);
  EXPECT_EQ(std::get<outcome::Completed>(lifecycle->ends()[0]).response, sha256_digest("Hello"));

  // An empty answer is a final answer too.
  mock->add_response("");
  auto empty = run(taod_run(runner, "again"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->final_response, "");
}

TEST(TaodRunTest, AThrowingToolReachesTheCallerAfterTheLifecycleHearsPanicked) {
  auto boom = std::make_shared<ToolDef>(
      ToolDef{"boom", "throws", {}, [](ValueMap) -> asio::awaitable<std::expected<Value, MorvelError>> {
                throw std::runtime_error("boom");
                co_return Value();
              }});
  auto mock = std::make_shared<MockLlmProvider>(std::vector<MockScriptItem>{tools_turn({call("c1", "boom")})});
  TaodRunner runner = mock_runner(mock);
  runner.tools = registry({boom});
  auto lifecycle = std::make_shared<RecordingLifecycle>();
  runner.lifecycle = lifecycle;
  EXPECT_THROW(run(taod_run(runner, "goal")), std::runtime_error);
  const auto ends = lifecycle->ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(std::get<outcome::Panicked>(ends[0]).message, sha256_digest("boom"));
}

TEST(TaodRunTest, AnInvalidConfigurationTouchesNothing) {
  auto mock = std::make_shared<MockLlmProvider>();
  TaodRunner runner = mock_runner(mock);
  runner.config.max_iterations = 0;
  runner.pending_system_section = "kept";
  auto lifecycle = std::make_shared<RecordingLifecycle>();
  runner.lifecycle = lifecycle;
  auto result = run(taod_run(runner, "g"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "configuration error: max_iterations must be at least 1");
  EXPECT_EQ(mock->call_count(), 0u);
  EXPECT_EQ(runner.pending_system_section, "kept");
  EXPECT_TRUE(lifecycle->ends().empty());
  EXPECT_FALSE(*run(runner.memory->retrieve("goal")));
}

TEST(TaodRunTest, ToolCallsRunInOrderAndTheirFailuresGoBackToTheModel) {
  auto mock = std::make_shared<MockLlmProvider>(std::vector<MockScriptItem>{
      tools_turn({call("c1", "missing"), call("c2", "echo", R"("hi")"), call("c3", "echo", "7")}), text_turn("done")});
  TaodRunner runner = mock_runner(mock);
  runner.tools = registry({echo_tool()});
  auto lifecycle = std::make_shared<RecordingLifecycle>();
  runner.lifecycle = lifecycle;

  auto result = run(taod_run(runner, "g"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->final_response, "done");
  EXPECT_EQ(result->iterations, 2u);
  EXPECT_EQ(result->tool_calls, (std::vector<std::string>{"missing", "echo", "echo"}));
  ASSERT_EQ(result->tool_call_records.size(), 3u);
  const auto& missing = *result->tool_call_records[0].result;
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.content, Value("tool not found: missing"));
  EXPECT_EQ(missing.call_id, "c1");
  // Arguments that are not an object reach the tool under "input".
  EXPECT_EQ(core::to_json(result->tool_call_records[1].result->content), R"({"input":"hi"})");
  EXPECT_EQ(core::to_json(result->tool_call_records[2].result->content), R"({"input":7})");

  auto tools = lifecycle->tools();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].status, ToolCallOutcome::Status::Failed);
  EXPECT_EQ(tools[0].reason, ToolCallOutcome::Reason::ToolFailed);
  EXPECT_EQ(tools[0].digest, sha256_digest("tool not found: missing"));
  EXPECT_EQ(tools[1].status, ToolCallOutcome::Status::Succeeded);
  EXPECT_EQ(tools[1].digest, sha256_digest(R"({"input":"hi"})"));
}

TEST(TaodRunTest, TheIterationCapEndsARunThatAlwaysCallsTools) {
  auto mock = std::make_shared<MockLlmProvider>(std::vector<MockScriptItem>{
      tools_turn({call("c1", "echo")}), tools_turn({call("c2", "echo")}), tools_turn({call("c3", "echo")})});
  TaodRunner runner = mock_runner(mock);
  runner.config.max_iterations = 1;
  runner.tools = registry({echo_tool()});
  auto lifecycle = std::make_shared<RecordingLifecycle>();
  runner.lifecycle = lifecycle;
  auto result = run(taod_run(runner, "g"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "max iterations reached: 1");
  EXPECT_EQ(mock->call_count(), 1u);
  EXPECT_EQ(lifecycle->tools().size(), 1u);
  ASSERT_EQ(lifecycle->ends().size(), 1u);
  EXPECT_EQ(std::get<outcome::MaxIterations>(lifecycle->ends()[0]).limit, 1u);
}

TEST(TaodRunTest, ASlowToolUsesUpTheRunAndTheNextIterationTimesOut) {
  auto mock = std::make_shared<MockLlmProvider>(std::vector<MockScriptItem>{
      tools_turn({call("c1", "t"), call("c2", "t")}), text_turn("never")});
  TaodRunner runner = mock_runner(mock);
  runner.config.timeout = std::chrono::milliseconds(150);
  runner.tools = registry({slow_tool("t", std::chrono::seconds(60))});
  auto lifecycle = std::make_shared<RecordingLifecycle>();
  runner.lifecycle = lifecycle;
  const auto started = std::chrono::steady_clock::now();
  auto result = run(taod_run(runner, "g"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));  // not the tool's minute
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, MorvelError::Kind::TaodTimeout);
  EXPECT_THAT(result.error().message(), StartsWith("TAOD loop timed out after "));
  EXPECT_THAT(result.error().message(), HasSubstr("ms (limit: 150ms)"));
  EXPECT_EQ(mock->call_count(), 1u);

  auto tools = lifecycle->tools();
  ASSERT_EQ(tools.size(), 2u);
  // The second call of the same answer had no time left.
  EXPECT_EQ(tools[1].digest,
            sha256_digest("tool execution error: t: tool execution exceeded the remaining run budget of 0ms"));
  const auto ends = lifecycle->ends();
  EXPECT_EQ(std::get<outcome::TimedOut>(ends.at(0)).limit_ms, 150u);
}

TEST(TaodRunTest, TheToolBudgetTextNamesTheRemainingTime) {
  auto mock = std::make_shared<MockLlmProvider>(
      std::vector<MockScriptItem>{tools_turn({call("c1", "t")}), text_turn("fine")});
  TaodRunner runner = mock_runner(mock);
  runner.config.timeout = std::chrono::milliseconds(300);
  runner.tools = registry({slow_tool("t", std::chrono::milliseconds(250)), echo_tool()});
  auto lifecycle = std::make_shared<RecordingLifecycle>();
  runner.lifecycle = lifecycle;
  auto result = run(taod_run(runner, "g"));
  // The tool finished within its budget: its result went back and the model answered.
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->tool_call_records.at(0).result->content, Value("late"));

  // Out of time: the lifecycle hears the text the model was sent.
  auto hearing = std::make_shared<RecordingLifecycle>();
  auto slow2 = std::make_shared<MockLlmProvider>(
      std::vector<MockScriptItem>{tools_turn({call("c1", "t")}), text_turn("fine")});
  TaodRunner again = mock_runner(slow2);
  again.config.timeout = std::chrono::milliseconds(120);
  again.tools = registry({slow_tool("t", std::chrono::seconds(5))});
  again.lifecycle = hearing;
  (void)run(taod_run(again, "g"));
  const auto heard = hearing->tools();
  ASSERT_EQ(heard.size(), 1u);
  const auto& digest = heard[0].digest;
  ASSERT_TRUE(digest);
  bool matched = false;
  for (int ms = 100; ms <= 120 && !matched; ++ms) {
    matched = *digest == sha256_digest("tool execution error: t: tool execution exceeded the remaining run budget of " +
                                       std::to_string(ms) + "ms");
  }
  EXPECT_TRUE(matched);
}

TEST(TaodRunTest, ATimeLimitUsedUpBeforeTheFirstIterationCallsNoModel) {
  auto mock = std::make_shared<MockLlmProvider>();
  TaodRunner runner = mock_runner(mock);
  runner.config.timeout = std::chrono::nanoseconds(1);
  auto result = run(taod_run(runner, "g"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, MorvelError::Kind::TaodTimeout);
  EXPECT_THAT(result.error().message(), HasSubstr("(limit: 0ms)"));
  EXPECT_EQ(mock->call_count(), 0u);
}

// Takes its time over model calls, then allows everything.
class SlowModelGate final : public morvel::OutboundEffectInterceptor {
 public:
  std::expected<morvel::OutboundVerdict, MorvelError> check(const morvel::OutboundEffect&) const override {
    return morvel::OutboundVerdict::allowed();
  }
  std::string_view name() const noexcept override { return "slow"; }
  asio::awaitable<std::expected<morvel::OutboundVerdict, MorvelError>> check_async(
      const morvel::OutboundEffect& effect) const override {
    if (effect.kind == OutboundEffectKind::LlmCall) {
      auto sleeping = core::async::sleep_for(std::chrono::milliseconds(60));
      co_await std::move(sleeping);
    }
    co_return morvel::OutboundVerdict::allowed();
  }
};

TEST(TaodRunTest, ACallThatNeedsNoWaitingSucceedsWithNoTimeLeft) {
  // The gate uses up the run's time after the iteration check; the mock answers at once.
  auto mock = std::make_shared<MockLlmProvider>(std::vector<MockScriptItem>{text_turn("in time")});
  TaodRunner runner = mock_runner(mock);
  runner.config.timeout = std::chrono::milliseconds(40);
  runner.interceptor = std::make_shared<SlowModelGate>();
  auto result = run(taod_run(runner, "g"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->final_response, "in time");
}

TEST(TaodRunTest, TheGateStopsModelCallsAndMemoryWritesAndRefusesTools) {
  struct Case {
    std::vector<std::string> deny;
    std::vector<std::string> fail;
    std::string expected;  // the run's error; empty: the run answers
    std::size_t model_calls;
    OutboundEffectKind kind;
    std::optional<std::string> target;
  };
  const std::vector<Case> cases = {
      {{"memory_write:goal"}, {}, "hook blocked execution: outbound memory_write to 'goal' blocked by governance: quota", 0,
       OutboundEffectKind::MemoryWrite, "goal"},
      {{"llm_call:mock-model"}, {}, "hook blocked execution: outbound llm_call to 'mock-model' blocked by governance: quota",
       0, OutboundEffectKind::LlmCall, std::nullopt},
      {{"memory_write:last_response"}, {},
       "hook blocked execution: outbound memory_write to 'last_response' blocked by governance: quota", 2,
       OutboundEffectKind::MemoryWrite, "last_response"},
      {{}, {"llm_call:mock-model"}, "network error: interceptor down", 0, OutboundEffectKind::LlmCall, std::nullopt},
  };
  for (const auto& c : cases) {
    auto mock = std::make_shared<MockLlmProvider>(
        std::vector<MockScriptItem>{tools_turn({call("c1", "echo")}), text_turn("answer")});
    TaodRunner runner = mock_runner(mock);
    runner.tools = registry({echo_tool()});
    auto interceptor = std::make_shared<ScriptedInterceptor>();
    interceptor->deny = c.deny;
    interceptor->fail = c.fail;
    runner.interceptor = interceptor;
    auto lifecycle = std::make_shared<RecordingLifecycle>();
    runner.lifecycle = lifecycle;
    auto result = run(taod_run(runner, "g"));
    ASSERT_FALSE(result) << c.expected;
    EXPECT_EQ(result.error().message(), c.expected);
    EXPECT_EQ(mock->call_count(), c.model_calls) << c.expected;
    const auto ends = lifecycle->ends();
    ASSERT_EQ(ends.size(), 1u);
    const auto& denied = std::get<outcome::GovernanceDenied>(ends[0]);
    EXPECT_EQ(denied.kind, c.kind);
    EXPECT_EQ(denied.target, c.target);
    EXPECT_EQ(denied.error.has_value(), !c.fail.empty());
    if (!c.fail.empty()) {
      EXPECT_EQ(*denied.error, sha256_digest("network error: interceptor down"));
    }
    EXPECT_FALSE(*run(runner.memory->retrieve("last_response"))) << "a refused answer is not stored";
  }

  // A refused tool call goes back to the model and the run goes on.
  auto mock = std::make_shared<MockLlmProvider>(
      std::vector<MockScriptItem>{tools_turn({call("c1", "echo")}), text_turn("answer")});
  TaodRunner runner = mock_runner(mock);
  runner.tools = registry({echo_tool()});
  auto interceptor = std::make_shared<ScriptedInterceptor>();
  interceptor->deny = {"tool_call:echo"};
  interceptor->reason = "no";
  runner.interceptor = interceptor;
  auto lifecycle = std::make_shared<RecordingLifecycle>();
  runner.lifecycle = lifecycle;
  auto result = run(taod_run(runner, "g"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->tool_calls, std::vector<std::string>{"echo"});
  EXPECT_EQ(result->tool_call_records[0].result->content,
            Value("hook blocked execution: outbound tool_call to 'echo' blocked by governance: no"));
  ASSERT_EQ(lifecycle->tools().size(), 1u);
  EXPECT_EQ(lifecycle->tools()[0].reason, ToolCallOutcome::Reason::Refused);
  EXPECT_FALSE(lifecycle->tools()[0].digest.has_value());
  EXPECT_EQ(interceptor->asked(),
            (std::vector<std::string>{"memory_write:goal", "llm_call:mock-model", "tool_call:echo", "llm_call:mock-model",
                                      "memory_write:last_response"}));
}

TEST(TaodRunTest, ARunnerWithoutAnInterceptorOfItsOwnUsesItsClients) {
  auto mock = std::make_shared<MockLlmProvider>();
  auto interceptor = std::make_shared<ScriptedInterceptor>();
  interceptor->deny = {"memory_write:goal"};
  auto client = morvel::LlmClient::with_mock(mock);
  client.governance = interceptor;
  TaodRunner runner;
  runner.config.model = "m";
  runner.client = std::make_shared<const morvel::LlmClient>(std::move(client));
  auto result = run(taod_run(runner, "g"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, MorvelError::Kind::HookBlocked);
  EXPECT_EQ(mock->call_count(), 0u);

  // An explicit interceptor wins over the client's.
  runner.interceptor = std::make_shared<ScriptedInterceptor>();
  auto allowed = run(taod_run(runner, "g"));
  // The client still asks its own hook before the model call, so the call itself is allowed
  // only when that hook allows the model: here it does.
  ASSERT_TRUE(allowed) << allowed.error().message();
}

TEST(TaodRunTest, MemoryFailures) {
  auto mock = std::make_shared<MockLlmProvider>();
  TaodRunner runner = mock_runner(mock);
  runner.memory = std::make_shared<FailingMemory>(std::vector<std::string>{"goal"});
  auto lifecycle = std::make_shared<RecordingLifecycle>();
  runner.lifecycle = lifecycle;
  core::ScopedLogCapture capture(core::LogLevel::Warn);
  auto result = run(taod_run(runner, "g"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "memory error: disk full");
  EXPECT_EQ(mock->call_count(), 0u);
  const auto ends = lifecycle->ends();
  const auto& failed = std::get<outcome::MemoryWriteFailed>(ends.at(0));
  EXPECT_EQ(failed.key, "goal");
  EXPECT_EQ(failed.error, sha256_digest("memory error: disk full"));
  bool warned = false;
  for (const auto& e : capture.events()) warned |= e.event == "failed to store goal in memory" && e.target == kTaodTarget;
  EXPECT_TRUE(warned);

  // A failed store of the answer only warns.
  runner.memory = std::make_shared<FailingMemory>(std::vector<std::string>{"last_response"});
  auto answered = run(taod_run(runner, "g"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->final_response, "Mock response");
}

TEST(TaodRunTest, AModelFailureEndsTheRun) {
  auto mock = std::make_shared<MockLlmProvider>();
  TaodRunner runner = mock_runner(mock);
  runner.config.temperature = std::nan("");
  auto lifecycle = std::make_shared<RecordingLifecycle>();
  runner.lifecycle = lifecycle;
  auto result = run(taod_run(runner, "g"));
  ASSERT_FALSE(result);
  EXPECT_EQ(std::get<outcome::ModelFailed>(lifecycle->ends().at(0)).error, sha256_digest(result.error().message()));
}

// ---- against an OpenAI-compatible provider on the loopback ----------------------

class Overrides {
 public:
  explicit Overrides(const std::string& value) { ::setenv(morvel::kBaseUrlOverridesEnv.data(), value.c_str(), 1); }
  ~Overrides() { ::unsetenv(morvel::kBaseUrlOverridesEnv.data()); }
};

http::testing::ServerReply reply(std::string body, std::chrono::milliseconds delay = {}) {
  http::testing::ServerReply r{200, {}, std::move(body)};
  r.delay = delay;
  return r;
}

std::string tool_call_reply(std::uint64_t prompt, std::uint64_t completion) {
  return R"({"choices":[{"finish_reason":"tool_calls","message":{"content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"echo","arguments":"{\"a\":1}"}}]}}],"usage":{"prompt_tokens":)" +
         std::to_string(prompt) + R"(,"completion_tokens":)" + std::to_string(completion) + R"(,"total_tokens":1}})";
}

struct ProviderFixture {
  explicit ProviderFixture(std::vector<http::testing::ServerReply> replies)
      : fake(std::move(replies)), env("openai=" + fake.url("") + "/v1") {
    morvel::LlmClient client;
    client.api_keys = {{morvel::LlmProvider::OpenAi, "sk-test"}};
    client.max_retries = 0;
    runner.config.model = "gpt-4o";
    runner.client = std::make_shared<const morvel::LlmClient>(std::move(client));
    runner.tools = registry({echo_tool()});
  }
  http::testing::QueuedServer fake;
  Overrides env;
  TaodRunner runner;
};

TEST(TaodRunProviderTest, SystemTurnToolTurnsAndTheLastCallsTokens) {
  ProviderFixture f({reply(tool_call_reply(10, 20)), reply(tool_call_reply(30, 40)),
                     reply(R"({"choices":[{"finish_reason":"stop","message":{"content":"final"}}],"usage":{"prompt_tokens":5,"completion_tokens":6,"total_tokens":11}})")});
  f.runner.config.system_prompt = "be brief";
  f.runner.pending_system_section = "context";
  auto result = run(taod_run(f.runner, "goal"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->final_response, "final");
  EXPECT_EQ(result->iterations, 3u);
  EXPECT_EQ(result->prompt_tokens, 5u);
  EXPECT_EQ(result->completion_tokens, 6u);
  auto requests = f.fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[0].body, HasSubstr(R"({"content":"context\n\nbe brief","role":"system"})"));
  EXPECT_THAT(requests[0].body, HasSubstr(R"("tools":[)"));
  // The second request carries the assistant's tool call and the tool's result.
  EXPECT_THAT(requests[1].body, HasSubstr(R"("tool_call_id":"c1")"));
  EXPECT_THAT(requests[1].body, HasSubstr(R"(\"a\":1)"));

  // The next run has no pending section.
  f.fake.answer({reply(R"({"choices":[{"finish_reason":"stop","message":{"content":"x"}}]})")});
  ASSERT_TRUE(run(taod_run(f.runner, "goal")));
  EXPECT_THAT(f.fake.requests().back().body, HasSubstr(R"({"content":"be brief","role":"system"})"));
}

TEST(TaodRunProviderTest, TheReportAddsUpTheUsageOfEveryCall) {
  ProviderFixture f({reply(tool_call_reply(10, 20)), reply(tool_call_reply(30, 40)),
                     reply(R"({"choices":[{"finish_reason":"stop","message":{"content":"final"}}],"usage":{"prompt_tokens":5,"completion_tokens":6,"total_tokens":11}})")});
  auto report = run(taod_run_report(f.runner, "goal"));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->run_usage, (morvel::TokenUsage{45, 66, 13}));
  // The result itself keeps the last call's.
  EXPECT_EQ(report->result.prompt_tokens, 5u);
  EXPECT_EQ(report->result.completion_tokens, 6u);
  EXPECT_EQ(report->result.iterations, 3u);

  f.fake.answer({http::testing::ServerReply{400, {}, R"({"error":{"message":"bad"}})"}});
  auto failed = run(taod_run_report(f.runner, "goal"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, MorvelError::Kind::LlmApi);
}

TEST(TaodRunProviderTest, AModelSlowerThanTheLimitTimesTheRunOut) {
  ProviderFixture f({reply(R"({"choices":[{"finish_reason":"stop","message":{"content":"late"}}]})",
                           std::chrono::milliseconds(60000))});
  f.runner.config.timeout = std::chrono::milliseconds(200);
  const auto started = std::chrono::steady_clock::now();
  auto result = run(taod_run(f.runner, "goal"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30000));  // not the model's minute
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, MorvelError::Kind::TaodTimeout);
  EXPECT_THAT(result.error().message(), HasSubstr("(limit: 200ms)"));
  EXPECT_GE(result.error().number, 200u);
}

TEST(TaodRunProviderTest, AProviderErrorIsConverted) {
  ProviderFixture f({http::testing::ServerReply{400, {}, R"({"error":{"message":"bad"}})"}});
  auto result = run(taod_run(f.runner, "goal"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, MorvelError::Kind::LlmApi);
}

TEST(TaodRunProviderTest, TheStreamingRunOverTheProvider) {
  ProviderFixture f({reply(tool_call_reply(10, 20)),
                     reply(R"({"choices":[{"finish_reason":"stop","message":{"content":"final"}}],"usage":{"prompt_tokens":5,"completion_tokens":6,"total_tokens":11}})")});
  auto events = run(drain(f.runner, "goal"));
  std::vector<std::string> tags;
  for (const auto& e : events) tags.emplace_back(core::TaggedTraits<CallerEventWire>::tags[e.index()]);
  EXPECT_EQ(tags, (std::vector<std::string>{"iteration_start", "tool_call_start", "tool_call_done", "iteration_start",
                                            "text_delta", "done"}));
  EXPECT_EQ(to_json(to_wire(events[1])), R"({"type":"tool_call_start","name":"echo","id":"c1","arguments":{"a":1}})");
  const auto& done = std::get<caller_event::Done>(events.back()).result;
  EXPECT_EQ(done.prompt_tokens, 5u);
  EXPECT_EQ(done.completion_tokens, 6u);
  // What the caller reads is the run's: both calls added up.
  const auto wire = std::get<TaodResultWire>(to_wire(events.back()));
  EXPECT_EQ(wire.prompt_tokens, 15u);
  EXPECT_EQ(wire.completion_tokens, 26u);

  // A server error ends the stream with the converted error.
  f.fake.answer({http::testing::ServerReply{503, {}, "unavailable"}});
  auto failed = run(drain(f.runner, "goal"));
  ASSERT_FALSE(failed.empty());
  ASSERT_TRUE(std::holds_alternative<caller_event::Error>(failed.back()));
  EXPECT_EQ(to_json(to_wire(failed.back())),
            R"({"type":"error","message":"network error: retries exhausted after 1 attempts: HTTP 503: unavailable","code":"network_error"})");
}

}  // namespace
}  // namespace rudivir::morvel_executor_core
