/*
 * Builds the claim texts that vary with the number of queue names. Only the count shapes the SQL;
 * the names are bound as parameters, and a count of zero drops the queue filter.
 */
#include "task_queue/internal/statements.h"

#include <fmt/format.h>

namespace rudivir::task_queue::internal {

std::string postgres_claim_sql(std::size_t queue_count) {
  std::string sql =
      "UPDATE _rudivir_tasks SET status = 'running', worker_id = $1, claimed_at = $2, visibility_timeout = $3 "
      "WHERE task_id = (\n"
      "SELECT task_id FROM _rudivir_tasks\n";
  if (queue_count == 0) {
    sql += "WHERE status = 'pending'\n";
  } else {
    sql += "WHERE status = 'pending' AND queue_name IN (";
    for (std::size_t i = 0; i < queue_count; ++i) {
      if (i > 0) sql += ", ";
      // $1 to $3 belong to the SET list, so two queues give "IN ($4, $5)".
      fmt::format_to(std::back_inserter(sql), "${}", i + 4);
    }
    sql += ")\n";
  }
  // $2 is used again as the current time. SKIP LOCKED passes over rows another transaction is
  // claiming instead of waiting for them.
  sql +=
      "AND (visible_after IS NULL OR visible_after <= $2)\n"
      "ORDER BY priority ASC, submitted_at ASC\n"
      "LIMIT 1\n"
      "FOR UPDATE SKIP LOCKED\n"
      ")\n"
      "RETURNING " RUDIVIR_TASK_COLUMNS;
  return sql;
}

std::string sqlite_claim_select_sql(std::size_t queue_count) {
  if (queue_count == 0) {
    return "SELECT task_id FROM _rudivir_tasks WHERE status = 'pending' AND (visible_after IS NULL OR "
           "visible_after <= ?) ORDER BY priority ASC, submitted_at ASC LIMIT 1";
  }
  std::string sql = "SELECT task_id FROM _rudivir_tasks WHERE status = 'pending' AND queue_name IN (";
  for (std::size_t i = 0; i < queue_count; ++i) sql += i > 0 ? ", ?" : "?";
  sql += ") AND (visible_after IS NULL OR visible_after <= ?) ORDER BY priority ASC, submitted_at ASC LIMIT 1";
  return sql;
}

}  // namespace rudivir::task_queue::internal
