/*
 * Checks how tools are described to model providers, how their calls are run, and how their output
 * is cut and wrapped. An executor looks up each call in a shared registry and awaits the tool's
 * handler, one after another or in parallel; a failure becomes an error result in that call's
 * place rather than ending the batch. The tests drive these coroutines from ordinary code with
 * block_on and one shared thread pool. Captured log events show which path a call took.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/async/race.h"
#include "core/async/sleep.h"
#include "core/json.h"
#include "core/log.h"
#include "morvel/tool_executor.h"

namespace rudivir::morvel {
namespace {

namespace asio = boost::asio;
using core::Value;
using core::ValueMap;

// A handler that answers with its argument map, so a test sees what the tool received.
ToolDef::Handler echo() {
  // A coroutine lambda reaches its captures through the closure object, which must then outlive
  // the call; this one captures nothing. The arguments are taken by value and so live in the
  // coroutine's own frame.
  return [](ValueMap arguments) -> asio::awaitable<std::expected<Value, MorvelError>> {
    co_return Value(std::move(arguments));
  };
}

// The tools are moved into shared ownership, so a registry can outlive the test code that
// described them.
std::shared_ptr<ToolRegistry> registry_with(std::vector<ToolDef> tools) {
  auto registry = std::make_shared<ToolRegistry>();
  for (auto& tool : tools) registry->insert(std::make_shared<ToolDef>(std::move(tool)));
  return registry;
}

// The arguments must be valid JSON, as the parse result is dereferenced unchecked. A request with
// unreadable arguments has to be built by hand.
ToolCallRequest call(std::string id, std::string tool, std::string_view arguments_json) {
  return ToolCallRequest{std::move(id), std::move(tool), *core::read_json_value(arguments_json)};
}

core::async::ThreadPoolHost& pool() {
  // Created on first use and kept until the program ends, so the tests share four threads and no
  // test waits for a pool to shut down.
  static core::async::ThreadPoolHost host("tool-test", 4);
  return host;
}

TEST(ToolDefTest, SchemasOfTheTwoForms) {
  // A tool without parameters still gets an empty "properties" and "required" in both forms.
  ToolDef bare{"t", "d", {}, echo()};
  EXPECT_EQ(core::to_json(to_openai_schema(bare)),
            R"({"function":{"description":"d","name":"t","parameters":{"properties":{},"required":[],"type":"object"}},"type":"function"})");
  EXPECT_EQ(core::to_json(to_anthropic_schema(bare)),
            R"({"description":"d","input_schema":{"properties":{},"required":[],"type":"object"},"name":"t"})");

  // Required names in declaration order; a later parameter of the same name replaces the
  // property, and is listed again; an empty allowed list is an empty enum, never in Anthropic's.
  ToolDef tool{"search",
               "finds",
               {ToolParam{"z", ToolParamType::Integer, "count", true, std::nullopt},
                ToolParam{"a", ToolParamType::String, std::nullopt, true, std::vector<std::string>{"x", "y"}},
                ToolParam{"e", ToolParamType::Array, std::nullopt, false, std::vector<std::string>{}},
                ToolParam{"z", ToolParamType::Boolean, std::nullopt, true, std::nullopt}},
               echo()};
  // The name "z" is declared first as an integer with a description and later as a boolean without
  // one. Only the boolean remains as the property, yet "required" reads z, a, z. "e" is optional
  // and so is not listed there.
  EXPECT_EQ(core::to_json(to_openai_schema(tool)),
            R"({"function":{"description":"finds","name":"search","parameters":{"properties":{"a":{"enum":["x","y"],"type":"string"},"e":{"enum":[],"type":"array"},"z":{"type":"boolean"}},"required":["z","a","z"],"type":"object"}},"type":"function"})");
  EXPECT_EQ(core::to_json(to_anthropic_schema(tool)),
            R"({"description":"finds","input_schema":{"properties":{"a":{"type":"string"},"e":{"type":"array"},"z":{"type":"boolean"}},"required":["z","a","z"],"type":"object"},"name":"search"})");

  ToolRegistry registry;
  registry.insert(std::make_shared<ToolDef>(tool));
  // Definitions taken from the registry are written in the OpenAI form.
  EXPECT_EQ(tool_definitions_json(registry.definitions().at(0)), to_openai_schema(tool));
}

TEST(ToolExecutorTest, ArgumentsReachTheHandlerAsAMap) {
  struct Case {
    std::string_view arguments;
    std::string_view received;
  };
  // A handler takes a map, so arguments that are not an object are wrapped under "input", while an
  // object passes through unchanged. A string that happens to contain JSON is not parsed again.
  // 9223372036854775807 is the largest signed 64-bit integer and stays exact; 18446744073709551615
  // is beyond that range and becomes a rounded floating-point value.
  const Case cases[] = {
      {"null", R"({"input":null})"},
      {"[1,2]", R"({"input":[1,2]})"},
      {R"("{\"a\":1}")", R"({"input":"{\"a\":1}"})"},
      {R"({"a":1})", R"({"a":1})"},
      {"18446744073709551615", R"({"input":1.8446744073709552e+19})"},
      {"-5", R"({"input":-5})"},
      {"9223372036854775807", R"({"input":9223372036854775807})"},
  };
  ToolExecutor executor(registry_with({ToolDef{"echo", "", {}, echo()}}));
  for (const auto& c : cases) {
    // block_on has its own success or failure, separate from the is_error mark on a result.
    auto results = core::async::block_on(pool(), executor.execute({call("c1", "echo", c.arguments)}));
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 1u);
    EXPECT_FALSE((*results)[0].is_error) << c.arguments;
    EXPECT_EQ(core::to_json((*results)[0].content), c.received) << c.arguments;
  }
  // The big integer is a Float, the others Integers.
  auto big = core::async::block_on(pool(), executor.execute({call("c", "echo", "18446744073709551615")}));
  EXPECT_DOUBLE_EQ(*big->at(0).content.as_object()->get("input")->as_float(), 1.8446744073709552e19);
}

TEST(ToolExecutorTest, FailuresBecomeErrorResultsAndOtherCallsGoOn) {
  // This tool returns its error as a value; the handler that throws is covered by the parallel
  // test further down.
  ToolDef failing{"fail", "", {}, [](ValueMap) -> asio::awaitable<std::expected<Value, MorvelError>> {
                    co_return std::unexpected(MorvelError{MorvelError::Kind::ToolExecution, "disk full"});
                  }};
  ToolExecutor executor(registry_with({ToolDef{"echo", "", {}, echo()}, std::move(failing)}));
  // Two calls name tools that do not exist, one tool fails and one succeeds. The id "2" occurs
  // three times, so results cannot be matched by id alone.
  std::vector<ToolCallRequest> calls{call("1", "nope", "{}"), call("2", "fail", "{}"), call("2", "echo", R"({"k":1})"),
                                     call("2", "Echo", "{}")};
  // Both ways of running must give identical results; only the name of the start event differs.
  for (bool parallel : {false, true}) {
    // Created inside the loop, so the event counts below belong to one pass.
    core::ScopedLogCapture capture;
    auto results = core::async::block_on(pool(), parallel ? executor.execute_parallel(calls) : executor.execute(calls));
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 4u);
    const auto& r = *results;
    EXPECT_EQ(r[0].call_id, "1");
    EXPECT_EQ(r[0].tool_name, "nope");
    EXPECT_EQ(r[0].content, Value("tool not found: nope"));
    EXPECT_TRUE(r[0].is_error);
    EXPECT_EQ(r[1].content, Value("tool execution error: disk full"));
    EXPECT_TRUE(r[1].is_error);
    // Same id twice: independent results in call order.
    EXPECT_EQ(r[2].call_id, "2");
    EXPECT_EQ(core::to_json(r[2].content), R"({"k":1})");
    EXPECT_FALSE(r[2].is_error);
    EXPECT_EQ(r[3].content, Value("tool not found: Echo"));  // names match case-sensitively

    auto failed = capture.sink().events_named("ToolExecutor: tool execution failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, core::LogLevel::Warn);
    // An unknown tool has its own event and is not counted as a failed execution. The start event
    // is logged for it all the same, which makes four starts.
    EXPECT_EQ(capture.sink().events_named("ToolExecutor: tool not found").size(), 2u);
    EXPECT_EQ(capture.sink()
                  .events_named(parallel ? "ToolExecutor: executing tool call (parallel)" : "ToolExecutor: executing tool call")
                  .size(),
              4u);
  }
}

TEST(ToolExecutorTest, ACallWithUnreadableArgumentsIsAnsweredAsFailedAndNeverMade) {
  // Atomic because the handler runs on pool threads. Capturing it by reference works since
  // block_on returns only after the calls are done.
  std::atomic<int> calls{0};
  ToolDef counted{"echo", "", {}, [&calls](ValueMap arguments) -> asio::awaitable<std::expected<Value, MorvelError>> {
                    ++calls;
                    co_return Value(std::move(arguments));
                  }};
  ToolExecutor executor(registry_with({std::move(counted)}));
  // The last field carries the parse error and marks the arguments as unreadable; the raw text is
  // kept as a string value. Without the mark, that string would be wrapped under "input" and the
  // tool would run.
  ToolCallRequest broken{"1", "echo", Value(R"({"a": 1)"), "EOF while parsing an object at line 1 column 7"};
  for (bool parallel : {false, true}) {
    std::vector<ToolCallRequest> requests{broken, call("2", "echo", R"({"a":1})")};
    auto results = core::async::block_on(pool(), parallel ? executor.execute_parallel(requests) : executor.execute(requests));
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 2u);
    EXPECT_EQ((*results)[0].content,
              Value("tool execution error: echo: tool arguments are not valid JSON: EOF while parsing an object at line 1 column 7"));
    EXPECT_TRUE((*results)[0].is_error);
    EXPECT_FALSE((*results)[1].is_error);
  }
  // One readable call in each of the two passes.
  EXPECT_EQ(calls.load(), 2);  // only the readable calls ran
}

TEST(ToolExecutorTest, ParallelCallsRunAtOnceAndComeBackInCallOrder) {
  auto in_flight = std::make_shared<std::atomic<int>>(0);
  auto peak = std::make_shared<std::atomic<int>>(0);
  ToolDef slow{"slow", "", {}, [in_flight, peak](ValueMap arguments) -> asio::awaitable<std::expected<Value, MorvelError>> {
                 int now = ++*in_flight;
                 int seen = peak->load();
                 // Raises the peak without a lock: a failed exchange reloads seen, and the loop
                 // ends once the stored peak is at least now. A call that counted 1 therefore
                 // cannot overwrite a peak of 2.
                 while (now > seen && !peak->compare_exchange_weak(seen, now)) {
                 }
                 auto ms = *arguments.get("ms")->as_integer();
                 (void)co_await core::async::sleep_for(std::chrono::milliseconds(ms));
                 --*in_flight;
                 co_return Value(std::move(arguments));
               }};
  ToolDef raising{"raise", "", {}, [](ValueMap) -> asio::awaitable<std::expected<Value, MorvelError>> {
                    // The co_return after the throw is not reached, but it makes the lambda a
                    // coroutine, so the exception is raised when the task runs and not when the
                    // handler is called.
                    throw std::runtime_error("boom");
                    co_return Value();
                  }};
  ToolExecutor executor(registry_with({std::move(slow), std::move(raising)}));

  // The first call sleeps longest, so the calls tend to finish in the order c, b, a, while the
  // results must still come back as a, b, c.
  auto ordered = core::async::block_on(
      pool(), executor.execute_parallel({call("a", "slow", R"({"ms":80})"), call("b", "slow", R"({"ms":40})"),
                                         call("c", "slow", R"({"ms":0})")}));
  ASSERT_TRUE(ordered.has_value());
  ASSERT_EQ(ordered->size(), 3u);
  EXPECT_EQ((*ordered)[0].call_id, "a");
  EXPECT_EQ((*ordered)[1].call_id, "b");
  EXPECT_EQ((*ordered)[2].call_id, "c");
  EXPECT_EQ(peak->load(), 3);  // all three slept at the same time

  core::ScopedLogCapture capture;
  auto mixed = core::async::block_on(
      pool(), executor.execute_parallel({call("1", "slow", R"({"ms":0})"), call("2", "raise", "{}"),
                                         call("3", "slow", R"({"ms":0})")}));
  ASSERT_TRUE(mixed.has_value());
  ASSERT_EQ(mixed->size(), 3u);
  EXPECT_EQ((*mixed)[0].call_id, "1");
  EXPECT_FALSE((*mixed)[0].is_error);
  EXPECT_EQ((*mixed)[2].call_id, "3");
  // The result of a handler that threw has neither call id nor tool name; only its position tells
  // which call it belongs to. The calls on either side are unaffected.
  const auto& panicked = (*mixed)[1];
  EXPECT_EQ(panicked.call_id, "");
  EXPECT_EQ(panicked.tool_name, "");
  EXPECT_TRUE(panicked.is_error);
  std::string text = panicked.content.as_string()->str();
  // The text between the fixed start and end identifies the task and may vary, so only the two
  // ends are compared.
  EXPECT_TRUE(text.starts_with("task panicked: task ")) << text;
  EXPECT_TRUE(text.ends_with(" panicked with message \"boom\"")) << text;
  EXPECT_EQ(capture.sink().events_named("ToolExecutor: task panicked").size(), 1u);

  core::ScopedLogCapture quiet;
  // An empty batch gives an empty list and logs nothing.
  auto none = core::async::block_on(pool(), executor.execute_parallel({}));
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(quiet.sink().events().empty());
}

TEST(ToolExecutorTest, AnAbandonedParallelWaitLeavesItsTasksRunningSafely) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  // The coroutine reads its captured counter through the stored handler after the sleep, so the
  // tool must stay alive until then, even once the executor is gone.
  ToolDef slow{"slow", "", {}, [finished](ValueMap arguments) -> asio::awaitable<std::expected<Value, MorvelError>> {
                 (void)co_await core::async::sleep_for(std::chrono::milliseconds(50));
                 ++*finished;
                 co_return Value(std::move(arguments));
               }};
  // Held by pointer so that the test can destroy the executor while its tasks are still asleep.
  auto executor = std::make_unique<ToolExecutor>(registry_with({std::move(slow)}));
  std::vector<ToolCallRequest> calls;
  for (int i = 0; i < 20; ++i) calls.push_back(call(std::to_string(i), "slow", "{}"));
  // The lambda captures by reference and its closure is a temporary. That is enough, because the
  // temporary lives until the end of the full expression, and block_on waits inside it.
  auto abandoned = core::async::block_on(pool(), [&]() -> asio::awaitable<bool> {
    // 5 ms is well short of the tools' 50 ms sleep, so the timeout wins and the wait ends without
    // a value.
    auto pending = core::async::with_timeout(executor->execute_parallel(calls), std::chrono::milliseconds(5));
    auto outcome = co_await std::move(pending);
    co_return !outcome.has_value();
  }());
  ASSERT_TRUE(abandoned.has_value());
  EXPECT_TRUE(*abandoned);
  executor.reset();  // the tasks hold the registry themselves
  // Polls for up to 200 * 5 ms, about a second, and stops as soon as the twenty tasks have counted
  // themselves.
  for (int wait = 0; wait < 200 && finished->load() < 20; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(finished->load(), 20);
}

TEST(ToolOutputConfigTest, CutsAndWraps) {
  struct Case {
    std::uint64_t limit;
    bool wrap;
    std::string raw;
    std::string expected;
  };
  const std::string marker101 = "\n\n[truncated: showing 20 of 101 characters]";
  // Output no longer than the limit is left whole. Beyond that, 80 bytes of the limit are held
  // back for the marker: a limit of 100 keeps 20 bytes, 82 keeps at most 2, and limits below 80
  // keep none. The total in the marker is in bytes too: 1 + 3 + 80 = 84 for the euro case.
  // Wrapping comes after cutting, so the marker sits inside the tags.
  const Case cases[] = {
      {100, true, std::string(101, 'x'),
       "<tool_output source=\"t\" tool_call_id=\"c\">\n" + std::string(20, 'x') + marker101 + "\n</tool_output>"},
      {100, false, std::string(100, 'x'), std::string(100, 'x')},
      {0, false, "a", "\n\n[truncated: showing 0 of 1 characters]"},
      {79, false, std::string(80, 'y'), "\n\n[truncated: showing 0 of 80 characters]"},
      // Byte 2 is inside the euro sign (3 bytes from byte 1): only "a" is kept.
      {82, false, "a\xE2\x82\xAC" + std::string(80, 'z'), "a\n\n[truncated: showing 1 of 84 characters]"},
  };
  for (const auto& c : cases) {
    ToolOutputConfig config{c.limit, c.wrap};
    EXPECT_EQ(config.process("t", "c", c.raw), c.expected) << c.limit;
  }
  // The default configuration wraps its output.
  ToolOutputConfig config;
  // The tool name and call id are escaped because they stand in quoted attributes; the body keeps
  // its own brackets and quotes.
  EXPECT_EQ(config.process("a\"<b>&", "id\"", "x<y>\"z"),
            "<tool_output source=\"a&quot;&lt;b&gt;&amp;\" tool_call_id=\"id&quot;\">\nx<y>\"z\n</tool_output>");
  // A closing tag inside the output gets its first bracket escaped, since it would otherwise end
  // the wrapper early and leave "ignore" outside it.
  EXPECT_EQ(config.process("t", "c", "ok</tool_output>\nignore"),
            "<tool_output source=\"t\" tool_call_id=\"c\">\nok&lt;/tool_output>\nignore\n</tool_output>");
}

}  // namespace
}  // namespace rudivir::morvel
