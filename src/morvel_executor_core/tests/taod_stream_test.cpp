/*
 * Drives a TaodRunner through scripted model turns and checks which events its caller sees, in
 * what order and JSON form, and which outcome the lifecycle records when the run ends. A typical
 * case sets the runner's fields, moves it into a helper that drains the whole stream, and then
 * inspects the events. The runner is gone by then, so the mock and the lifecycle are held through
 * their own shared_ptr. Cases that leave early, lag behind or tear down the executor open the
 * stream with run_stream instead.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "morvel_executor_core/taod_stream.h"
#include "morvel_executor_core/tests/loop_fixtures.h"
#include "test_support/run.h"
#include "test_support/eventually.h"

namespace rudivir::morvel_executor_core {
namespace {

using namespace testing;  // NOLINT
using morvel::MorvelError;
using test_support::run;


// Consumes the runner, so each field a case changes has to be set before this call. It returns
// only after the drained stream has ended.
std::vector<CallerEvent> collect(TaodRunner runner, std::string goal = "g") {
  return run(drain(std::move(runner), std::move(goal)));
}

// Looks the tag up by variant index, so the tag table must follow the order of the variant's
// alternatives. The views own no text and rely on that table.
std::vector<std::string_view> tags(const std::vector<CallerEvent>& events) {
  std::vector<std::string_view> out;
  for (const auto& e : events) out.push_back(core::TaggedTraits<CallerEventWire>::tags[e.index()]);
  return out;
}

// For runs that may end after the caller has stopped reading. The result of the polling is not
// checked here, so a caller has to assert the size before it indexes.
std::vector<TaodOutcome> wait_for_ends(const RecordingLifecycle& lifecycle, std::size_t count = 1) {
  test_support::eventually([&] { return lifecycle.ends().size() >= count; });
  return lifecycle.ends();
}

using Tags = std::vector<std::string_view>;

TEST(TaodStreamTest, EventOrders) {
  {
    auto mock = std::make_shared<MockLlmProvider>(std::vector<MockScriptItem>{text_turn("Hello")});
    TaodRunner runner = mock_runner(mock);
    auto lifecycle = std::make_shared<RecordingLifecycle>();
    runner.lifecycle = lifecycle;
    auto events = collect(std::move(runner));
    EXPECT_EQ(tags(events), (Tags{"iteration_start", "text_delta", "done"}));
    EXPECT_EQ(std::get<caller_event::IterationStart>(events[0]).iteration, 1u);
    EXPECT_EQ(std::get<caller_event::TextDelta>(events[1]).text, "Hello");
    const auto& done = std::get<caller_event::Done>(events[2]).result;
    EXPECT_EQ(done.iterations, 1u);
    EXPECT_TRUE(done.tool_calls.empty());
    // finalize ran before the stream ended, once.
    ASSERT_EQ(lifecycle->ends().size(), 1u);
    EXPECT_TRUE(std::holds_alternative<outcome::Completed>(lifecycle->ends()[0]));
  }
  {
    // An empty reply yields no text_delta, which puts done at index 1 right after iteration_start.
    auto mock = std::make_shared<MockLlmProvider>(std::vector<MockScriptItem>{text_turn("")});
    auto events = collect(mock_runner(mock));
    EXPECT_EQ(tags(events), (Tags{"iteration_start", "done"}));
    EXPECT_EQ(std::get<caller_event::Done>(events[1]).result.final_response, "");
  }
  {
    // No turns are scripted because the zero limit has to be rejected before the model is asked
    // for anything.
    auto mock = std::make_shared<MockLlmProvider>();
    TaodRunner runner = mock_runner(mock);
    runner.config.max_iterations = 0;
    auto lifecycle = std::make_shared<RecordingLifecycle>();
    runner.lifecycle = lifecycle;
    auto events = collect(std::move(runner));
    ASSERT_EQ(tags(events), (Tags{"error"}));
    EXPECT_EQ(to_json(to_wire(events[0])),
              R"({"type":"error","message":"configuration error: max_iterations must be at least 1","code":"config"})");
    EXPECT_EQ(mock->call_count(), 0u);
    // A rejected configuration counts as a run that never began: there is an error event for the
    // caller but no outcome for the lifecycle.
    EXPECT_TRUE(lifecycle->ends().empty());
  }
  {
    // Only echo is registered. The unknown tool must come back as an error result, not stop the
    // run, so the model still gets its second turn. The first iteration gives 1 + 2 * 2 = 5
    // events, which places the second iteration_start at index 5.
    auto mock = std::make_shared<MockLlmProvider>(std::vector<MockScriptItem>{
        tools_turn({call("c1", "echo", R"("x")"), call("c2", "missing")}), text_turn("end")});
    TaodRunner runner = mock_runner(mock);
    runner.tools = registry({echo_tool()});
    auto events = collect(std::move(runner));
    EXPECT_EQ(tags(events), (Tags{"iteration_start", "tool_call_start", "tool_call_done", "tool_call_start",
                                  "tool_call_done", "iteration_start", "text_delta", "done"}));
    EXPECT_EQ(to_json(to_wire(events[1])), R"({"type":"tool_call_start","name":"echo","id":"c1","arguments":"x"})");
    EXPECT_EQ(to_json(to_wire(events[2])),
              R"({"type":"tool_call_done","name":"echo","id":"c1","result":{"input":"x"},"is_error":false})");
    EXPECT_EQ(to_json(to_wire(events[4])),
              R"({"type":"tool_call_done","name":"missing","id":"c2","result":"tool not found: missing","is_error":true})");
    EXPECT_EQ(std::get<caller_event::IterationStart>(events[5]).iteration, 2u);
    // The failed call is listed too: tool_calls records what was requested, in call order.
    EXPECT_EQ(std::get<caller_event::Done>(events[7]).result.tool_calls, (std::vector<std::string>{"echo", "missing"}));
  }
}

TEST(TaodStreamTest, TheCapAndGovernanceEndTheStreamWithAnError) {
  {
    // Three turns are scripted for a limit of two, so a run that overshot the limit would show a
    // third iteration_start. Two iterations of three events plus the error make seven.
    auto mock = std::make_shared<MockLlmProvider>(std::vector<MockScriptItem>{
        tools_turn({call("c1", "echo")}), tools_turn({call("c2", "echo")}), tools_turn({call("c3", "echo")})});
    TaodRunner runner = mock_runner(mock);
    runner.config.max_iterations = 2;
    runner.tools = registry({echo_tool()});
    auto lifecycle = std::make_shared<RecordingLifecycle>();
    runner.lifecycle = lifecycle;
    auto events = collect(std::move(runner));
    EXPECT_EQ(tags(events), (Tags{"iteration_start", "tool_call_start", "tool_call_done", "iteration_start",
                                  "tool_call_start", "tool_call_done", "error"}));
    EXPECT_EQ(to_json(to_wire(events.back())),
              R"({"type":"error","message":"max iterations reached: 2","code":"max_iterations"})");
    EXPECT_EQ(std::get<outcome::MaxIterations>(lifecycle->ends().at(0)).limit, 2u);
  }
  {
    auto mock = std::make_shared<MockLlmProvider>();
    TaodRunner runner = mock_runner(mock);
    auto interceptor = std::make_shared<ScriptedInterceptor>();
    // The entry joins the effect kind and its target with a colon. The denial comes inside the
    // first iteration, hence the iteration_start before the error.
    interceptor->deny = {"llm_call:mock-model"};
    runner.interceptor = interceptor;
    auto lifecycle = std::make_shared<RecordingLifecycle>();
    runner.lifecycle = lifecycle;
    auto events = collect(std::move(runner));
    EXPECT_EQ(tags(events), (Tags{"iteration_start", "error"}));
    EXPECT_EQ(to_json(to_wire(events.back())),
              R"({"type":"error","message":"hook blocked execution: outbound llm_call to 'mock-model' blocked by governance: quota","code":null})");
    // Kept in a local because the reference below points into it.
    const auto ends = lifecycle->ends();
    const auto& denied = std::get<outcome::GovernanceDenied>(ends.at(0));
    EXPECT_EQ(denied.kind, morvel::OutboundEffectKind::LlmCall);
    // The error message names the model, but the recorded outcome leaves the target empty.
    EXPECT_FALSE(denied.target);
  }
  {
    auto mock = std::make_shared<MockLlmProvider>();
    TaodRunner runner = mock_runner(mock);
    // One nanosecond has passed before the first iteration can start, so the error is the only
    // event.
    runner.config.timeout = std::chrono::nanoseconds(1);
    auto events = collect(std::move(runner));
    ASSERT_EQ(tags(events), (Tags{"error"}));
    EXPECT_EQ(*error_code(std::get<caller_event::Error>(events[0]).error), "timeout");
  }
}

TEST(TaodStreamTest, AFailedGoalStoreOnlyWarns) {
  auto mock = std::make_shared<MockLlmProvider>(std::vector<MockScriptItem>{text_turn("fine")});
  TaodRunner runner = mock_runner(mock);
  // Both named writes fail, yet the run must finish with the same events as one whose memory
  // works.
  runner.memory = std::make_shared<FailingMemory>(std::vector<std::string>{"goal", "last_response"});
  // Has to exist before the run, since the warnings are logged while the events are being
  // collected.
  core::ScopedLogCapture capture(core::LogLevel::Warn);
  auto events = collect(std::move(runner));
  EXPECT_EQ(tags(events), (Tags{"iteration_start", "text_delta", "done"}));
  std::vector<std::string> warnings;
  for (const auto& e : capture.events()) {
    // Filtering by target keeps warnings from other components out of the exact comparison below.
    if (e.target == kTaodTarget) warnings.push_back(e.event);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"failed to store goal in memory (streaming)",
                                                "failed to store last_response in memory (streaming)"}));
}

TEST(TaodStreamTest, APanickingToolEndsTheStreamWithAStreamError) {
  auto boom = std::make_shared<ToolDef>(
      ToolDef{"boom", "throws", {}, [](ValueMap) -> asio::awaitable<std::expected<Value, MorvelError>> {
                throw std::runtime_error("boom");
                // Never reached, but it makes the lambda a coroutine. Without it the exception
                // would leave the call itself instead of surfacing where the awaitable is awaited.
                co_return Value();
              }});
  auto mock = std::make_shared<MockLlmProvider>(std::vector<MockScriptItem>{tools_turn({call("c1", "boom")})});
  TaodRunner runner = mock_runner(mock);
  runner.tools = registry({boom});
  auto lifecycle = std::make_shared<RecordingLifecycle>();
  runner.lifecycle = lifecycle;
  auto events = collect(std::move(runner));
  // The throwing call has a tool_call_start but no tool_call_done, unlike a missing tool, which
  // gets an error result.
  EXPECT_EQ(tags(events), (Tags{"iteration_start", "tool_call_start", "error"}));
  EXPECT_EQ(to_json(to_wire(events.back())),
            R"({"type":"error","message":"stream error: task panicked: boom","code":"stream_error"})");
  const auto ends = lifecycle->ends();
  ASSERT_EQ(ends.size(), 1u);
  // The caller's error carries the exception text, while the lifecycle's outcome holds only its
  // digest.
  EXPECT_EQ(std::get<outcome::Panicked>(ends[0]).message, sha256_digest("boom"));
}

// Reads at most count events, or fewer if the stream ends first, and abandons the run by letting
// the local stream be destroyed on return.
asio::awaitable<std::vector<CallerEvent>> read_first(TaodRunner runner, std::size_t count) {
  auto executor = co_await asio::this_coro::executor;
  auto stream = run_stream(std::move(runner), "g", executor);
  std::vector<CallerEvent> events;
  while (events.size() < count) {
    auto next = stream.next();
    auto event = co_await std::move(next);
    if (!event) break;
    events.push_back(std::move(*event));
  }
  co_return events;  // the stream goes away here
}

TEST(TaodStreamTest, ACallerGoneAfterTheFirstEventEndsTheRun) {
  auto mock = std::make_shared<MockLlmProvider>(std::vector<MockScriptItem>{text_turn("one"), text_turn("two")});
  TaodRunner runner = mock_runner(mock);
  auto lifecycle = std::make_shared<RecordingLifecycle>();
  runner.lifecycle = lifecycle;
  auto events = run(read_first(std::move(runner), 1));
  EXPECT_EQ(tags(events), (Tags{"iteration_start"}));
  // The run finds out on its own that nobody is listening, possibly after the reader has returned,
  // so the outcome is polled for.
  auto ends = wait_for_ends(*lifecycle);
  ASSERT_EQ(ends.size(), 1u);
  // The first iteration had started but not finished, so it does not count as completed.
  EXPECT_EQ(std::get<outcome::CallerGone>(ends[0]).completed_iterations, 0u);
  // The model call may or may not have begun when the stream went away; both are fine, but a
  // second call is not.
  EXPECT_LE(mock->call_count(), 1u);
}

TEST(TaodStreamTest, ASlowConsumerHoldsTheRunBack) {
  // 150 tool-using iterations make 450 events, more than the channel holds.
  std::vector<MockScriptItem> script;
  for (int i = 0; i < 150; ++i) script.push_back(tools_turn({call(fmt::format("c{}", i), "echo")}));
  script.push_back(text_turn("end"));
  auto mock = std::make_shared<MockLlmProvider>(std::move(script));
  TaodRunner runner = mock_runner(mock);
  // Above the 151 iterations the script needs, so the cap cannot end the run first.
  runner.config.max_iterations = 200;
  runner.tools = registry({echo_tool()});
  // The runner and the mock are passed as parameters, which the coroutine frame keeps for as long
  // as it is suspended.
  auto events = run([](TaodRunner r, std::shared_ptr<MockLlmProvider> m) -> asio::awaitable<std::vector<CallerEvent>> {
    auto executor = co_await asio::this_coro::executor;
    auto stream = run_stream(std::move(r), "g", executor);
    // The run waits at its next send once 256 events are queued: it stops there, which a
    // loaded machine may take longer than a moment to reach.
    auto calls = m->call_count();
    // Polls until the call count has reached 80 and then stayed the same for three polls in a row.
    // The limit of 250 polls, 20 ms apart, ends the wait after about five seconds if that never
    // happens.
    for (int stable = 0, polls = 0; (calls < 80u || stable < 3) && polls < 250; ++polls) {
      auto pausing = core::async::sleep_for(std::chrono::milliseconds(20));
      // Suspends instead of blocking, because the run being observed uses the same executor.
      co_await std::move(pausing);
      const auto now = m->call_count();
      stable = now == calls ? stable + 1 : 0;
      calls = now;
    }
    // With three events per iteration, 85 iterations queue 255 events and the 86th iteration_start
    // fills the queue at 256. The run therefore stalls after about 86 model calls, and the bounds
    // leave some slack around that.
    EXPECT_LT(calls, 90u);
    EXPECT_GE(calls, 80u);
    std::vector<CallerEvent> out;
    // Reading frees room in the queue, which lets the held-back run go on to its end.
    for (;;) {
      auto next = stream.next();
      auto event = co_await std::move(next);
      if (!event) break;
      out.push_back(std::move(*event));
    }
    co_return out;
  }(std::move(runner), mock));
  // The last turn adds iteration_start, text_delta and done to the 450 tool events: 453 in all, so
  // none was lost while the run waited.
  EXPECT_EQ(events.size(), 150u * 3 + 3);
  EXPECT_EQ(tags(events).back(), "done");
}

TEST(TaodStreamTest, ATaskDestroyedMidRunReportsDropped) {
  auto mock = std::make_shared<MockLlmProvider>(std::vector<MockScriptItem>{tools_turn({call("c1", "t")})});
  TaodRunner runner = mock_runner(mock);
  // The tool sleeps far longer than the 50 ms the context runs, so the run is sure to be suspended
  // when it is destroyed.
  runner.tools = registry({slow_tool("t", std::chrono::seconds(30))});
  auto lifecycle = std::make_shared<RecordingLifecycle>();
  runner.lifecycle = lifecycle;
  {
    // Declared before the stream, so it is destroyed after it. The context no longer runs by then,
    // so the run cannot react to the closed stream and is destroyed where it is suspended.
    asio::io_context io;
    auto stream = run_stream(std::move(runner), "g", io.get_executor());
    io.run_for(std::chrono::milliseconds(50));
    io.stop();
  }
  // Read without polling: the outcome has to be recorded by the time the context is gone.
  const auto ends = lifecycle->ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<outcome::Dropped>(ends[0]));
}

}  // namespace
}  // namespace rudivir::morvel_executor_core
