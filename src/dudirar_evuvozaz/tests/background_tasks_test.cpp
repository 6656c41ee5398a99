/*
 * Runs an engine on in-memory SQLite with intervals of 10 ms and watches its background work from
 * outside: pool metrics, leak warnings in the captured log, and a counter bumped by the credential
 * provider. The tests check that the work repeats while the engine is open, stops once close()
 * returns, does not hold close() up while it sleeps, and is absent when switched off.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/log.h"
#include "dudirar_evuvozaz/engine.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or two seconds pass.
template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // The condition is tested before the deadline, so it is evaluated at least once.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::size_t count_events(const core::ScopedLogCapture& capture, std::string_view event) {
  std::size_t n = 0;
  for (const auto& e : capture.events()) n += e.event == event;
  return n;
}

VuzuvozuConfig sqlite_config(std::shared_ptr<std::atomic<int>> refreshes) {
  VuzuvozuConfig config;
  config.database_url = "sqlite::memory:";
  config.leak_detection_threshold_secs = 1;
  config.pool_monitor_interval = 10ms;
  config.leak_scan_interval = 10ms;
  config.credential_refresh_interval_secs = 0.01;
  // Offers nothing: the pools keep their URL, and the count shows each refresh round.
  config.credential_provider = [refreshes]() -> std::expected<std::optional<SecretText>, std::string> {
    // The counter is atomic and shared because refresh rounds run in the background while the test
    // reads it.
    ++*refreshes;
    return std::nullopt;
  };
  return config;
}

TEST(BackgroundTasksTest, RunRepeatedlyUntilTheEngineCloses) {
  core::ScopedLogCapture capture(core::LogLevel::Warn);
  auto refreshes = std::make_shared<std::atomic<int>>(0);
  auto engine = Vuzuvozu::connect(sqlite_config(refreshes));
  ASSERT_TRUE(engine) << engine.error().display();
  ASSERT_TRUE(engine->pool_metrics());
  ASSERT_TRUE(engine->leak_detector());

  // The monitor follows a checkout and its return, so it samples more than once.
  {
    // The inner scope ends the hold, which is what lets the active count fall back to 0 below.
    auto held = engine->acquire_pool_connection();
    ASSERT_TRUE(held);
    EXPECT_TRUE(eventually([&] { return engine->pool_metrics()->active == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return engine->pool_metrics()->active == 0; }));

  // Left checked in only at the end: once it is older than the 1 s threshold each scan can report
  // it, leaving about a second of the two-second poll for three reports.
  const auto id = engine->leak_detector()->checkout("held by the test");
  constexpr std::string_view kTotal = "Total potential connection leaks detected";
  EXPECT_TRUE(eventually([&] { return count_events(capture, kTotal) >= 3; }));
  EXPECT_TRUE(eventually([&] { return refreshes->load() >= 4; }));  // one at connect

  engine->close();
  // Both counts are taken after close(); 100 ms would fit about ten more 10 ms rounds, so
  // unchanged counts show the tasks have ended.
  const auto scans = count_events(capture, kTotal);
  const int rounds = refreshes->load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count_events(capture, kTotal), scans);
  EXPECT_EQ(refreshes->load(), rounds);
  engine->leak_detector()->checkin(id);
}

TEST(BackgroundTasksTest, CloseWakesSleepingTasksAtOnce) {
  auto refreshes = std::make_shared<std::atomic<int>>(0);
  auto config = sqlite_config(refreshes);
  config.pool_monitor_interval = 1h;
  config.leak_scan_interval = 1h;
  config.credential_refresh_interval_secs = 3600.0;
  auto engine = Vuzuvozu::connect(std::move(config));
  ASSERT_TRUE(engine);
  const auto start = std::chrono::steady_clock::now();
  engine->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the tasks' hour
  engine->close();  // a second close is harmless
}

TEST(BackgroundTasksTest, TestModeAndDisabledFeaturesStartNothing) {
  VuzuvozuConfig config;
  config.database_url = "sqlite::memory:";
  config.test_mode = true;
  auto engine = Vuzuvozu::connect(config);
  ASSERT_TRUE(engine);
  EXPECT_FALSE(engine->pool_metrics());
  EXPECT_FALSE(engine->leak_detector());
  engine->close();

  // The same config is reused with test mode off, so here the null results come from the disabled
  // monitor and the zero threshold.
  config.test_mode = false;
  config.enable_pool_monitor = false;
  config.leak_detection_threshold_secs = 0;
  engine = Vuzuvozu::connect(config);
  ASSERT_TRUE(engine);
  EXPECT_FALSE(engine->pool_metrics());
  EXPECT_FALSE(engine->leak_detector());
  engine->close();
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz
