// The health monitor: registered checks run on demand or in periodic passes, folded into
// one report with an overall tri-state status, the latest reports kept in a bounded
// history.
//
// A pass runs the checks one after another in registration order; the worst state wins
// the overall status, and among components of that state the first one gives the
// reason. A failing check becomes an unhealthy component; it never fails the pass.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/timestamp.h"
#include "orlan/orlan_error.h"

namespace rudivir::orlan {

struct MonitorHealth {
  enum class State : std::uint8_t { Healthy, Degraded, Unhealthy };  // severity order
  State state = State::Healthy;
  std::string reason;  // Degraded and Unhealthy

  static MonitorHealth healthy() { return {}; }
  static MonitorHealth degraded(std::string why) { return {State::Degraded, std::move(why)}; }
  static MonitorHealth unhealthy(std::string why) { return {State::Unhealthy, std::move(why)}; }

  // "healthy", "degraded", "unhealthy".
  std::string_view status_text() const noexcept;
  // "healthy", "degraded: <reason>", "unhealthy: <reason>".
  std::string display() const;
  friend bool operator==(const MonitorHealth&, const MonitorHealth&) = default;
};

struct ComponentHealth {
  std::string name;
  MonitorHealth status;
  std::chrono::nanoseconds check_duration{0};
  std::optional<std::string> details;
  core::Timestamp checked_at;
};

struct HealthReport {
  MonitorHealth overall;
  std::unordered_map<std::string, ComponentHealth> components;
  std::chrono::nanoseconds uptime{0};
  core::Timestamp checked_at;
};

struct HealthMonitorConfig {
  std::chrono::seconds check_interval{30};
  std::uint64_t history_size = 100;
  // Carried and reported; no behaviour of the monitor depends on them.
  bool alert_on_degraded = true;
  bool alert_on_unhealthy = true;
};

class HealthCheck {
 public:
  virtual ~HealthCheck() = default;
  virtual std::string name() const = 0;
  virtual std::expected<ComponentHealth, OrlanError> check() = 0;
};

class HealthMonitor {
 public:
  explicit HealthMonitor(HealthMonitorConfig config = {});
  ~HealthMonitor();
  HealthMonitor(const HealthMonitor&) = delete;
  HealthMonitor& operator=(const HealthMonitor&) = delete;

  void add_check(std::shared_ptr<HealthCheck> check);

  // Runs one pass, keeps the report in the history and returns it.
  HealthReport check_now();
  std::optional<HealthReport> latest() const;
  std::vector<HealthReport> history() const;

  // Starts the periodic passes (the first at once) on a thread of the monitor's own; a
  // second start while running does nothing. Fails, leaving the monitor stopped, when the
  // thread cannot be started.
  std::expected<void, OrlanError> start();
  // Stops the passes: a sleeping task ends at once, a pass in progress completes.
  void stop();
  bool is_running() const noexcept { return state_->running.load(); }
  const HealthMonitorConfig& config() const noexcept { return config_; }

 private:
  struct State {
    std::mutex checks_mutex;  // before history_mutex
    std::vector<std::shared_ptr<HealthCheck>> checks;
    mutable std::mutex history_mutex;
    std::deque<HealthReport> history;
    std::atomic<bool> running{false};
  };
  static HealthReport pass(State& state, const HealthMonitorConfig& config,
                           std::chrono::steady_clock::time_point created_at);

  HealthMonitorConfig config_;
  std::chrono::steady_clock::time_point created_at_;
  std::shared_ptr<State> state_;
  std::mutex task_mutex_;  // never held with the other two
  std::jthread task_;
};

}  // namespace rudivir::orlan
