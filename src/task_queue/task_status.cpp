/*
 * Maps a task's state to and from its column text and to its display text, with one detail string
 * carrying whichever of worker id, run id or error belongs to the state.
 */
#include "task_queue/task_status.h"

namespace rudivir::task_queue {

std::string_view TaskStatus::column_text() const noexcept {
  switch (kind) {
    case Kind::Pending: return "pending";
    case Kind::Running: return "running";
    case Kind::Completed: return "completed";
    case Kind::Failed: return "failed";
  }
  return "pending";
}

TaskStatus TaskStatus::from_columns(std::string_view status, const std::optional<std::string>& worker_id,
                                    const std::optional<std::string>& run_id,
                                    const std::optional<std::string>& error) {
  // Only the column that matches the status is used: a pending row that still has an error text
  // yields an empty detail.
  if (status == "running") return running(worker_id.value_or(""));
  if (status == "completed") return completed(run_id.value_or(""));
  if (status == "failed") return failed(error.value_or(""));
  return pending();
}

std::string TaskStatus::to_string() const {
  switch (kind) {
    case Kind::Pending: return "Pending";
    case Kind::Running: return "Running(worker=" + detail + ")";
    case Kind::Completed: return "Completed(run_id=" + detail + ")";
    case Kind::Failed: return "Failed(error=" + detail + ")";
  }
  return {};
}

}  // namespace rudivir::task_queue
