#include "orlan/health_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace rudivir::orlan {
namespace {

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
  HealthMonitor none({std::chrono::seconds(30), 0, true, true});
  EXPECT_EQ(none.check_now().overall, MonitorHealth::healthy());
  EXPECT_FALSE(none.latest());
  EXPECT_TRUE(none.history().empty());

  HealthMonitor monitor;
  for (int i = 0; i < 101; ++i) monitor.check_now();
  auto history = monitor.history();
  ASSERT_EQ(history.size(), 100u);
  EXPECT_LE(history.front().uptime, history.back().uptime);
}

TEST(HealthMonitorTest, StartRunsPassesOnceAndStopEndsThemAtOnce) {
  HealthMonitor monitor({std::chrono::seconds(3600), 100, true, true});
  auto check = std::make_shared<FixedCheck>("x", MonitorHealth::healthy());
  monitor.add_check(check);
  ASSERT_TRUE(monitor.start());
  ASSERT_TRUE(monitor.start());
  EXPECT_TRUE(monitor.is_running());
  for (int i = 0; i < 500 && check->calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto before = std::chrono::steady_clock::now();
  monitor.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_FALSE(monitor.is_running());
  EXPECT_EQ(check->calls.load(), 1);
  EXPECT_EQ(monitor.history().size(), 1u);
  ASSERT_TRUE(monitor.start());
  monitor.stop();
}

}  // namespace
}  // namespace rudivir::orlan
