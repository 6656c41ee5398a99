/*
 * Builds the display text of a task status from its kind, adding detail for the three kinds other
 * than Pending.
 */
#include "core/task_queue/task_status.h"

namespace rudivir::core {

std::string TaskStatus::to_string() const {
  switch (kind) {
    case Kind::Pending: return "Pending";
    case Kind::Running: return "Running(worker=" + detail + ")";
    case Kind::Completed: return "Completed(run_id=" + detail + ")";
    case Kind::Failed: return "Failed(error=" + detail + ")";
  }
  return {};
}

}  // namespace rudivir::core
