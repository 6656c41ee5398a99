/*
 * Renders queue errors as text, each kind using only the fields its factory fills.
 */
#include "task_queue/task_queue_error.h"

#include <fmt/format.h>

namespace rudivir::task_queue {

std::string TaskQueueError::to_string() const {
  switch (kind_) {
    case Kind::QueueFull: return fmt::format("queue is full (capacity: {})", capacity_);
    case Kind::TaskNotFound: return "task not found: " + task_id_;
    case Kind::InvalidTransition: return fmt::format("invalid state transition for task {}: {}", task_id_, message_);
    case Kind::Backend: return "queue backend error: " + message_;
  }
  // Reached only if kind_ holds a value outside the enum, since each enumerator returns above.
  return {};
}

std::string expected_running_reason(std::string_view present) {
  std::string out = "expected Running, got ";
  out += present;
  return out;
}

}  // namespace rudivir::task_queue
