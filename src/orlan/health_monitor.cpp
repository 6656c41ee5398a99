/*
 * Runs the registered checks, folds their results into a report and keeps recent reports. Both
 * check_now and the thread begun by start go through pass, which works on a State held by shared
 * pointer rather than on the monitor itself. One mutex in that State covers the checks and another
 * the history, while a third in the monitor covers the thread handle. stop takes the handle out
 * under its mutex and joins outside it.
 */
#include "orlan/health_monitor.h"

#include <condition_variable>
#include <system_error>

namespace rudivir::orlan {

std::string_view MonitorHealth::status_text() const noexcept {
  switch (state) {
    case State::Healthy: return "healthy";
    case State::Degraded: return "degraded";
    case State::Unhealthy: return "unhealthy";
  }
  return "healthy";
}

std::string MonitorHealth::display() const {
  if (state == State::Healthy) return "healthy";
  return std::string(status_text()) + ": " + reason;
}

HealthMonitor::HealthMonitor(HealthMonitorConfig config)
    : config_(std::move(config)), created_at_(std::chrono::steady_clock::now()), state_(std::make_shared<State>()) {}

HealthMonitor::~HealthMonitor() { stop(); }

void HealthMonitor::add_check(std::shared_ptr<HealthCheck> check) {
  std::lock_guard lock(state_->checks_mutex);
  state_->checks.push_back(std::move(check));
}

// Static, so that the periodic thread can call it without a monitor object.
HealthReport HealthMonitor::pass(State& state, const HealthMonitorConfig& config,
                                 std::chrono::steady_clock::time_point created_at) {
  using Health = MonitorHealth::State;
  // Held for the whole pass, so passes run one at a time and their reports enter the history in
  // order. A check must not call add_check or check_now on its own monitor, since this mutex is
  // not recursive.
  std::lock_guard checks_lock(state.checks_mutex);
  HealthReport report;
  for (const auto& check : state.checks) {
    const auto started = std::chrono::steady_clock::now();
    auto result = check->check();
    ComponentHealth component;
    if (result) {
      component = std::move(*result);
    } else {
      // No component came back, so its name, duration and time are filled in here; the error text
      // serves as both reason and details.
      std::string text = result.error().message();
      component.name = check->name();
      component.status = MonitorHealth::unhealthy(text);
      component.details = std::move(text);
      component.check_duration = std::chrono::steady_clock::now() - started;
      component.checked_at = core::Timestamp::now();
    }
    MonitorHealth& overall = report.overall;
    // Only a strictly worse state replaces the overall one. With A degraded, then B and C
    // unhealthy, overall goes from A's status to B's and stays there.
    if (overall.state != Health::Unhealthy) {
      if (component.status.state == Health::Unhealthy) {
        overall = component.status;
      } else if (overall.state != Health::Degraded && component.status.state == Health::Degraded) {
        overall = component.status;
      }
    }
    // The key is copied out first because the component is moved in the same call. If two
    // components share a name, the later one stays in the map, though overall may still come from
    // the earlier.
    std::string key = component.name;
    report.components.insert_or_assign(std::move(key), std::move(component));
  }
  report.uptime = std::chrono::steady_clock::now() - created_at;
  report.checked_at = core::Timestamp::now();
  std::lock_guard history_lock(state.history_mutex);
  // Stored before trimming, so a history_size of 0 leaves the history empty while the caller still
  // gets its report.
  state.history.push_back(report);
  while (state.history.size() > config.history_size) state.history.pop_front();
  return report;
}

HealthReport HealthMonitor::check_now() { return pass(*state_, config_, created_at_); }

std::optional<HealthReport> HealthMonitor::latest() const {
  std::lock_guard lock(state_->history_mutex);
  if (state_->history.empty()) return std::nullopt;
  return state_->history.back();
}

std::vector<HealthReport> HealthMonitor::history() const {
  std::lock_guard lock(state_->history_mutex);
  return {state_->history.begin(), state_->history.end()};
}

std::expected<void, OrlanError> HealthMonitor::start() {
  // The exchange lets just one of several concurrent callers go on to create the thread.
  if (state_->running.exchange(true)) return {};
  std::lock_guard lock(task_mutex_);
  try {
    // Captures the shared state and copies of the settings, never `this`, so a detached thread can
    // finish its pass after the monitor is gone.
    task_ = std::jthread([state = state_, config = config_, created_at = created_at_](std::stop_token stop) {
      std::mutex sleep_mutex;
      std::condition_variable_any woken;
      // The flag is shared by successive threads, the stop token belongs to this one: a restart
      // that sets the flag again does not revive a thread already asked to stop.
      while (state->running.load() && !stop.stop_requested()) {
        pass(*state, config, created_at);
        std::unique_lock sleep(sleep_mutex);
        // The predicate is always false, so spurious wakeups go back to waiting and only the
        // interval's end or a stop request ends the sleep.
        woken.wait_for(sleep, stop, config.check_interval, [] { return false; });
      }
    });
  } catch (const std::system_error& e) {
    // Cleared so that a later start can try again.
    state_->running.store(false);
    return std::unexpected(OrlanError::internal(std::string("failed to start the health monitor task: ") + e.what()));
  }
  return {};
}

void HealthMonitor::stop() {
  state_->running.store(false);
  std::jthread task;
  {
    std::lock_guard lock(task_mutex_);
    // Once moved out, the handle is joined by the destructor of `task` at the end of this
    // function, with task_mutex_ already released.
    task = std::move(task_);
  }
  if (task.joinable()) {
    task.request_stop();
    // Never joins itself: a check that stops its own monitor leaves the thread to end alone.
    if (task.get_id() == std::this_thread::get_id()) task.detach();
  }
}

}  // namespace rudivir::orlan
