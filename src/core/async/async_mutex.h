// AsyncMutex: a mutual-exclusion lock for coroutines. lock() suspends without blocking the
// thread, in FIFO order, and returns an RAII AsyncMutexGuard; it honours per-operation
// cancellation like Semaphore::acquire (then returns AsyncError Cancelled, not holding the lock).
// Not recursive. Guards must not outlive their mutex.
#pragma once

#include "core/async/error.h"
#include "core/async/semaphore.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>

namespace rudivir::core::async {

class AsyncMutexGuard {
 public:
  AsyncMutexGuard() noexcept = default;
  // Unlocks early; idempotent.
  void unlock() noexcept { permit_.release(); }
  bool owns_lock() const noexcept { return permit_.held(); }
  explicit operator bool() const noexcept { return owns_lock(); }

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(SemaphorePermit permit) noexcept : permit_(std::move(permit)) {}
  SemaphorePermit permit_;
};

class AsyncMutex {
 public:
  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  std::optional<AsyncMutexGuard> try_lock();
  // Errors: Cancelled.
  boost::asio::awaitable<std::expected<AsyncMutexGuard, AsyncError>> lock();
  bool is_locked() const;

 private:
  Semaphore permits_;
};

}  // namespace rudivir::core::async
