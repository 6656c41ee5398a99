// DistributedLockError: the error of the fenced distributed lock, with the texts
// every caller shows.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/duration.h"

namespace rudivir::task_queue {

class DistributedLockError {
 public:
  enum class Kind : std::uint8_t {
    Database,
    AcquireTimeout,
    StaleLease,
    SchemaMigration,
    BackendUnsupported,
    InvariantViolated,
    // A ttl or wait whose end cannot be represented on the monotonic clock.
    DurationOutOfRange,
    // The wait for the operation was abandoned (cancelled, runtime shut down).
    Interrupted,
  };

  // A failed database call. `log_safe_text` must already be the SQL client's error
  // passed through log_safe_driver_error: this text reaches logs and callers.
  static DistributedLockError database(std::string log_safe_text) {
    return {Kind::Database, std::move(log_safe_text), {}, 0};
  }
  static DistributedLockError acquire_timeout(std::string key, core::Duration timeout) {
    return {Kind::AcquireTimeout, std::move(key), timeout, 0};
  }
  static DistributedLockError stale_lease(std::string key, std::int64_t fence) {
    return {Kind::StaleLease, std::move(key), {}, fence};
  }
  static DistributedLockError schema_migration(std::string text) { return {Kind::SchemaMigration, std::move(text), {}, 0}; }
  static DistributedLockError backend_unsupported(std::string text) {
    return {Kind::BackendUnsupported, std::move(text), {}, 0};
  }
  static DistributedLockError invariant_violated(std::string text) {
    return {Kind::InvariantViolated, std::move(text), {}, 0};
  }
  // `what` names the argument ("ttl", "wait"); `duration` is the value refused.
  static DistributedLockError duration_out_of_range(std::string what, core::Duration duration) {
    return {Kind::DurationOutOfRange, std::move(what), duration, 0};
  }
  static DistributedLockError interrupted(std::string text) { return {Kind::Interrupted, std::move(text), {}, 0}; }

  Kind kind() const noexcept { return kind_; }
  // The key (AcquireTimeout, StaleLease), the argument name (DurationOutOfRange)
  // or the text of the other kinds.
  const std::string& text() const noexcept { return text_; }
  // The requested wait (AcquireTimeout) or the refused duration (DurationOutOfRange).
  core::Duration timeout() const noexcept { return timeout_; }
  std::int64_t fence() const noexcept { return fence_; }

  // "lock acquire timed out for key 'k' after 1.5s", "lease for key 'k' is stale
  // (fence 7 no longer current)", ...
  std::string to_string() const;

  friend bool operator==(const DistributedLockError&, const DistributedLockError&) = default;

 private:
  DistributedLockError(Kind kind, std::string text, core::Duration timeout, std::int64_t fence)
      : kind_(kind), text_(std::move(text)), timeout_(timeout), fence_(fence) {}

  Kind kind_;
  std::string text_;
  core::Duration timeout_;
  std::int64_t fence_;
};

}  // namespace rudivir::task_queue
