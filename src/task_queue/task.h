// The records the task queues move: WorkflowTask (a unit of queued work),
// TaskRecord (the task with its state and times), TaskRow (a decoded row of the
// task table) and the two ways a row becomes a record, with the JSON texts in
// which a task's inputs, metadata and retry policy are stored.
//
// RetryPolicy is the workflow model's retry policy (core/retry_policy.h): one
// type, one stored JSON form, one back-off rule for both queues.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "core/retry_policy.h"
#include "core/value.h"
#include "task_queue/task_queue_error.h"
#include "task_queue/task_status.h"

namespace rudivir::task_queue {

using core::RetryPolicy;

struct WorkflowTask {
  std::string task_id;
  std::string workflow_hash;
  core::ValueMap inputs;
  // Lower is claimed first.
  std::int32_t priority = 0;
  // The named queue (column queue_name).
  std::string queue = "default";
  std::map<std::string, std::string> metadata;
  // The current attempt; the first run is attempt 1.
  std::uint32_t attempt = 1;
  // Absent: a failure is final.
  std::optional<RetryPolicy> retry_policy;
  // Seconds; 0 never reads back as a limit.
  std::optional<std::uint32_t> time_limit_secs;
  std::optional<std::uint32_t> soft_time_limit_secs;

  static WorkflowTask create(std::string task_id, std::string workflow_hash, core::ValueMap inputs = {}) {
    WorkflowTask t;
    t.task_id = std::move(task_id);
    t.workflow_hash = std::move(workflow_hash);
    t.inputs = std::move(inputs);
    return t;
  }

  friend bool operator==(const WorkflowTask&, const WorkflowTask&) = default;
};

struct TaskRecord {
  WorkflowTask task;
  TaskStatus status;
  std::string submitted_at;
  std::optional<std::string> claimed_at;
  std::optional<std::string> finished_at;

  friend bool operator==(const TaskRecord&, const TaskRecord&) = default;
};

// A row of _rudivir_tasks as the claim and lookup statements select it.
struct TaskRow {
  std::string task_id;
  std::string workflow_hash;
  std::string inputs;
  std::int32_t priority = 0;
  std::string metadata;
  std::string queue_name;
  std::string status;
  std::optional<std::string> worker_id;
  std::optional<std::string> run_id;
  std::optional<std::string> error;
  std::string submitted_at;
  std::optional<std::string> claimed_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> visibility_timeout;
  std::int32_t attempt = 1;
  std::optional<std::string> retry_policy_json;
  std::optional<std::int32_t> time_limit_secs;
  std::optional<std::int32_t> soft_time_limit_secs;
};

// The strict conversion of a claimed row: inputs, then metadata, then the retry
// policy (read when neither NULL nor empty); the first text that does not read
// fails with Backend "corrupted task inputs JSON for task <id>: <reader error>"
// (likewise "corrupted task metadata JSON", "corrupted retry_policy JSON").
// An attempt below 2 becomes 1; a time limit below 1 becomes absent.
std::expected<WorkflowTask, TaskQueueError> task_from_row(TaskRow row);

// The lenient conversion of status lookups: a text that does not read gives an
// empty map or no policy; the status comes from the status text and its column.
TaskRecord record_from_row(TaskRow row);

// The JSON texts stored with a task.
std::string inputs_json(const core::ValueMap& inputs);
std::string metadata_json(const std::map<std::string, std::string>& metadata);

// The attempt as stored: at least 1, clamped to the integer column.
std::int32_t stored_attempt(std::uint32_t attempt) noexcept;
// A time limit as stored: clamped to 2147483647.
std::optional<std::int32_t> stored_time_limit(std::optional<std::uint32_t> secs) noexcept;

}  // namespace rudivir::task_queue
