#include "task_queue/classify_error.h"

#include <string>

#include "core/log.h"
#include "sql/log_safe_error.h"

namespace rudivir::task_queue {

std::string_view task_queue_error_class(const sql::SqlError& error) noexcept {
  if (error.server_reported()) {
    const auto& code = error.sqlstate();
    if (code && code->size() >= 2 && code->starts_with("23")) return "constraint_violation";
    return "backend_error";
  }
  switch (error.kind()) {
    case sql::SqlErrorKind::Config:
    case sql::SqlErrorKind::Connection: return "connection_failed";
    // On the client side a time-out is only ever the pool's acquire time-out.
    case sql::SqlErrorKind::Timeout: return "pool_timeout";
    default: return "protocol_error";
  }
}

TaskQueueError classify_task_queue_error(std::string_view operation, const sql::SqlError& error) {
  const std::string_view error_class = task_queue_error_class(error);
  if (core::log_enabled(core::LogLevel::Error)) {
    const std::string safe = sql::log_safe_error(error);
    RUDIVIR_LOG(core::LogLevel::Error, "rudivir_core::task_queue", "task queue backend error", {"operation", operation},
                {"error_class", error_class}, {"sql_error", safe});
  }
  std::string message;
  message.reserve(error_class.size() + operation.size() + 20);
  message += error_class;
  message += ": task queue ";
  message += operation;
  message += " failed";
  return TaskQueueError::backend(std::move(message));
}

}  // namespace rudivir::task_queue
