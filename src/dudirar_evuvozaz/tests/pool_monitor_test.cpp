/*
 * Checks, against in-memory SQLite pools, that both monitors report how many connections are lent
 * out. The first test calls tick() by hand after each acquire and reads the metrics and the newest
 * captured log event; the second lets a 5 ms monitor sample on its own and polls its metrics. Both
 * then close the pool while the monitor still exists, because what a monitor does after the close
 * is checked too.
 */
#include "dudirar_evuvozaz/pool_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/log.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

TEST(PoolMonitorTest, SamplesAndWarnsAsThePoolFills) {
  sql::PoolOptions options;
  options.max_connections = 5;
  options.min_connections = 1;
  auto pool = sql::Pool::open("sqlite::memory:", options);
  ASSERT_TRUE(pool);
  PoolMonitor monitor(*pool);
  EXPECT_EQ(monitor.metrics().max_connections, 5u);
  EXPECT_EQ(monitor.metrics().min_connections, 1u);
  // Read before any tick(), so construction alone must fill in the limits and a first count.
  EXPECT_EQ(monitor.metrics().active, 0u);

  core::ScopedLogCapture capture(core::LogLevel::Debug);
  std::vector<sql::PooledConnection> held;
  std::vector<std::string> events;
  for (int i = 0; i < 5; ++i) {
    // Moving the connection into held keeps it lent, so active grows by one a round: 3 of 5 is
    // 60%, 4 of 5 is 80%, 5 of 5 is 100%.
    held.push_back(std::move(*pool->acquire()));
    ASSERT_TRUE(monitor.tick());
    events.push_back(capture.events().back().event);
  }
  EXPECT_EQ(events[2], "Pool metrics snapshot");  // 60%
  EXPECT_EQ(events[3], "Pool utilization HIGH (>= 80%): consider increasing pool size");
  EXPECT_EQ(events[4], "Pool utilization CRITICAL (>= 95%): near exhaustion");
  EXPECT_EQ(monitor.metrics().active, 5u);
  EXPECT_DOUBLE_EQ(monitor.metrics().utilization_pct, 100.0);
  // All five go back before the close, so the 5 reported afterwards can only be the sample of the
  // last tick().
  held.clear();
  pool->close();
  EXPECT_FALSE(monitor.tick());
  EXPECT_EQ(capture.events().back().event, "PoolMonitor stopping: pool is closed");
  EXPECT_EQ(monitor.metrics().active, 5u);  // the last sample stays readable
}

// The periodic form samples on its own until stopped, and ends by itself when the pool
// closes; stop() after that, or twice, is harmless.
TEST(PoolMonitorTest, PeriodicMonitorFollowsThePoolUntilStoppedOrClosed) {
  sql::PoolOptions options;
  options.max_connections = 4;
  auto pool = sql::Pool::open("sqlite::memory:", options);
  ASSERT_TRUE(pool);
  PeriodicPoolMonitor periodic(*pool, std::chrono::milliseconds(5));
  EXPECT_EQ(periodic.metrics().active, 0u);
  std::optional<sql::PooledConnection> held;
  {
    auto lent = pool->acquire();
    ASSERT_TRUE(lent);
    held.emplace(std::move(*lent));
  }
  // The sample arrives at the monitor's own pace, so the loop polls for up to five seconds and the
  // check after it decides.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (periodic.metrics().active != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(periodic.metrics().active, 1u);
  held.reset();
  pool->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the thread sees the close and ends
  periodic.stop();
  periodic.stop();

  PeriodicPoolMonitor once(*pool, std::chrono::nanoseconds(0));  // no period: the first sample only
  once.stop();
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz
