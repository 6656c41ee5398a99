// BlockingPool and run_blocking: where blocking driver calls (SQLite, libpq, libmariadb,
// libcurl) run, never on an executor thread.
//
//   auto rows = co_await run_blocking([&db] { return db.query(...); });
//
// run_blocking posts the call to the pool and resumes the coroutine on its own executor with
// the call's result (an exception the call throws is rethrown in the coroutine).
//
// Cancellation abandons the wait, not the call: a cancelled run_blocking returns AsyncError
// Cancelled at once while the call keeps running on its pool thread; its result is dropped when
// it finishes. Anything the call captures must stay valid until then (capture by value or
// shared_ptr), and a call whose effect must not be lost (popping a queue entry) should not be
// raced against a timeout.
//
// Build the awaitable in its own statement when the callable captures anything with a
// destructor (see the GCC 12 rule in core/async/race.h):
//
//   auto pending = run_blocking([conn] { return conn->exec(); });
//   auto r = co_await std::move(pending);
//
// The call is submitted when run_blocking() is called, not when its result is awaited.
//
// The pool grows a thread per call that finds no idle thread, up to max_threads (later calls
// queue), and threads idle for keep_alive exit. Threads are named "<prefix>-<n>". shutdown()
// drops calls not yet started (their waiters get ShutDown), waits for running ones and joins.
#pragma once

#include "core/async/error.h"
#include "core/async/internal/wait_core.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace rudivir::core::async {

class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 64;
  static constexpr std::chrono::milliseconds kDefaultKeepAlive{10'000};

  explicit BlockingPool(std::string name_prefix, std::size_t max_threads = kDefaultMaxThreads,
                        std::chrono::milliseconds keep_alive = kDefaultKeepAlive);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Queues `job`; false (job destroyed unrun) after shutdown.
  bool submit(std::move_only_function<void()> job);
  // Idempotent. Called on one of the pool's threads, that thread is detached, not joined.
  void shutdown();

  // Waits until no call is queued or running, at most `limit`; true when the pool went idle.
  // For a process about to exit: a call still running then would meet destroyed statics.
  bool wait_idle(std::chrono::milliseconds limit);

  std::size_t thread_count() const;
  std::size_t max_threads() const;

  // Raises max_threads by `delta` (lowers it for a negative one, never below 1); a raise
  // starts threads for calls already queued. For callers that abandon calls which go on
  // holding their threads: each such call lends the pool a thread until it returns, so the
  // calls queued behind it never wait for it.
  void adjust_max_threads(std::ptrdiff_t delta);

  // The process-wide pool ("rudivir-blk"); lives until the process exits.
  static BlockingPool& shared();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

namespace internal {

class BlockingCallBase : public WaitCore {
 public:
  // `ran` false: the job was destroyed without running (pool shut down).
  void finish(bool ran) noexcept;

  bool done = false;  // guarded by mu
  bool dropped = false;
  std::exception_ptr error;  // written by the pool thread before finish()

 protected:
  bool ready_locked() override { return done; }
};

template <typename R>
class BlockingCall final : public BlockingCallBase {
 public:
  std::optional<R> value;
};

template <>
class BlockingCall<void> final : public BlockingCallBase {};

template <typename R, typename F>
class BlockingJob {
 public:
  BlockingJob(std::shared_ptr<BlockingCall<R>> call, F fn)
      : call_(std::move(call)), fn_(std::move(fn)) {}
  BlockingJob(BlockingJob&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
      : call_(std::move(other.call_)), fn_(std::move(other.fn_)) {}
  BlockingJob& operator=(BlockingJob&&) = delete;
  ~BlockingJob() {
    if (call_) call_->finish(false);
  }

  void operator()() {
    auto call = std::move(call_);
    try {
      if constexpr (std::is_void_v<R>) {
        fn_();
      } else {
        call->value.emplace(fn_());
      }
    } catch (...) {
      call->error = std::current_exception();
    }
    call->finish(true);
  }

 private:
  std::shared_ptr<BlockingCall<R>> call_;
  F fn_;
};

// Waits for `call` to finish. Errors: Cancelled, ShutDown.
// `call` is owned by a shared_ptr and kept alive by the caller (see wait_on for why this is a
// reference).
boost::asio::awaitable<std::expected<void, AsyncError>> await_blocking(BlockingCallBase& call);

template <typename R>
boost::asio::awaitable<std::expected<R, AsyncError>> finish_blocking(
    std::shared_ptr<BlockingCall<R>> call, bool submitted) {
  if (!submitted) co_return std::unexpected(AsyncError(AsyncError::Kind::ShutDown));
  auto waited = co_await internal::await_blocking(*call);
  if (!waited) co_return std::unexpected(waited.error());
  if (call->error) std::rethrow_exception(call->error);
  if constexpr (std::is_void_v<R>) {
    co_return std::expected<void, AsyncError>{};
  } else {
    co_return std::move(*call->value);
  }
}

}  // namespace internal

// Not itself a coroutine: the callable is consumed here, before any suspension, and the call is
// submitted when run_blocking is called, not when the result is awaited.
template <typename F, typename R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<R, AsyncError>> run_blocking(BlockingPool& pool, F fn) {
  static_assert(!std::is_reference_v<R>, "run_blocking returns values; return a pointer instead");
  auto call = std::make_shared<internal::BlockingCall<R>>();
  const bool submitted = pool.submit(internal::BlockingJob<R, F>(call, std::move(fn)));
  return internal::finish_blocking<R>(std::move(call), submitted);
}

// On the process-wide pool.
template <typename F, typename R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<R, AsyncError>> run_blocking(F fn) {
  return run_blocking<F, R>(BlockingPool::shared(), std::move(fn));
}

}  // namespace rudivir::core::async
