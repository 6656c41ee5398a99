/*
 * Converts run statuses to and from text, creates records stamped with the current time, and tests
 * records against a query. Parsing goes through the formatting function, so both directions share
 * one set of spellings.
 */
#include "stores/execution_record.h"

#include "core/durability/utc_text.h"

namespace rudivir::stores {

std::string_view execution_status_text(ExecutionStatus status) noexcept {
  switch (status) {
    case ExecutionStatus::Running: return "Running";
    case ExecutionStatus::Completed: return "Completed";
    case ExecutionStatus::Failed: return "Failed";
    case ExecutionStatus::Cancelled: return "Cancelled";
  }
  // Reached only by a value outside the enum, such as one cast from an integer.
  return "Running";
}

std::optional<ExecutionStatus> parse_execution_status(std::string_view text) noexcept {
  // A new status must join this list as well as the switch, or its text parses as none.
  for (ExecutionStatus status : {ExecutionStatus::Running, ExecutionStatus::Completed, ExecutionStatus::Failed,
                                 ExecutionStatus::Cancelled}) {
    if (execution_status_text(status) == text) return status;
  }
  return std::nullopt;
}

ExecutionRecord ExecutionRecord::create(std::string run_id, std::string workflow_hash, ExecutionStatus status,
                                        std::uint64_t node_count) {
  ExecutionRecord record;
  record.run_id = std::move(run_id);
  record.workflow_hash = std::move(workflow_hash);
  record.status = status;
  record.started_at = core::utc_now_text();
  record.node_count = node_count;
  return record;
}

bool ExecutionQuery::matches(const ExecutionRecord& record) const {
  if (status && record.status != *status) return false;
  if (since && record.started_at < *since) return false;
  // The range is half-open: a record started exactly at since passes and one at until fails, so
  // adjoining windows share no record.
  if (until && !(record.started_at < *until)) return false;
  if (workflow_hash && record.workflow_hash != *workflow_hash) return false;
  for (const auto& [key, value] : metadata) {
    auto it = record.metadata.find(key);
    if (it == record.metadata.end() || it->second != value) return false;
  }
  return true;
}

}  // namespace rudivir::stores
