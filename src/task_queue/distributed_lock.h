// DistributedLock: a lease lock over named keys with fencing tokens. Taking a key
// yields a Lease for a time to live; every acquisition of a key gets a fence larger
// than every earlier one for that key, so a resource that remembers the highest
// fence it has seen can refuse writes from a holder whose lease was taken over.
//
// Two implementations: InMemoryDistributedLock (one process, monotonic clock) and
// SqlxDistributedLock (PostgreSQL, judged by the database clock alone).
//
// Operations are asynchronous: each returns at once a pending operation that owns
// copies of its arguments; awaiting it yields the result or a DistributedLockError.
// The lock must outlive its pending operations. Any number of tasks may call one
// lock object at once. After any error the caller must not act as holder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/duration.h"
#include "task_queue/distributed_lock_error.h"

namespace rudivir::task_queue {

// One acquisition of a key. Only a lock creates leases; hand the whole lease back
// to extend and release.
struct Lease {
  std::string key;
  // Strictly larger than the fence of every earlier acquisition of the key through
  // the same store; values may be skipped.
  std::int64_t fence = 0;
  // A random version 4 UUID (36 characters, lower case) drawn for this acquisition.
  std::string holder;

  friend bool operator==(const Lease&, const Lease&) = default;
};

template <typename T>
using LockOp = boost::asio::awaitable<std::expected<T, DistributedLockError>>;

class DistributedLock {
 public:
  // Time between two attempts of acquire().
  static constexpr std::chrono::milliseconds kPollInterval{50};

  virtual ~DistributedLock() = default;

  // Creates the backing objects if missing; idempotent.
  // Errors: BackendUnsupported, SchemaMigration.
  LockOp<void> ensure_schema() { return do_ensure_schema(); }

  // One attempt that never waits for the key: a new lease, or none while an
  // unexpired lease of any acquisition (the caller's own included) holds it.
  LockOp<std::optional<Lease>> try_acquire(std::string_view key, core::Duration ttl) {
    return do_try_acquire(std::string(key), ttl);
  }

  // Attempts at once, then every kPollInterval until `wait` has passed on the
  // monotonic clock, with one last attempt at the deadline. AcquireTimeout carries
  // the requested wait; an error of an attempt ends the wait at once. A wait
  // whose deadline the monotonic clock cannot represent is refused
  // (DurationOutOfRange) before any attempt.
  LockOp<Lease> acquire(std::string_view key, core::Duration ttl, core::Duration wait);

  // Moves the lease's end to now plus `ttl` (from now, not from the old end) and
  // yields a copy of the lease. StaleLease when the key was taken over or released;
  // an expired lease nobody took over is extended.
  LockOp<Lease> extend(const Lease& lease, core::Duration ttl) { return do_extend(lease, ttl); }

  // Ends the lease. StaleLease when the key was taken over or released; an
  // expired lease nobody took over is released.
  LockOp<void> release(const Lease& lease) { return do_release(lease); }

 protected:
  virtual LockOp<void> do_ensure_schema() = 0;
  virtual LockOp<std::optional<Lease>> do_try_acquire(std::string key, core::Duration ttl) = 0;
  virtual LockOp<Lease> do_extend(Lease lease, core::Duration ttl) = 0;
  virtual LockOp<void> do_release(Lease lease) = 0;

 private:
  LockOp<Lease> poll_acquire(std::string key, core::Duration ttl, core::Duration wait);
};

// A new holder id: a version 4 UUID from the operating system's entropy source,
// 36 lower-case characters. InvariantViolated when that source fails.
std::expected<std::string, DistributedLockError> new_lock_holder();

}  // namespace rudivir::task_queue
