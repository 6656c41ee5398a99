// The errors of cron expressions, the workflow scheduler and its persisted schedule store,
// with the texts every caller shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "task_queue/task_queue_error.h"

namespace rudivir::runtime {

// What a persisted schedule store reports.
class ScheduleStoreError {
 public:
  enum class Kind : std::uint8_t { Driver, Json, NotFound, Migration, InvariantViolated };

  // `log_safe_text` must already be the SQL client's error after driver-error redaction.
  static ScheduleStoreError driver(std::string log_safe_text) {
    return {Kind::Driver, std::move(log_safe_text)};
  }
  static ScheduleStoreError json(std::string message) { return {Kind::Json, std::move(message)}; }
  static ScheduleStoreError not_found(std::string schedule_id) {
    return {Kind::NotFound, std::move(schedule_id)};
  }
  static ScheduleStoreError migration(std::string text) { return {Kind::Migration, std::move(text)}; }
  static ScheduleStoreError invariant_violated(std::string text) {
    return {Kind::InvariantViolated, std::move(text)};
  }

  Kind kind() const noexcept { return kind_; }
  // The driver or JSON message, the schedule id (NotFound) or the detail of the other kinds.
  const std::string& text() const noexcept { return text_; }

  // Driver and JSON errors show their message; "schedule not found: {}", "schema migration
  // failed: {}", "schedule store invariant violated: {}".
  std::string to_string() const;

  friend bool operator==(const ScheduleStoreError&, const ScheduleStoreError&) = default;

 private:
  ScheduleStoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

class SchedulerError {
 public:
  enum class Kind : std::uint8_t { InvalidCron, ScheduleNotFound, WorkflowNotFound, Enqueue };

  static SchedulerError invalid_cron(std::string message) {
    return {Kind::InvalidCron, std::move(message), std::nullopt};
  }
  static SchedulerError schedule_not_found(std::string schedule_id) {
    return {Kind::ScheduleNotFound, std::move(schedule_id), std::nullopt};
  }
  static SchedulerError workflow_not_found(std::string workflow_hash) {
    return {Kind::WorkflowNotFound, std::move(workflow_hash), std::nullopt};
  }
  static SchedulerError enqueue(task_queue::TaskQueueError error) {
    return {Kind::Enqueue, {}, std::move(error)};
  }

  Kind kind() const noexcept { return kind_; }
  // The cron message, the schedule id or the workflow hash; empty for Enqueue.
  const std::string& text() const noexcept { return text_; }
  // Set for Enqueue only.
  const std::optional<task_queue::TaskQueueError>& queue_error() const noexcept { return queue_error_; }

  // "invalid cron expression: {}", "schedule not found: {}", "workflow not found for hash: {}",
  // "enqueue against task queue failed: {}".
  std::string to_string() const;

  friend bool operator==(const SchedulerError&, const SchedulerError&) = default;

 private:
  SchedulerError(Kind kind, std::string text, std::optional<task_queue::TaskQueueError> queue_error)
      : kind_(kind), text_(std::move(text)), queue_error_(std::move(queue_error)) {}
  Kind kind_;
  std::string text_;
  std::optional<task_queue::TaskQueueError> queue_error_;
};

}  // namespace rudivir::runtime
