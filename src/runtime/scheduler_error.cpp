/*
 * Builds the display text of both error types by switching on the kind and, except for driver and
 * JSON errors, putting a fixed prefix before the stored detail.
 */
#include "runtime/scheduler_error.h"

#include <fmt/format.h>

namespace rudivir::runtime {

std::string ScheduleStoreError::to_string() const {
  switch (kind_) {
    case Kind::Driver:
    case Kind::Json:
      return text_;
    case Kind::NotFound:
      return fmt::format("schedule not found: {}", text_);
    case Kind::Migration:
      return fmt::format("schema migration failed: {}", text_);
    case Kind::InvariantViolated:
      return fmt::format("schedule store invariant violated: {}", text_);
  }
  // Reached only when kind_ holds no listed enumerator.
  return text_;
}

std::string SchedulerError::to_string() const {
  switch (kind_) {
    case Kind::InvalidCron:
      return fmt::format("invalid cron expression: {}", text_);
    case Kind::ScheduleNotFound:
      return fmt::format("schedule not found: {}", text_);
    case Kind::WorkflowNotFound:
      return fmt::format("workflow not found for hash: {}", text_);
    case Kind::Enqueue:
      // text_ is empty for this kind, so the detail comes from the queue error.
      return fmt::format("enqueue against task queue failed: {}",
                         queue_error_ ? queue_error_->to_string() : std::string());
  }
  return text_;
}

}  // namespace rudivir::runtime
