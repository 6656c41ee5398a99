/*
 * Turns the two error types into their message texts, picking the wording by kind and filling in
 * only the fields that kind uses.
 */
#include "core/task_queue/task_queue_error.h"

#include <fmt/format.h>

namespace rudivir::core {

std::string TaskQueueError::to_string() const {
  switch (kind_) {
    case Kind::QueueFull: return fmt::format("queue is full (capacity: {})", capacity_);
    case Kind::TaskNotFound: return "task not found: " + task_id_;
    case Kind::InvalidStateTransition: return fmt::format("invalid state transition for task {}: {}", task_id_, message_);
    case Kind::Backend: return "queue backend error: " + message_;
  }
  // Reached only if kind_ holds none of the enumerators, as each case returns.
  return {};
}

std::string DistributedLockError::to_string() const {
  switch (kind_) {
    case Kind::Database: return "distributed lock database error: " + text_;
    case Kind::AcquireTimeout:
      // For this kind and StaleLease text_ holds the lock's key; for the others it is the message
      // itself.
      return fmt::format("lock acquire timed out for key '{}' after {}", text_, duration_text(timeout_));
    case Kind::StaleLease: return fmt::format("lease for key '{}' is stale (fence {} no longer current)", text_, fence_);
    case Kind::SchemaMigration: return "schema migration failed: " + text_;
    case Kind::BackendUnsupported: return "distributed-lock backend unsupported: " + text_;
    case Kind::InvariantViolated: return "distributed lock invariant violated: " + text_;
  }
  return {};
}

}  // namespace rudivir::core
