// The errors of the distributed task queue and of the fenced distributed lock,
// with the texts every caller shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/duration.h"

namespace rudivir::core {

class TaskQueueError {
 public:
  enum class Kind : std::uint8_t { QueueFull, TaskNotFound, InvalidStateTransition, Backend };

  static TaskQueueError queue_full(std::uint64_t capacity) { return {Kind::QueueFull, capacity, {}, {}}; }
  static TaskQueueError task_not_found(std::string task_id) { return {Kind::TaskNotFound, 0, std::move(task_id), {}}; }
  static TaskQueueError invalid_state_transition(std::string task_id, std::string detail) {
    return {Kind::InvalidStateTransition, 0, std::move(task_id), std::move(detail)};
  }
  static TaskQueueError backend(std::string message) { return {Kind::Backend, 0, {}, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }
  std::uint64_t capacity() const noexcept { return capacity_; }
  const std::string& task_id() const noexcept { return task_id_; }
  // The detail of an invalid transition, or the backend message.
  const std::string& message() const noexcept { return message_; }

  // "queue is full (capacity: 10)", "task not found: t", "invalid state transition
  // for task t: detail", "queue backend error: message".
  std::string to_string() const;

  friend bool operator==(const TaskQueueError&, const TaskQueueError&) = default;

 private:
  TaskQueueError(Kind kind, std::uint64_t capacity, std::string task_id, std::string message)
      : kind_(kind), capacity_(capacity), task_id_(std::move(task_id)), message_(std::move(message)) {}

  Kind kind_;
  std::uint64_t capacity_;
  std::string task_id_;
  std::string message_;
};

class DistributedLockError {
 public:
  enum class Kind : std::uint8_t {
    Database,
    AcquireTimeout,
    StaleLease,
    SchemaMigration,
    BackendUnsupported,
    InvariantViolated,
  };

  // A failed database call. `log_safe_text` must already be the SQL client's error
  // passed through log_safe_driver_error: this text reaches logs and callers.
  static DistributedLockError database(std::string log_safe_text) {
    return {Kind::Database, std::move(log_safe_text), {}, 0};
  }
  static DistributedLockError acquire_timeout(std::string key, Duration timeout) {
    return {Kind::AcquireTimeout, std::move(key), timeout, 0};
  }
  static DistributedLockError stale_lease(std::string key, std::uint64_t fence) {
    return {Kind::StaleLease, std::move(key), {}, fence};
  }
  static DistributedLockError schema_migration(std::string text) { return {Kind::SchemaMigration, std::move(text), {}, 0}; }
  static DistributedLockError backend_unsupported(std::string text) {
    return {Kind::BackendUnsupported, std::move(text), {}, 0};
  }
  static DistributedLockError invariant_violated(std::string text) {
    return {Kind::InvariantViolated, std::move(text), {}, 0};
  }

  Kind kind() const noexcept { return kind_; }
  // The key (AcquireTimeout, StaleLease) or the text of the other kinds.
  const std::string& text() const noexcept { return text_; }
  Duration timeout() const noexcept { return timeout_; }
  std::uint64_t fence() const noexcept { return fence_; }

  // "lock acquire timed out for key 'k' after 1.5s", "lease for key 'k' is stale
  // (fence 7 no longer current)", ...
  std::string to_string() const;

  friend bool operator==(const DistributedLockError&, const DistributedLockError&) = default;

 private:
  DistributedLockError(Kind kind, std::string text, Duration timeout, std::uint64_t fence)
      : kind_(kind), text_(std::move(text)), timeout_(timeout), fence_(fence) {}

  Kind kind_;
  std::string text_;
  Duration timeout_;
  std::uint64_t fence_;
};

}  // namespace rudivir::core
