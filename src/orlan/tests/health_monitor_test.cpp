/*
 * Checks how component probes are folded into one health report, how many reports are kept, and
 * how the background loop starts and stops. Scripted checks are registered with a monitor, and a
 * pass is run either directly by the test or by the monitor's own loop. The last two tests put the
 * same objects under eight threads, where the monitor's history and running state, and the probe
 * flags, are shared.
 */
#include "orlan/health_monitor.h"
#include "orlan/platform/probes.h"
#include "test_support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace rudivir::orlan {
namespace {

// Returns the same scripted outcome on each call and counts the calls. An empty status makes the
// check return an error instead of a component.
class FixedCheck final : public HealthCheck {
 public:
  FixedCheck(std::string name, std::optional<MonitorHealth> status) : name_(std::move(name)), status_(std::move(status)) {}
  std::string name() const override { return name_; }
  std::expected<ComponentHealth, OrlanError> check() override {
    ++calls;
    if (!status_) return std::unexpected(OrlanError::internal("probe failed"));
    ComponentHealth c;
    c.name = name_;
    c.status = *status_;
    return c;
  }
  // Atomic because the monitor's loop increments it while the test thread polls it.
  std::atomic<int> calls{0};

 private:
  std::string name_;
  std::optional<MonitorHealth> status_;
};

TEST(HealthMonitorTest, TheWorstStateWinsAndTheFirstOfItGivesTheReason) {
  struct Case {
    std::vector<std::optional<MonitorHealth>> components;
    std::string overall;
  };
  // Severity outranks order, so a later "down" beats an earlier "slow"; between two degraded
  // components the earlier one supplies the reason. A check that returns an error counts as
  // unhealthy, and no checks at all count as healthy.
  const Case cases[] = {
      {{}, "healthy"},
      {{MonitorHealth::degraded("slow"), MonitorHealth::unhealthy("down")}, "unhealthy: down"},
      {{MonitorHealth::degraded("slow"), MonitorHealth::degraded("later")}, "degraded: slow"},
      {{MonitorHealth::healthy(), std::nullopt}, "unhealthy: internal error: probe failed"},
  };
  for (const Case& c : cases) {
    HealthMonitor monitor;
    int i = 0;
    for (const auto& status : c.components) {
      // Components are looked up by name in the report, so each check gets its own name (c0, c1,
      // ...) to keep the size comparison below meaningful.
      std::string name = "c";
      name += std::to_string(i++);
      monitor.add_check(std::make_shared<FixedCheck>(name, status));
    }
    HealthReport report = monitor.check_now();
    EXPECT_EQ(report.overall.display(), c.overall);
    EXPECT_EQ(report.components.size(), c.components.size());
  }
  HealthMonitor monitor;
  monitor.add_check(std::make_shared<FixedCheck>("db", std::nullopt));
  auto failed = monitor.check_now().components.at("db");
  EXPECT_EQ(failed.details, "internal error: probe failed");
  EXPECT_EQ(failed.status.status_text(), "unhealthy");
}

TEST(HealthMonitorTest, HistoryIsBounded) {
  // The second setting is the history limit. At zero a pass still returns its report, but nothing
  // is kept for latest() or history().
  HealthMonitor none({std::chrono::seconds(30), 0, true, true});
  EXPECT_EQ(none.check_now().overall, MonitorHealth::healthy());
  EXPECT_FALSE(none.latest());
  EXPECT_TRUE(none.history().empty());

  HealthMonitor monitor;
  // One pass more than the default limit: 101 passes have to leave 100 reports, oldest first. The
  // uptime comparison allows equality because two passes can fall on the same clock reading.
  for (int i = 0; i < 101; ++i) monitor.check_now();
  auto history = monitor.history();
  ASSERT_EQ(history.size(), 100u);
  EXPECT_LE(history.front().uptime, history.back().uptime);
}

TEST(HealthMonitorTest, StartRunsPassesOnceAndStopEndsThemAtOnce) {
  // With an hour between passes, a second pass cannot fall inside the test. A call count of
  // exactly 1 therefore shows that the repeated start() did not add another loop.
  HealthMonitor monitor({std::chrono::seconds(3600), 100, true, true});
  auto check = std::make_shared<FixedCheck>("x", MonitorHealth::healthy());
  monitor.add_check(check);
  ASSERT_TRUE(monitor.start());
  ASSERT_TRUE(monitor.start());
  EXPECT_TRUE(monitor.is_running());
  // Waits for the first pass to reach the check; stopping earlier could leave the count at 0.
  test_support::eventually([&] { return check->calls.load() != 0; });
  const auto before = std::chrono::steady_clock::now();
  monitor.stop();
  // stop() has to interrupt the hour-long wait rather than sit it out; five seconds leaves room
  // for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_FALSE(monitor.is_running());
  EXPECT_EQ(check->calls.load(), 1);
  EXPECT_EQ(monitor.history().size(), 1u);
  ASSERT_TRUE(monitor.start());
  monitor.stop();
}

// A running loop (interval 0: back-to-back passes) beside eight threads that check, read
// the history and start and stop it; under ThreadSanitizer this shows the locks and the
// running flag cover every shared piece.
TEST(HealthMonitorTest, LoopAndCallersOnEightThreadsShareNothingUnguarded) {
  HealthMonitor monitor({std::chrono::seconds(0), 8, true, true});
  monitor.add_check(std::make_shared<FixedCheck>("a", MonitorHealth::degraded("slow")));
  const std::optional<MonitorHealth> fails;  // the check errs: an unhealthy component
  monitor.add_check(std::make_shared<FixedCheck>("b", fails));
  ASSERT_TRUE(monitor.start());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&monitor, t] {
      for (int i = 0; i < 200; ++i) {
        auto report = monitor.check_now();
        // Holds in each report whatever the timing, because the failing "b" outranks the degraded
        // "a".
        EXPECT_EQ(report.overall.state, MonitorHealth::State::Unhealthy);
        EXPECT_LE(monitor.history().size(), 8u);
        (void)monitor.latest();
        (void)monitor.is_running();
        // Just one thread cycles the loop, at i = 0, 50, 100 and 150, while the other seven keep
        // checking and reading across those restarts.
        if (t == 0 && i % 50 == 0) {
          monitor.stop();
          EXPECT_TRUE(monitor.start());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  monitor.stop();
  EXPECT_FALSE(monitor.is_running());
  // The threads alone make 1600 passes, so the history is full at its limit of 8 however many
  // passes the loop added.
  EXPECT_EQ(monitor.history().size(), 8u);
}

// Copies of a probe state share its flags; writers and readers on eight threads.
TEST(K8sProbeStateTest, FlagsAreSharedAcrossCopiesAndThreads) {
  K8sProbeState state = K8sProbeState::starting();
  std::vector<std::thread> threads;
  std::atomic<int> ready_seen{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([copy = state, t, &ready_seen]() mutable {
      for (int i = 0; i < 5000; ++i) {
        if (t % 2 == 0) {
          copy.set_ready(i % 2 == 0);
          copy.set_started(true);
        } else if (copy.is_ready()) {
          ready_seen.fetch_add(1, std::memory_order_relaxed);
        }
        EXPECT_TRUE(copy.is_alive());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The writing threads each finish with i = 4999, which sets ready to false, so the flag is set
  // again here through the original object. The started flag is left alone: it can be true only
  // through what the copies wrote.
  state.set_ready(true);
  EXPECT_TRUE(state.is_ready());
  EXPECT_TRUE(state.is_started());
}

}  // namespace
}  // namespace rudivir::orlan
