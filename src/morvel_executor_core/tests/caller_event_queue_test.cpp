#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "morvel_executor_core/caller_event_queue.h"
#include "morvel_executor_core/tests/loop_fixtures.h"
#include "test_support/run.h"

namespace rudivir::morvel_executor_core {
namespace {

using namespace testing;  // NOLINT
using Clock = std::chrono::steady_clock;
using Status = CallerEventQueue::TakeStatus;

// A run whose one model turn asks for `calls` unknown tools: two events per call.
TaodRunner many_events_runner(int calls) {
  std::vector<ToolCallRequest> requests;
  for (int i = 0; i < calls; ++i) requests.push_back(call(fmt::format("c{}", i), "nope"));
  auto mock = std::make_shared<MockLlmProvider>(std::vector<MockScriptItem>{tools_turn(requests), text_turn("end")});
  return mock_runner(mock);
}

// The run delivering straight into the queue.
std::shared_ptr<CallerEventQueue> start(TaodRunner runner, bool keeps_tool_records = true) {
  auto& host = test_support::test_host();
  auto queue = std::make_shared<CallerEventQueue>(keeps_tool_records);
  run_stream_into(std::move(runner), "g", host.make_strand(), queue);
  return queue;
}

CallerEventQueue::Take take(CallerEventQueue& queue, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  return queue.take_until(Clock::now() + wait);
}

TEST(CallerEventQueueTest, DeliversInOrderAndEndsAfterTheTerminalEvent) {
  auto queue = start(many_events_runner(2));
  std::vector<std::size_t> kinds;
  for (;;) {
    auto t = take(*queue);
    if (t.status != Status::Event) {
      EXPECT_EQ(t.status, Status::Ended);
      break;
    }
    kinds.push_back(t.event->index());
  }
  // iteration, (start, done) x 2, iteration, text, done.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{4, 1, 3, 1, 3, 4, 0, 5}));
  EXPECT_EQ(take(*queue).status, Status::Ended);
}

// A queue that drops the tool call records still reports every call by name.
TEST(CallerEventQueueTest, TheDoneEventCarriesTheRecordsOnlyWhenTheQueueKeepsThem) {
  for (bool keeps : {true, false}) {
    auto queue = start(many_events_runner(3), keeps);
    std::optional<TaodResult> result;
    for (auto t = take(*queue); t.status == Status::Event; t = take(*queue)) {
      if (auto* done = std::get_if<caller_event::Done>(&*t.event)) result = std::move(done->result);
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->tool_calls, (std::vector<std::string>{"nope", "nope", "nope"}));
    EXPECT_EQ(result->tool_call_records.size(), keeps ? 3u : 0u);
    EXPECT_EQ(result->final_response, "end");
  }
}

TEST(CallerEventQueueTest, TakesBatchesInOrderUpToTheTerminalEvent) {
  auto queue = start(many_events_runner(300));
  std::vector<CallerEvent> all;
  std::size_t largest = 0;
  for (;;) {
    std::vector<CallerEvent> batch;
    const Status status = queue->take_many(batch, 100, Clock::now() + std::chrono::seconds(10));
    if (status != Status::Event) {
      EXPECT_EQ(status, Status::Ended);
      EXPECT_TRUE(batch.empty());
      break;
    }
    ASSERT_FALSE(batch.empty());
    largest = std::max(largest, batch.size());
    for (std::size_t i = 0; i + 1 < batch.size(); ++i) EXPECT_FALSE(is_terminal(batch[i]));
    for (auto& event : batch) all.push_back(std::move(event));
  }
  EXPECT_LE(largest, 100u);
  // iteration, (start, done) x 300, iteration, text, done.
  ASSERT_EQ(all.size(), 604u);
  for (int i = 0; i < 300; ++i) {
    const auto* start = std::get_if<caller_event::ToolCallStart>(&all[1 + 2 * i]);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->id, fmt::format("c{}", i));
  }
  EXPECT_TRUE(is_terminal(all.back()));
  std::vector<CallerEvent> after;
  EXPECT_EQ(queue->take_many(after, 10), Status::Ended);
  // Without a deadline nothing is waited for.
  CallerEventQueue empty;
  EXPECT_EQ(empty.take_many(after, 10), Status::TimedOut);
  EXPECT_TRUE(after.empty());
}

TEST(CallerEventQueueTest, BoundedWhileNobodyReadsAndCloseReleasesTheSender) {
  auto queue = start(many_events_runner(1000));
  for (int i = 0; i < 100 && queue->queued() < CallerEventQueue::kCapacity; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(queue->queued(), CallerEventQueue::kCapacity);
  queue->close_receiver();
  EXPECT_EQ(queue->queued(), 0u);
  EXPECT_EQ(take(*queue).status, Status::Ended);
  // The sender was waiting on the full queue; it stops and the queue stays empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(queue->queued(), 0u);
}

// Once the run waits (here on a slow tool), everything it sent so far reaches a consumer
// that sleeps in a take, more than one batch of it included.
TEST(CallerEventQueueTest, ASleepingConsumerHearsTheEventsOnceTheRunWaits) {
  std::vector<ToolCallRequest> requests;
  for (int i = 0; i < 40; ++i) requests.push_back(call(fmt::format("c{}", i), "nope"));
  requests.push_back(call("s", "slow"));
  auto mock = std::make_shared<MockLlmProvider>(std::vector<MockScriptItem>{tools_turn(requests), text_turn("end")});
  TaodRunner runner = mock_runner(mock);
  runner.tools = registry({slow_tool("slow", std::chrono::milliseconds(20000))});
  const auto started = Clock::now();
  auto queue = start(std::move(runner));
  std::size_t events = 0;
  for (bool slow_started = false; !slow_started;) {
    auto t = take(*queue);
    ASSERT_EQ(t.status, Status::Event);
    ++events;
    const auto* start_event = std::get_if<caller_event::ToolCallStart>(&*t.event);
    slow_started = start_event != nullptr && start_event->id == "s";
  }
  // iteration, (start, done) x 40, the slow tool's start: well before the tool answers.
  EXPECT_EQ(events, 82u);
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(10000));
  queue->close_receiver();
}

TEST(CallerEventQueueTest, TimesOutWithoutTakingAnything) {
  CallerEventQueue queue;
  const auto before = Clock::now();
  EXPECT_EQ(queue.take_until(before + std::chrono::milliseconds(20)).status, Status::TimedOut);
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(20));
  queue.finish();
  EXPECT_EQ(take(queue).status, Status::Ended);
}

