// Background services: long-running tasks that live beside the platform's HTTP server,
// started when it starts serving and stopped when it shuts down; and the scheduler of
// interval tasks, the background service the platform registers itself.
//
//   BackgroundServiceRegistry services;
//   auto scheduler = std::make_unique<OrlanScheduler>(bus);
//   scheduler->add_interval_task("sweep", std::chrono::seconds(60), sweep);
//   services.register_service(std::move(scheduler));
//   services.start_all(executor);  ...  services.stop_all();
#pragma once

#include "orlan/events.h"
#include "orlan/orlan_error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::orlan {

// A task spawned on an executor that can be asked to stop. abort() is a request: a task
// that already ended is left alone, and the caller does not wait.
class TaskHandle {
 public:
  struct State;
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void abort() const;
  bool finished() const noexcept;
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  std::shared_ptr<State> state_;
};

TaskHandle spawn_task(boost::asio::any_io_executor executor, std::function<boost::asio::awaitable<void>()> body);

class BackgroundService {
 public:
  virtual ~BackgroundService() = default;
  virtual std::string_view name() const = 0;
  // Launches the service's task on `executor`.
  virtual std::expected<TaskHandle, OrlanError> start(boost::asio::any_io_executor executor) = 0;
  virtual std::expected<void, OrlanError> stop() = 0;
  // Must not block.
  virtual bool is_healthy() const = 0;
};

// Owned by one platform instance and driven from its start and shutdown path only.
class BackgroundServiceRegistry {
 public:
  void register_service(std::unique_ptr<BackgroundService> service);
  // Starts, in registration order, every service not running yet; the first failure ends
  // the walk with INTERNAL_ERROR "background service '<name>' failed to start: <error>"
  // (services started before it keep running).
  std::expected<void, OrlanError> start_all(boost::asio::any_io_executor executor);
  // Stops every service and cancels its task; returns the last stop failure.
  std::expected<void, OrlanError> stop_all();
  // Name to is_healthy(); a later service of the same name wins.
  std::map<std::string, bool> health_check() const;
  std::size_t len() const noexcept { return entries_.size(); }
  bool is_empty() const noexcept { return entries_.empty(); }

 private:
  struct Entry {
    std::unique_ptr<BackgroundService> service;
    TaskHandle task;
  };
  std::vector<Entry> entries_;
};

// Where the scheduler reads the time and waits. The steady clock in production; tests
// drive a manual one.
class SchedulerClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~SchedulerClock() = default;
  virtual time_point now() const = 0;
  // How long to wait before reading the clock again while `deadline` is ahead.
  virtual std::chrono::nanoseconds wait_step(time_point deadline) const = 0;
};
std::shared_ptr<SchedulerClock> steady_scheduler_clock();

// A clock that moves only when advanced (sleepers notice within a millisecond).
class ManualSchedulerClock : public SchedulerClock {
 public:
  time_point now() const override { return time_point(std::chrono::nanoseconds(now_ns_.load())); }
  std::chrono::nanoseconds wait_step(time_point) const override { return std::chrono::milliseconds(1); }
  void advance(std::chrono::nanoseconds by) noexcept { now_ns_.fetch_add(by.count()); }

 private:
  std::atomic<std::int64_t> now_ns_{0};
};

using ScheduledTaskFn = std::function<boost::asio::awaitable<std::expected<void, OrlanError>>()>;

struct ScheduledTask {
  std::string name;
  std::chrono::nanoseconds interval{0};
  std::shared_ptr<const ScheduledTaskFn> handler;
  // Kept with the task; runs of one task never overlap whatever its value.
  std::uint32_t concurrency_limit = 1;
};

// Runs each task every `interval` (first run one interval after start; runs that overran
// are caught up back to back on the start + k x interval grid). Each firing publishes
// "scheduled_task.fired" {"task"}; each failure "scheduled_task.failed" {"task","error"} and
// a warning. A task with a zero interval cannot drive a timer: it is skipped at start with
// a warning naming it.
class OrlanScheduler : public BackgroundService {
 public:
  explicit OrlanScheduler(std::shared_ptr<EventBus> events = nullptr,
                          std::shared_ptr<SchedulerClock> clock = nullptr);
  void add_interval_task(std::string name, std::chrono::nanoseconds interval, ScheduledTaskFn handler,
                         std::uint32_t concurrency_limit = 1);
  void add_task(ScheduledTask task) { tasks_.push_back(std::move(task)); }
  std::size_t task_count() const noexcept { return tasks_.size(); }
  std::vector<std::string> task_names() const;
  bool is_running() const noexcept { return running_->load(); }

  std::string_view name() const override { return "orlan-scheduler"; }
  std::expected<TaskHandle, OrlanError> start(boost::asio::any_io_executor executor) override;
  // Clears the running flag; loops end at their next wake-up, a run in progress finishes.
  std::expected<void, OrlanError> stop() override;
  bool is_healthy() const override { return running_->load(); }

 private:
  std::vector<ScheduledTask> tasks_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<EventBus> events_;
  std::shared_ptr<SchedulerClock> clock_;
};

}  // namespace rudivir::orlan
