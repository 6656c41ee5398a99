/*
 * Measures how late a coroutine's sleeps end on the executor being watched, and logs lateness past
 * two thresholds. Because the loop runs on that same executor, a stall is reported only once it is
 * over and the loop can resume. Spawning ties the loop to a handle through a cancellation token,
 * which carries the stop request in, and a shared flag, which carries the end back out. The owner
 * class keeps one such handle behind a mutex.
 */
#include "runtime/watchdog.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <limits>

#include "core/async/race.h"
#include "core/async/sleep.h"
#include "core/log.h"

namespace rudivir::runtime {

namespace asio = boost::asio;
using core::LogLevel;
using Nanos = std::chrono::nanoseconds;

namespace {

constexpr std::string_view kTarget = "rudivir_core::watchdog";

Nanos saturating_millis(std::uint64_t ms) noexcept {
  // The largest count whose nanoseconds still fit, 9,223,372,036,854 for a 64-bit count. Comparing
  // before the signed cast keeps a huge input from turning negative.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Nanos::rep>::max() / 1'000'000);
  return ms > kMax ? Nanos::max() : Nanos(static_cast<Nanos::rep>(ms) * 1'000'000);
}

// Whole milliseconds, the remainder dropped.
std::int64_t whole_millis(Nanos d) noexcept { return d.count() / 1'000'000; }

}  // namespace

WatchdogConfig WatchdogConfig::from_millis(std::uint64_t check_interval_ms,
                                           std::uint64_t warn_threshold_ms,
                                           std::uint64_t error_threshold_ms,
                                           std::uint64_t startup_grace_ms) noexcept {
  return WatchdogConfig{saturating_millis(check_interval_ms), saturating_millis(warn_threshold_ms),
                        saturating_millis(error_threshold_ms), saturating_millis(startup_grace_ms)};
}

Nanos watchdog_check(const WatchdogConfig& config, std::chrono::steady_clock::time_point start,
                     std::chrono::steady_clock::time_point last,
                     std::chrono::steady_clock::time_point now) {
  // Both subtractions are guarded, so neither the elapsed time nor the lateness is ever negative.
  const Nanos actual = now > last ? std::chrono::duration_cast<Nanos>(now - last) : Nanos::zero();
  const Nanos delta = actual > config.check_interval ? actual - config.check_interval : Nanos::zero();
  const Nanos since_start = now > start ? std::chrono::duration_cast<Nanos>(now - start) : Nanos::zero();
  // The lateness is still returned during the grace, just not logged. At exactly the grace period
  // judging begins, so a grace of zero judges from the first wake-up.
  if (since_start < config.startup_grace) return delta;
  // The error threshold is tested first, so a freeze is never also reported as a slip.
  if (delta >= config.error_threshold) {
    // Thresholds are compared in nanoseconds but logged in whole milliseconds: with the defaults,
    // 1999.9 ms is still a slip and is logged as 1999.
    RUDIVIR_LOG(LogLevel::Error, kTarget, "fabric.watchdog.loop_freeze", {"delta_ms", whole_millis(delta)},
                {"expected_ms", whole_millis(config.check_interval)},
                {"actual_ms", whole_millis(actual)});
  } else if (delta >= config.warn_threshold) {
    RUDIVIR_LOG(LogLevel::Warn, kTarget, "fabric.watchdog.loop_slip", {"delta_ms", whole_millis(delta)},
                {"expected_ms", whole_millis(config.check_interval)},
                {"actual_ms", whole_millis(actual)});
  }
  return delta;
}

// Takes the config by value so that the coroutine frame owns it; the loop goes on long after the
// spawning call has returned.
asio::awaitable<void> watchdog_loop(WatchdogConfig config) {
  using Clock = std::chrono::steady_clock;
  // Read when the coroutine first runs, not when it is spawned, so the grace period counts from
  // there.
  const auto start = Clock::now();
  RUDIVIR_LOG(LogLevel::Info, kTarget, "fabric.watchdog.started",
              {"check_interval_ms", whole_millis(config.check_interval)},
              {"warn_threshold_ms", whole_millis(config.warn_threshold)},
              {"error_threshold_ms", whole_millis(config.error_threshold)},
              {"startup_grace_ms", whole_millis(config.startup_grace)});
  while (true) {
    // A fresh `last` after every check: time spent judging and logging is not lateness, and
    // no catch-up ticks follow a stall.
    const auto last = Clock::now();
    auto sleeping = core::async::sleep_for(config.check_interval);
    auto slept = co_await std::move(sleeping);
    // Leaves before the check, so a sleep cut short is not judged.
    if (!slept) co_return;  // cancelled
    watchdog_check(config, start, last, Clock::now());
  }
}

// The task held so far is aborted before its token is overwritten; otherwise it would run on with
// no handle able to stop it. The moved-from handle has a null flag, so its destructor aborts
// nothing.
WatchdogHandle& WatchdogHandle::operator=(WatchdogHandle&& other) noexcept {
  if (this != &other) {
    abort();
    stop_ = std::move(other.stop_);
    finished_ = std::move(other.finished_);
  }
  return *this;
}

void WatchdogHandle::abort() noexcept {
  if (finished_) stop_.cancel();
}

// An empty handle counts as finished. The acquire load pairs with the release store in the
// completion handler.
bool WatchdogHandle::is_finished() const noexcept {
  return !finished_ || finished_->load(std::memory_order_acquire);
}

WatchdogHandle EventLoopWatchdog::spawn(const asio::any_io_executor& executor, WatchdogConfig config) {
  WatchdogHandle handle;
  // Shared with the completion handler, which may run after the handle has been dropped.
  handle.finished_ = std::make_shared<std::atomic<bool>>(false);
  // The frame holds its own reference: it ends with the strand's io_context at the latest.
  auto loop = core::async::with_cancellation(watchdog_loop(config), handle.stop_);
  // The handler runs however the loop ends; an exception is dropped here and shows only as a
  // finished task.
  asio::co_spawn(asio::make_strand(executor), std::move(loop),
                 [finished = handle.finished_](std::exception_ptr, auto&&...) {
                   finished->store(true, std::memory_order_release);
                 });
  return handle;
}

bool EventLoopWatchdog::start(const asio::any_io_executor& executor, WatchdogConfig config) {
  // Testing and filling the handle under one lock keeps two concurrent calls from both spawning.
  std::lock_guard lock(mutex_);
  if (handle_.valid()) return false;
  handle_ = spawn(executor, config);
  return true;
}

void EventLoopWatchdog::stop() noexcept {
  std::lock_guard lock(mutex_);
  handle_.abort();
  // Leaves an empty handle, which is what lets start() spawn again. Nothing here waits for the
  // loop to end.
  handle_ = WatchdogHandle();
}

bool EventLoopWatchdog::is_running() const noexcept {
  std::lock_guard lock(mutex_);
  return handle_.valid() && !handle_.is_finished();
}

}  // namespace rudivir::runtime
