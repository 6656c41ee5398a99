/*
 * Checks the lateness judgement with hand-made time points, then the background task on real
 * thread pools. The judgement tests read the returned lateness and the captured log events, so
 * they need no sleeping. The task tests block or abort a live loop and poll until a five-second
 * deadline, so a missing event or an unfinished task becomes a failed expectation instead of an
 * endless wait.
 */
#include "runtime/watchdog.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <thread>

#include "core/async/executor_host.h"
#include "core/log.h"

namespace rudivir::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WatchdogCheckTest, JudgesLateness) {
  const WatchdogConfig defaults;
  const auto start = Clock::time_point{} + 1h;
  // One second past the default grace of 30 s, so each row below is judged.
  const auto after_grace = start + 31s;
  struct Case {
    std::chrono::milliseconds late;
    std::string_view event;  // empty: nothing logged
    std::int64_t delta_ms, actual_ms;
  };
  // The rows sit on the edges: 500 ms and 2000 ms already count, 499 ms does not.
  const Case cases[] = {
      {520ms, "fabric.watchdog.loop_slip", 520, 620},
      {500ms, "fabric.watchdog.loop_slip", 500, 600},
      {2500ms, "fabric.watchdog.loop_freeze", 2500, 2600},
      {2000ms, "fabric.watchdog.loop_freeze", 2000, 2100},
      {499ms, "", 0, 0},
      {0ms, "", 0, 0},
  };
  for (const auto& c : cases) {
    core::ScopedLogCapture capture;
    // The wake-up is the 100 ms interval plus the lateness after `last`: for the first row 620 ms
    // elapse, and 620 - 100 gives 520.
    const auto delta = watchdog_check(defaults, start, after_grace, after_grace + 100ms + c.late);
    EXPECT_EQ(delta, c.late);
    auto events = capture.events();
    if (c.event.empty()) {
      EXPECT_TRUE(events.empty()) << c.late.count();
      continue;
    }
    // Must stop the test on a mismatch, since events[0] is read next.
    ASSERT_EQ(events.size(), 1u) << c.late.count();
    EXPECT_EQ(events[0].event, c.event);
    EXPECT_EQ(events[0].target, "rudivir_core::watchdog");
    EXPECT_EQ(events[0].field("delta_ms"), std::to_string(c.delta_ms));
    EXPECT_EQ(events[0].field("expected_ms"), "100");
    EXPECT_EQ(events[0].field("actual_ms"), std::to_string(c.actual_ms));
  }
}

TEST(WatchdogCheckTest, GraceBackwardClockAndInvertedThresholds) {
  const WatchdogConfig defaults;
  const auto start = Clock::time_point{} + 1h;
  core::ScopedLogCapture capture;
  // Inside the startup grace nothing is judged, however late.
  watchdog_check(defaults, start, start + 10s, start + 29s);
  // A clock that reads earlier counts as zero.
  EXPECT_EQ(watchdog_check(defaults, start, start + 40s, start + 35s), 0ns);
  // Covers both calls above: the first is 29 s after the start and so within the grace; the second
  // is past it at 35 s, but its lateness is zero.
  EXPECT_TRUE(capture.events().empty());

  // The error threshold is tested first: a warn threshold above the error threshold turns the
  // lateness between the two into a freeze.
  const auto inverted = WatchdogConfig::from_millis(100, 1000, 300, 0);
  // 500 ms late is below the warn threshold of 1000 but above the error threshold of 300, hence a
  // freeze.
  watchdog_check(inverted, start, start, start + 100ms + 500ms);
  // 200 ms is below both thresholds and adds no event.
  watchdog_check(inverted, start, start, start + 100ms + 200ms);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "fabric.watchdog.loop_freeze");
  EXPECT_EQ(events[0].level, core::LogLevel::Error);
}

TEST(WatchdogTest, DetectsABlockedLoopAndStops) {
  core::ScopedLogCapture capture;
  core::async::ThreadPoolHost host("watchdog-test", 1);
  EventLoopWatchdog watchdog;
  // With an error threshold of 60 s the short stall below can only be a slip, and the zero grace
  // lets the first wake-up be judged.
  ASSERT_TRUE(watchdog.start(host.executor(), WatchdogConfig::from_millis(10, 100, 60000, 0)));
  EXPECT_FALSE(watchdog.start(host.executor(), {}));  // one task at a time
  EXPECT_TRUE(watchdog.is_running());

  // Gives the loop time to start sleeping; a stall before its first sleep would not be measured.
  std::this_thread::sleep_for(50ms);
  // Block the only thread of the watched runtime.
  boost::asio::post(host.executor(), [] { std::this_thread::sleep_for(250ms); });
  const auto deadline = Clock::now() + 5s;
  while (capture.sink().events_named("fabric.watchdog.loop_slip").empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto slips = capture.sink().events_named("fabric.watchdog.loop_slip");
  ASSERT_FALSE(slips.empty());
  // Only a lower bound: a 10 ms sleep held up by a 250 ms block wakes roughly 240 ms late, and
  // scheduling shifts that figure.
  EXPECT_GE(std::stoll(slips[0].field("delta_ms")), 100);
  EXPECT_EQ(slips[0].field("expected_ms"), "10");

  auto started = capture.sink().events_named("fabric.watchdog.started");
  // A single event also shows that the refused second start ran no loop.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("check_interval_ms"), "10");
  EXPECT_EQ(started[0].field("warn_threshold_ms"), "100");
  EXPECT_EQ(started[0].field("error_threshold_ms"), "60000");
  EXPECT_EQ(started[0].field("startup_grace_ms"), "0");

  watchdog.stop();
  EXPECT_FALSE(watchdog.is_running());
  watchdog.stop();  // harmless twice
}

TEST(WatchdogTest, AbortedHandleFinishesAndZeroIntervalRuns) {
  core::async::ThreadPoolHost host("watchdog-test", 2);
  auto handle = EventLoopWatchdog::spawn(host.executor(), WatchdogConfig::from_millis(0, 500, 2000, 0));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  // abort() only requests the end; the flag is set later on a pool thread, so it has to be polled.
  const auto deadline = Clock::now() + 5s;
  while (!handle.is_finished() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(handle.is_finished());

  // Dropping the handle ends the task as well.
  {
    // The handle's destructor aborts at the closing brace, normally during the first 100 ms sleep.
    auto dropped = EventLoopWatchdog::spawn(host.executor(), {});
    std::this_thread::sleep_for(5ms);
  }
  SUCCEED();
}

}  // namespace
}  // namespace rudivir::runtime
