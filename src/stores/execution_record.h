// ExecutionRecord: one workflow run as the execution stores keep it (status, start
// and end, duration, node count, error, text annotations), its status and the
// search filters of ExecutionQuery.
//
// Timestamps are utc_now_text texts; every ordering and range test on started_at
// compares the texts byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rudivir::stores {

enum class ExecutionStatus : std::uint8_t { Running, Completed, Failed, Cancelled };

// "Running", "Completed", "Failed", "Cancelled".
std::string_view execution_status_text(ExecutionStatus status) noexcept;
// The inverse of execution_status_text (exact case); none for any other text.
std::optional<ExecutionStatus> parse_execution_status(std::string_view text) noexcept;

using TextMap = std::unordered_map<std::string, std::string>;

struct ExecutionRecord {
  std::string run_id;
  std::string workflow_hash;
  ExecutionStatus status = ExecutionStatus::Running;
  std::string started_at;
  std::optional<std::string> completed_at;
  std::optional<std::int64_t> duration_us;
  std::uint64_t node_count = 0;
  std::optional<std::string> error;
  TextMap metadata;

  // started_at now; no end, duration or error; no metadata.
  static ExecutionRecord create(std::string run_id, std::string workflow_hash, ExecutionStatus status,
                                std::uint64_t node_count);

  friend bool operator==(const ExecutionRecord&, const ExecutionRecord&) = default;
};

// Filters of a search; all present filters must hold, an empty query matches every
// record.
struct ExecutionQuery {
  static constexpr std::size_t kDefaultLimit = 100;

  std::optional<ExecutionStatus> status;
  std::optional<std::string> since;  // started_at >= since
  std::optional<std::string> until;  // started_at < until
  std::optional<std::string> workflow_hash;
  TextMap metadata;  // every pair present in the record with an identical value
  std::size_t limit = kDefaultLimit;

  ExecutionQuery& with_status(ExecutionStatus value) & { status = value; return *this; }
  ExecutionQuery& with_since(std::string value) & { since = std::move(value); return *this; }
  ExecutionQuery& with_until(std::string value) & { until = std::move(value); return *this; }
  ExecutionQuery& with_limit(std::size_t value) & { limit = value; return *this; }
  ExecutionQuery& with_workflow_hash(std::string value) & { workflow_hash = std::move(value); return *this; }
  ExecutionQuery&& with_status(ExecutionStatus value) && { return std::move(with_status(value)); }
  ExecutionQuery&& with_since(std::string value) && { return std::move(with_since(std::move(value))); }
  ExecutionQuery&& with_until(std::string value) && { return std::move(with_until(std::move(value))); }
  ExecutionQuery&& with_limit(std::size_t value) && { return std::move(with_limit(value)); }
  ExecutionQuery&& with_workflow_hash(std::string value) && {
    return std::move(with_workflow_hash(std::move(value)));
  }

  // Whether `record` passes every present filter (status, since, until,
  // workflow_hash, metadata, in that order); the limit is not looked at.
  bool matches(const ExecutionRecord& record) const;

  friend bool operator==(const ExecutionQuery&, const ExecutionQuery&) = default;
};

}  // namespace rudivir::stores
