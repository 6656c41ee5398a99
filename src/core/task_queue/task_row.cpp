/*
 * Turns the text columns of a stored task row into typed values and supplies two short texts, a
 * host name and a cut-off time. The decoder stops at the first column that fails, so a caller gets
 * either the whole row or one error. The host name lookup treats an unset variable and a malformed
 * one alike.
 */
#include "core/task_queue/task_row.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/durability/utc_text.h"
#include "core/internal/utf8.h"
#include "core/json.h"
#include "core/record.h"

namespace rudivir::core {

std::expected<TaskRowJson, TaskQueueError> decode_task_row_json(std::string_view task_id,
                                                                std::string_view inputs_json,
                                                                std::string_view metadata_json,
                                                                std::optional<std::string_view> retry_policy_json) {
  auto corrupted = [&](std::string_view column, const JsonError& e) {
    return std::unexpected(
        TaskQueueError::backend(fmt::format("corrupted {} JSON for task {}: {}", column, task_id, e.to_string())));
  };
  TaskRowJson out;
  auto inputs = read_json_value_map(inputs_json);
  if (!inputs) return corrupted("task inputs", inputs.error());
  out.inputs = std::move(*inputs);
  auto metadata = record_from_json<std::map<std::string, std::string>>(metadata_json);
  if (!metadata) return corrupted("task metadata", metadata.error());
  out.metadata = std::move(*metadata);
  // An absent column leaves the policy empty; a column that is present must parse, or the whole
  // row is refused.
  if (retry_policy_json) {
    auto policy = RetryPolicy::from_json(*retry_policy_json);
    if (!policy) return corrupted("retry_policy", policy.error());
    out.retry_policy = std::move(*policy);
  }
  return out;
}

namespace {

std::optional<std::string> utf8_env(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view s(raw);
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = internal::decode_utf8(s, i, cp);
    // One malformed sequence drops the whole variable. A zero length would also never advance the
    // loop.
    if (n == 0) return std::nullopt;
    i += n;
  }
  return std::string(s);
}

}  // namespace

std::string worker_host_name() {
  // A variable set to the empty string counts as found, so HOST is not tried then.
  if (auto h = utf8_env("HOSTNAME")) return *h;
  if (auto h = utf8_env("HOST")) return *h;
  return "unknown";
}

std::string heartbeat_cutoff_text(std::uint64_t seconds) { return utc_cutoff_text(seconds); }

}  // namespace rudivir::core