// Eight consumers and a close from another thread: every event goes to one consumer, and
// nothing races (run under ThreadSanitizer too).
TEST(CallerEventQueueTest, ConsumersShareTheEventsAndACloseEndsThemAll) {
  for (bool close_early : {false, true}) {
    auto queue = start(many_events_runner(400));
    std::vector<std::vector<std::string>> taken(8);
    std::atomic<int> terminals{0};
    std::vector<std::thread> consumers;
    for (std::size_t n = 0; n < taken.size(); ++n) {
      // Half the consumers take one event at a time, half in batches: of 7, or of the whole
      // queue at once.
      consumers.emplace_back([&, &bucket = taken[n], batched = n % 2 == 1,
                              batch = n % 4 == 1 ? std::size_t{7} : CallerEventQueue::kCapacity] {
        auto note = [&](const CallerEvent& event) {
          if (is_terminal(event)) ++terminals;
          if (auto* start = std::get_if<caller_event::ToolCallStart>(&event)) bucket.push_back(start->id);
        };
        for (;;) {
          if (batched) {
            std::vector<CallerEvent> events;
            const Status status = queue->take_many(events, batch, Clock::now() + std::chrono::milliseconds(100));
            if (status == Status::Ended) return;
            for (const auto& event : events) note(event);
            continue;
          }
          auto t = take(*queue, std::chrono::milliseconds(100));
          if (t.status == Status::Ended) return;
          if (t.status != Status::Event) continue;
          note(*t.event);
        }
      });
    }
    std::thread closer;
    if (close_early) {
      closer = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        queue->close_receiver();
      });
    }
    for (auto& c : consumers) c.join();
    if (closer.joinable()) closer.join();
    std::multiset<std::string> ids;
    for (const auto& bucket : taken) ids.insert(bucket.begin(), bucket.end());
    std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_EQ(ids.size(), distinct.size());
    if (!close_early) {
      EXPECT_EQ(distinct.size(), 400u);
      EXPECT_EQ(terminals.load(), 1);
    } else {
      EXPECT_LE(terminals.load(), 1);
    }
  }
}

}  // namespace
}  // namespace rudivir::morvel_executor_core
