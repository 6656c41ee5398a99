/*
 * Translates between the columns of a stored task row and the records the queues hand out. Both
 * readers take the row by value, parse its three JSON texts and let plain_fields move the other
 * task columns across; they differ in whether a bad text ends the conversion or is dropped. The
 * stored_ helpers go the other way and fit unsigned numbers into signed 32-bit columns, which the
 * _from_column helpers read back.
 */
#include "task_queue/task.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/record.h"

namespace rudivir::task_queue {

namespace {

std::uint32_t attempt_from_column(std::int32_t attempt) noexcept {
  // The test runs on the signed value, so -1 gives 1 instead of wrapping to 4294967295 in the
  // cast.
  return attempt < 2 ? 1 : static_cast<std::uint32_t>(attempt);
}

std::optional<std::uint32_t> limit_from_column(std::optional<std::int32_t> secs) noexcept {
  if (!secs || *secs < 1) return std::nullopt;
  return static_cast<std::uint32_t>(*secs);
}

bool has_policy_text(const std::optional<std::string>& text) noexcept { return text && !text->empty(); }

// The fields every conversion copies as they are.
WorkflowTask plain_fields(TaskRow& row) {
  // Moves strings out of the row, so the caller must be done with task_id, workflow_hash and
  // queue_name; the JSON texts, status and times stay in place.
  WorkflowTask task;
  task.task_id = std::move(row.task_id);
  task.workflow_hash = std::move(row.workflow_hash);
  task.priority = row.priority;
  task.queue = std::move(row.queue_name);
  task.attempt = attempt_from_column(row.attempt);
  task.time_limit_secs = limit_from_column(row.time_limit_secs);
  task.soft_time_limit_secs = limit_from_column(row.soft_time_limit_secs);
  return task;
}

}  // namespace

std::expected<WorkflowTask, TaskQueueError> task_from_row(TaskRow row) {
  // Holds a reference to the row and puts row.task_id into the message, so it may be used only
  // before plain_fields moves that id away.
  auto corrupted = [&](std::string_view column, const core::JsonError& e) {
    return std::unexpected(
        TaskQueueError::backend(fmt::format("corrupted {} JSON for task {}: {}", column, row.task_id, e.to_string())));
  };
  auto inputs = core::read_json_value_map(row.inputs);
  if (!inputs) return corrupted("task inputs", inputs.error());
  auto metadata = core::record_from_json<std::map<std::string, std::string>>(row.metadata);
  if (!metadata) return corrupted("task metadata", metadata.error());
  std::optional<RetryPolicy> policy;
  if (has_policy_text(row.retry_policy_json)) {
    auto read = RetryPolicy::from_json(*row.retry_policy_json);
    if (!read) return corrupted("retry_policy", read.error());
    policy = std::move(*read);
  }
  WorkflowTask task = plain_fields(row);
  task.inputs = std::move(*inputs);
  task.metadata = std::move(*metadata);
  task.retry_policy = std::move(policy);
  return task;
}

TaskRecord record_from_row(TaskRow row) {
  TaskRecord record;
  if (auto inputs = core::read_json_value_map(row.inputs)) record.task.inputs = std::move(*inputs);
  if (auto metadata = core::record_from_json<std::map<std::string, std::string>>(row.metadata)) {
    record.task.metadata = std::move(*metadata);
  }
  if (has_policy_text(row.retry_policy_json)) {
    if (auto policy = RetryPolicy::from_json(*row.retry_policy_json)) record.task.retry_policy = std::move(*policy);
  }
  record.status = TaskStatus::from_columns(row.status, row.worker_id, row.run_id, row.error);
  record.submitted_at = std::move(row.submitted_at);
  record.claimed_at = std::move(row.claimed_at);
  record.finished_at = std::move(row.finished_at);
  // This replaces record.task as a whole, so the maps and policy parsed above must be carried over
  // first or they would be lost.
  WorkflowTask plain = plain_fields(row);
  plain.inputs = std::move(record.task.inputs);
  plain.metadata = std::move(record.task.metadata);
  plain.retry_policy = std::move(record.task.retry_policy);
  record.task = std::move(plain);
  return record;
}

std::string inputs_json(const core::ValueMap& inputs) { return core::to_json(inputs); }

std::string metadata_json(const std::map<std::string, std::string>& metadata) {
  return core::record_to_json(metadata);
}

std::int32_t stored_attempt(std::uint32_t attempt) noexcept {
  if (attempt < 1) return 1;
  // 3000000000 is stored as 2147483647; a bare cast would make it negative, which reads back as
  // attempt 1.
  return attempt > 2'147'483'647u ? 2'147'483'647 : static_cast<std::int32_t>(attempt);
}

std::optional<std::int32_t> stored_time_limit(std::optional<std::uint32_t> secs) noexcept {
  if (!secs) return std::nullopt;
  // A limit of 0 is stored as 0 and comes back absent through limit_from_column.
  return *secs > 2'147'483'647u ? 2'147'483'647 : static_cast<std::int32_t>(*secs);
}

}  // namespace rudivir::task_queue
