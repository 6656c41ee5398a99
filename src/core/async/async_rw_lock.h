// AsyncRwLock: a read-write lock for coroutines. Readers share it, a writer holds it alone,
// and the lock is fair: tasks get it in the order they asked, so a waiting writer is not
// starved by a stream of readers (readers that ask after it wait behind it). Waiting
// suspends without blocking the thread and honours per-operation cancellation like
// AsyncMutex::lock (then AsyncError Cancelled, holding nothing). Guards must not outlive
// their lock.
#pragma once

#include "core/async/async_mutex.h"
#include "core/async/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <mutex>

namespace rudivir::core::async {

class AsyncRwLock;

class AsyncReadGuard {
 public:
  AsyncReadGuard() noexcept = default;
  AsyncReadGuard(AsyncReadGuard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
  AsyncReadGuard& operator=(AsyncReadGuard&& other) noexcept;
  AsyncReadGuard(const AsyncReadGuard&) = delete;
  AsyncReadGuard& operator=(const AsyncReadGuard&) = delete;
  ~AsyncReadGuard() { unlock(); }

  // Releases early; idempotent.
  void unlock() noexcept;
  bool owns_lock() const noexcept { return lock_ != nullptr; }

 private:
  friend class AsyncRwLock;
  explicit AsyncReadGuard(AsyncRwLock* lock) noexcept : lock_(lock) {}
  AsyncRwLock* lock_ = nullptr;
};

class AsyncWriteGuard {
 public:
  AsyncWriteGuard() noexcept = default;
  void unlock() noexcept { room_.unlock(); }
  bool owns_lock() const noexcept { return room_.owns_lock(); }

 private:
  friend class AsyncRwLock;
  explicit AsyncWriteGuard(AsyncMutexGuard room) noexcept : room_(std::move(room)) {}
  AsyncMutexGuard room_;
};

class AsyncRwLock {
 public:
  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Errors: Cancelled.
  boost::asio::awaitable<std::expected<AsyncReadGuard, AsyncError>> read();
  boost::asio::awaitable<std::expected<AsyncWriteGuard, AsyncError>> write();

  std::size_t reader_count() const;

 private:
  friend class AsyncReadGuard;
  void release_reader() noexcept;

  // Every arrival passes the turnstile in FIFO order; a writer keeps it until it holds
  // the room, so later readers queue behind the writer.
  AsyncMutex turnstile_;
  // Held by one writer, or by the readers as a group (the first in takes it, the last
  // out gives it back).
  AsyncMutex room_;
  mutable std::mutex state_;
  std::size_t readers_ = 0;
  AsyncMutexGuard readers_room_;
};

}  // namespace rudivir::core::async
