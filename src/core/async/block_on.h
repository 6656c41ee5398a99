// block_on: runs a coroutine to completion from an ordinary (non-pool) thread and returns its
// result, for C++ callers and tests outside any coroutine.
//
//   auto r = block_on(ThreadPoolHost::shared(), do_work());   // std::expected<T, AsyncError>
//
// The coroutine runs on a new strand of the host (or executor). An exception escaping it is
// rethrown to the caller. Errors:
// - PoolThread: called on a thread of any ThreadPoolHost; blocking it could starve the very
//   work being waited for, so the coroutine is not started.
// - ShutDown: the host was shut down before the coroutine finished (the coroutine is abandoned).
//
// drive_here runs a coroutine on the calling thread itself, on an io_context of that thread,
// so a short run costs no thread hand-off or wake-up at all:
//
//   auto r = drive_here(do_work());   // std::expected<T, AsyncError>
//
// The coroutine and everything it spawns on its own executor run on this thread, one handler
// at a time, as on a strand; work on other executors (pools, timers of other hosts) completes
// back here. Work the coroutine leaves behind when it returns (a task it abandoned) is
// finished on a detached thread, so the caller gets the result as soon as it exists.
// Errors: PoolThread, as block_on (a pool thread must not stop running its pool's queue).
#pragma once

#include "core/async/error.h"
#include "core/async/executor_host.h"
#include "core/spin_pause.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace rudivir::core::async {

// Called by a drive_here loop around each sleep (see drive_here).
struct DriveHooks {
  void (*before_wait)(void* arg) = nullptr;
  void (*after_wait)(void* arg) = nullptr;
  void* arg = nullptr;
};

namespace internal {

template <typename T>
using BlockOnSlot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// How long the waiting thread polls for the result before it sleeps. A short run ends
// within tens of microseconds, and waking a sleeping thread costs about as much again;
// a longer run pays at most this much spinning, once.
inline constexpr std::chrono::microseconds kBlockOnSpin{40};

// Polls `done` until it is set or kBlockOnSpin has passed; true when it was set.
inline bool spin_until_set(const std::atomic<bool>& done) noexcept {
  if (done.load(std::memory_order_acquire)) return true;
  const auto until = std::chrono::steady_clock::now() + kBlockOnSpin;
  while (true) {
    for (int i = 0; i < 64; ++i) {
      if (done.load(std::memory_order_relaxed)) return done.load(std::memory_order_acquire);
      core::spin_pause();
    }
    if (std::chrono::steady_clock::now() >= until) return done.load(std::memory_order_acquire);
  }
}

// co_spawn default-constructs the result on its exception path; optional always can be.
template <typename T>
boost::asio::awaitable<std::optional<T>> block_on_wrap(boost::asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

// `stopped` is polled while waiting so a host shut down under us ends the wait.
template <typename T, typename Stopped>
std::expected<T, AsyncError> block_on_impl(boost::asio::any_io_executor executor,
                                           boost::asio::awaitable<T> work, Stopped stopped) {
  if (on_executor_pool_thread()) {
    return std::unexpected(AsyncError(AsyncError::Kind::PoolThread));
  }
  // Posts made by the work from a pool thread continue on that thread rather than waking
  // another one for each hop of its strand; the pool still spreads work that piles up.
  boost::asio::any_io_executor strand = boost::asio::make_strand(
      boost::asio::any_io_executor(boost::asio::prefer(executor, boost::asio::execution::relationship.continuation)));
  std::promise<BlockOnSlot<T>> promise;
  auto future = promise.get_future();
  // Set after the promise, so a caller that sees it reads a ready future without sleeping.
  auto done = std::make_shared<std::atomic<bool>>(false);
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(strand, std::move(work),
                          [promise = std::move(promise), done](std::exception_ptr error) mutable {
                            if (error) {
                              promise.set_exception(error);
                            } else {
                              promise.set_value(true);
                            }
                            done->store(true, std::memory_order_release);
                          });
  } else {
    boost::asio::co_spawn(
        strand, block_on_wrap(std::move(work)),
        [promise = std::move(promise), done](std::exception_ptr error, std::optional<T> value) mutable {
          if (error) {
            promise.set_exception(error);
          } else {
            promise.set_value(std::move(value));
          }
          done->store(true, std::memory_order_release);
        });
  }
  if (!spin_until_set(*done)) {
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (stopped()) return std::unexpected(AsyncError(AsyncError::Kind::ShutDown));
    }
  }
  BlockOnSlot<T> slot;
  try {
    slot = future.get();
  } catch (const std::future_error&) {
    // The completion handler was destroyed unrun: its executor went away.
    return std::unexpected(AsyncError(AsyncError::Kind::ShutDown));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*slot);
  }
}

