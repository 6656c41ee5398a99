// EventLoopWatchdog: one background task that sleeps a fixed interval again and again and
// measures how late each wake-up is. Lateness at or above the warning threshold is logged as
// "fabric.watchdog.loop_slip", at or above the error threshold as "fabric.watchdog.loop_freeze"
// (target "rudivir_core::watchdog"). It only observes: it never cancels or stops anything.
//
//   EventLoopWatchdog watchdog;                         // holds at most one task
//   watchdog.start(runtime->host().executor(), WatchdogConfig{});
//   watchdog.stop();                                    // also done by the destructor
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/async/cancellation_token.h"

namespace rudivir::runtime {

struct WatchdogConfig {
  using Nanos = std::chrono::nanoseconds;
  Nanos check_interval = std::chrono::milliseconds(100);
  Nanos warn_threshold = std::chrono::milliseconds(500);
  Nanos error_threshold = std::chrono::milliseconds(2000);
  Nanos startup_grace = std::chrono::milliseconds(30000);

  // Whole milliseconds as the host gives them; values past the clock's range saturate. No
  // other validation: a zero interval is accepted.
  static WatchdogConfig from_millis(std::uint64_t check_interval_ms, std::uint64_t warn_threshold_ms,
                                    std::uint64_t error_threshold_ms,
                                    std::uint64_t startup_grace_ms) noexcept;
};

// Judges one wake-up: the sleep was set up at `last`, the task started at `start`, it woke at
// `now`. Logs a slip or a freeze when due (nothing during the startup grace). Returns the
// lateness (zero when the clock went backwards or the wake-up was early).
std::chrono::nanoseconds watchdog_check(const WatchdogConfig& config,
                                        std::chrono::steady_clock::time_point start,
                                        std::chrono::steady_clock::time_point last,
                                        std::chrono::steady_clock::time_point now);

// The watchdog loop itself; never completes on its own. Ends at once when its awaiting
// operation is cancelled (it only ever waits in a cancellable sleep).
boost::asio::awaitable<void> watchdog_loop(WatchdogConfig config);

// A spawned watchdog task; aborting it (or dropping the handle) ends the task.
class WatchdogHandle {
 public:
  WatchdogHandle() = default;
  WatchdogHandle(WatchdogHandle&&) noexcept = default;
  WatchdogHandle& operator=(WatchdogHandle&& other) noexcept;
  WatchdogHandle(const WatchdogHandle&) = delete;
  WatchdogHandle& operator=(const WatchdogHandle&) = delete;
  ~WatchdogHandle() { abort(); }

  void abort() noexcept;
  // True once the task has ended (after abort, or when its executor went away).
  bool is_finished() const noexcept;
  bool valid() const noexcept { return finished_ != nullptr; }

 private:
  friend class EventLoopWatchdog;
  core::async::CancellationToken stop_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

class EventLoopWatchdog {
 public:
  // Spawns the loop on a new strand of `executor` (the runtime being watched).
  static WatchdogHandle spawn(const boost::asio::any_io_executor& executor, WatchdogConfig config);

  EventLoopWatchdog() = default;
  ~EventLoopWatchdog() { stop(); }
  EventLoopWatchdog(const EventLoopWatchdog&) = delete;
  EventLoopWatchdog& operator=(const EventLoopWatchdog&) = delete;

  // Does nothing while a task is held, finished or not (stop() releases it); returns whether
  // it started one.
  bool start(const boost::asio::any_io_executor& executor, WatchdogConfig config = {});
  // Aborts the held task; harmless without one.
  void stop() noexcept;
  // True while a task is held and has not finished.
  bool is_running() const noexcept;

 private:
  mutable std::mutex mutex_;
  WatchdogHandle handle_;
};

}  // namespace rudivir::runtime
