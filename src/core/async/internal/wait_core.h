// The waiting half shared by every async primitive: a mutex and a FIFO of parked coroutines.
// Callers outside src/core/async must not use it.
//
// A parked waiter leaves the queue exactly once: granted by its owner (wake_one, wake_all,
// abort_all, with the owner's mutex held) or removed by its Asio cancellation slot. Its
// completion is always posted to the waiting coroutine's own executor after the lock is
// released, never run inline, and clears the slot first, so a late cancellation signal finds
// nothing to act on.
//
// As with Asio's own operations, once a coroutine's cancellation state records a cancellation,
// every later wait in it returns Cancelled at once until the state is reset.
//
// Thread-safety with cancellation: Asio forbids emitting a cancellation signal concurrently
// with the operation it targets. Coroutines that race primitives with `||`, race() or
// with_timeout() on a multi-threaded io_context must therefore run on a strand (block_on and
// ThreadPoolHost::spawn do so); the primitives themselves may be shared freely between strands
// and threads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>

namespace rudivir::core::async::internal {

class WaitCore;

// One parked coroutine.
struct Waiter;

// Waiters taken out of a queue under the lock; completes them when destroyed, which must
// happen after the lock is released (declare it before the lock guard).
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups();

  bool empty() const noexcept { return head_ == nullptr; }

 private:
  friend class WaitCore;
  void push(Waiter* w) noexcept;

  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

enum class WaitResult {
  Granted,             // woken by the owner
  GrantedButCancelled, // woken, but the coroutine's cancellation was signalled meanwhile: the
                       // caller must hand back what it was given and report cancellation
  Cancelled,           // the cancellation slot fired while parked (or before parking)
};

class WaitCore : public std::enable_shared_from_this<WaitCore> {
 public:
  WaitCore() = default;
  WaitCore(const WaitCore&) = delete;
  WaitCore& operator=(const WaitCore&) = delete;
  virtual ~WaitCore();

  // Everything below that ends in _locked, and the owner's own state, is guarded by mu.
  mutable std::mutex mu;

  bool has_waiters_locked() const noexcept { return head_ != nullptr; }
  std::size_t waiter_count_locked() const noexcept { return count_; }

  // Moves the first waiter into `out`, to be woken with success. False when none is parked.
  bool wake_one_locked(Wakeups& out) noexcept;
  void wake_all_locked(Wakeups& out) noexcept;
  // Wakes every waiter with operation_aborted (the owner is going away).
  void abort_all_locked(Wakeups& out) noexcept;

 protected:
  // Called with mu held when a coroutine is about to park: return true to let it proceed at
  // once (taking whatever it waits for) instead of parking.
  virtual bool ready_locked() { return false; }

 private:
  friend struct CancelParked;
  friend struct ParkInitiation;

  void link_locked(Waiter* w) noexcept;
  void unlink_locked(Waiter* w) noexcept;

  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t count_ = 0;
};

// Suspends the calling coroutine on `core` until an owner wakes it or its cancellation fires.
// The caller keeps `core` alive (it must be owned by a shared_ptr) until this returns.
//
// Taken by reference so callers create no temporary inside their co_await expression (see the
// GCC 12 rule in core/async/race.h).
boost::asio::awaitable<WaitResult> wait_on(WaitCore& core);

}  // namespace rudivir::core::async::internal
