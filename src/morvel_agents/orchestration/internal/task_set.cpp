/*
 * Turns the exception that ended a task into text by rethrowing it; error must hold an exception,
 * since rethrowing null is undefined.
 */
#include "morvel_agents/orchestration/internal/task_set.h"

#include <stdexcept>

namespace rudivir::morvel_agents::internal {

std::string describe_task_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("task panicked: ") + e.what();
  } catch (...) {
    return "task panicked with a non-standard exception";
  }
}

}  // namespace rudivir::morvel_agents::internal