// The io_context a thread drives work on. Each thread reuses its own; a drive nested inside
// another on the same thread gets a fresh one, so the outer work never runs inside the inner
// wait.
class CallerLoop {
 public:
  CallerLoop();
  CallerLoop(const CallerLoop&) = delete;
  CallerLoop& operator=(const CallerLoop&) = delete;
  // Work still queued or pending on the context goes on on a detached thread.
  ~CallerLoop();

  boost::asio::any_io_executor executor() const;
  // Runs the context's handlers on this thread until `done` is set by one of them. With
  // `hooks`, before_wait runs each time the loop is about to sleep and after_wait after the
  // handler that ended the sleep (see drive_here).
  void run_until(const bool& done, const DriveHooks* hooks = nullptr);

 private:
  std::shared_ptr<boost::asio::io_context> context_;
  bool thread_slot_ = false;
};

template <typename T>
struct DriveSlot {
  bool done = false;
  std::exception_ptr error;
  BlockOnSlot<T> value{};
};

// Runs `work` and leaves its outcome in `slot`: the result is moved once, straight to where
// drive_here reads it, rather than through co_spawn's completion handler.
template <typename T>
boost::asio::awaitable<void> drive_into(boost::asio::awaitable<T> work, std::shared_ptr<DriveSlot<T>> slot) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      slot->value = true;
    } else {
      slot->value.emplace(co_await std::move(work));
    }
  } catch (...) {
    slot->error = std::current_exception();
  }
  slot->done = true;
}

}  // namespace internal

// True while the calling thread runs work of its own drive_here loop (or inside a
// DrivenHereScope).
bool drives_caller_loop() noexcept;

// For work that a caller would drive_here but that never waits, run on the calling thread
// with no loop at all: while the scope lives the thread counts as driving its own loop, so
// code that picks how to wait by drives_caller_loop() sees it as it would inside drive_here,
// and a drive_here nested inside takes a fresh loop of its own.
class DrivenHereScope {
 public:
  DrivenHereScope() noexcept;
  DrivenHereScope(const DrivenHereScope&) = delete;
  DrivenHereScope& operator=(const DrivenHereScope&) = delete;
  ~DrivenHereScope();

 private:
  bool marked_ = false;
};

// drive_here, calling hooks.before_wait each time the loop is about to sleep and
// hooks.after_wait once it woke and ran the handler that woke it: a caller holding a lock
// that other threads need while the work waits on them (the Python interpreter lock) lets it
// go only around the sleeps. That one handler runs without the lock, so the work must take
// it itself wherever it needs it.
template <typename T>
std::expected<T, AsyncError> drive_here(boost::asio::awaitable<T> work, const DriveHooks* hooks);

template <typename T>
std::expected<T, AsyncError> drive_here(boost::asio::awaitable<T> work) {
  return drive_here(std::move(work), nullptr);
}

template <typename T>
std::expected<T, AsyncError> drive_here(boost::asio::awaitable<T> work, const DriveHooks* hooks) {
  if (on_executor_pool_thread()) {
    return std::unexpected(AsyncError(AsyncError::Kind::PoolThread));
  }
  // Shared with the work, which a handler exception escaping the loop would leave behind.
  auto slot = std::make_shared<internal::DriveSlot<T>>();
  internal::CallerLoop loop;
  // The spawn's own tail (its hop back to the loop) runs when the loop is closed.
  boost::asio::co_spawn(loop.executor(), internal::drive_into(std::move(work), slot), boost::asio::detached);
  loop.run_until(slot->done, hooks);
  if (slot->error) std::rethrow_exception(slot->error);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*slot->value);
  }
}

template <typename T>
std::expected<T, AsyncError> block_on(ThreadPoolHost& host, boost::asio::awaitable<T> work) {
  if (on_executor_pool_thread()) {
    return std::unexpected(AsyncError(AsyncError::Kind::PoolThread));
  }
  if (host.is_shut_down()) return std::unexpected(AsyncError(AsyncError::Kind::ShutDown));
  return internal::block_on_impl(host.executor(), std::move(work),
                                 [&host] { return host.is_shut_down(); });
}

// With a caller-run executor (e.g. an io_context run by other threads). The executor must be
// running elsewhere or this waits forever.
template <typename T>
std::expected<T, AsyncError> block_on(const boost::asio::any_io_executor& executor,
                                      boost::asio::awaitable<T> work) {
  return internal::block_on_impl(executor, std::move(work), [] { return false; });
}

}  // namespace rudivir::core::async
