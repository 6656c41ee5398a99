// TaskStatus: the state of one task of the task queues. Its column text is
// "pending", "running", "completed" or "failed"; its display text, which the
// in-process queue puts into its transition errors, is "Pending",
// "Running(worker=w1)", "Completed(run_id=r)" or "Failed(error=boom)" (the
// payload inserted as it is, without quotes or escapes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace rudivir::task_queue {

struct TaskStatus {
  enum class Kind : std::uint8_t { Pending, Running, Completed, Failed };
  Kind kind = Kind::Pending;
  // Running: the worker id; Completed: the run id; Failed: the error text.
  std::string detail;

  static TaskStatus pending() { return {}; }
  static TaskStatus running(std::string worker_id) { return {Kind::Running, std::move(worker_id)}; }
  static TaskStatus completed(std::string run_id) { return {Kind::Completed, std::move(run_id)}; }
  static TaskStatus failed(std::string error) { return {Kind::Failed, std::move(error)}; }

  // The status column's text for this state.
  std::string_view column_text() const noexcept;
  // The state a stored row shows: the status text with the value of its column
  // (worker_id, run_id or error; NULL is the empty text). A status text outside the
  // four reads as Pending.
  static TaskStatus from_columns(std::string_view status, const std::optional<std::string>& worker_id,
                                 const std::optional<std::string>& run_id, const std::optional<std::string>& error);

  std::string to_string() const;

  friend bool operator==(const TaskStatus&, const TaskStatus&) = default;
};

}  // namespace rudivir::task_queue
