// Support for the task queues: decoding the JSON columns of a stored task row,
// the host name a worker reports, and the heartbeat cut-off text.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/retry_policy.h"
#include "core/task_queue/task_queue_error.h"
#include "core/value.h"

namespace rudivir::core {

// The three JSON columns of a task row, decoded.
struct TaskRowJson {
  ValueMap inputs;
  std::map<std::string, std::string> metadata;
  std::optional<RetryPolicy> retry_policy;
};

// Reads `inputs`, then `metadata`, then the optional `retry_policy`; the first
// failure is a backend error naming the column and the task ("corrupted task
// inputs JSON for task t: <reader message>"), and nothing is returned.
std::expected<TaskRowJson, TaskQueueError> decode_task_row_json(std::string_view task_id,
                                                                std::string_view inputs_json,
                                                                std::string_view metadata_json,
                                                                std::optional<std::string_view> retry_policy_json);

// HOSTNAME when set and valid UTF-8, else HOST under the same condition, else "unknown".
std::string worker_host_name();

// Now minus `seconds` in whole seconds (never before the epoch) as
// "2024-02-29T23:59:30Z": heartbeats older than this count as dead.
std::string heartbeat_cutoff_text(std::uint64_t seconds);

}  // namespace rudivir::core
