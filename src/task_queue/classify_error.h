// classify_task_queue_error: how the SQL task queue turns a failure of the SQL
// client into its backend error. The caller sees only the error class and the
// operation ("pool_timeout: task queue claim_query failed"); the driver's text,
// made log-safe, goes to one error-level event "task queue backend error"
// (target rudivir_core::task_queue, fields operation, error_class, sql_error).
#pragma once

#include <string_view>

#include "sql/error.h"
#include "task_queue/task_queue_error.h"

namespace rudivir::task_queue {

// "connection_failed", "pool_timeout", "constraint_violation", "backend_error" or
// "protocol_error", decided by the error's kind alone (and, for an error the
// database reported, by the first two characters of its code).
std::string_view task_queue_error_class(const sql::SqlError& error) noexcept;

// Logs the event and returns Backend "<class>: task queue <operation> failed".
TaskQueueError classify_task_queue_error(std::string_view operation, const sql::SqlError& error);

}  // namespace rudivir::task_queue
