// Semaphore: an async counting semaphore with strict FIFO hand-over. acquire() suspends the
// calling coroutine until a permit is free and returns it as an RAII SemaphorePermit; it honours
// per-operation cancellation (Asio cancellation slots, so `||`, race() and with_timeout() can
// abandon it) and then returns AsyncError Cancelled without holding a permit.
//
// Fairness: a released permit goes straight to the longest-waiting coroutine, and try_acquire()
// never overtakes a parked waiter.
//
// A semaphore of 0 permits blocks every acquire until add_permits(); callers whose configuration
// reads 0 as "automatic" map it to their default before constructing one.
//
// Lifetime: permits must not outlive their Semaphore. Destroying a Semaphore wakes its parked
// waiters with Cancelled.
#pragma once

#include "core/async/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

namespace rudivir::core::async {

namespace internal {
class PermitCore;
}

class SemaphorePermit {
 public:
  // An empty permit: holds nothing, releases nothing.
  SemaphorePermit() noexcept = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept : core_(other.core_) { other.core_ = nullptr; }
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  // Gives the permit back (to the first waiter, if any). Idempotent.
  void release() noexcept;
  bool held() const noexcept { return core_ != nullptr; }
  explicit operator bool() const noexcept { return held(); }

 private:
  friend class Semaphore;
  friend class AsyncMutex;
  explicit SemaphorePermit(internal::PermitCore* core) noexcept : core_(core) {}

  internal::PermitCore* core_ = nullptr;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // A permit if one is free and nobody is waiting; never suspends.
  std::optional<SemaphorePermit> try_acquire();

  // Waits for a permit in FIFO order. Errors: Cancelled.
  boost::asio::awaitable<std::expected<SemaphorePermit, AsyncError>> acquire();

  // Adds permits, handing them to waiters first.
  void add_permits(std::size_t count);

  std::size_t available_permits() const;
  std::size_t waiter_count() const;

 private:
  std::shared_ptr<internal::PermitCore> core_;
};

}  // namespace rudivir::core::async
