// RuntimeConfig: the settings a Runtime is built with (concurrency limits, time limits,
// cycles, conditional execution, idempotency, checkpoints), and ExecuteOpts, the per-call
// soft and hard time limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "core/duration.h"
#include "core/idempotency_key.h"

namespace rudivir::runtime {

enum class ConditionalExecution : std::uint8_t { SkipBranches = 0, EvaluateAll = 1 };
enum class CheckpointPolicy : std::uint8_t { Never = 0, PerLevel = 1, PerNode = 2 };

// The largest permit count of a concurrency limit: 2^61 - 1.
inline constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

// The number of processors online; 4 when the system reports 0 or cannot say.
std::size_t default_max_concurrent_nodes() noexcept;

struct RuntimeConfig {
  // 0 stands for the default (the processor count), as the Python constructor treats it.
  std::size_t max_concurrent_nodes = default_max_concurrent_nodes();
  // 0 likewise resolves to the processor count.
  std::optional<std::size_t> max_concurrent_workflows;
  std::optional<std::size_t> max_nodes_per_workflow;
  std::optional<core::Duration> node_timeout;
  // Per-node limits that replace node_timeout for the named nodes.
  std::unordered_map<std::string, core::Duration> node_timeouts;
  std::optional<core::Duration> workflow_timeout;
  // Used instead of workflow_timeout when set.
  std::optional<core::Duration> max_workflow_duration;
  bool debug = false;
  bool enable_cycles = false;
  ConditionalExecution conditional_execution = ConditionalExecution::SkipBranches;
  core::IdempotencyKeyStrategy idempotency_strategy = core::IdempotencyKeyStrategy::none();
  std::set<std::string, std::less<>> idempotency_exempt_node_types;
  bool reject_unknown_inputs = true;
  bool redact_dead_letter_payloads = true;
  bool purge_checkpoint_on_cancel = true;
  CheckpointPolicy checkpoint_policy = CheckpointPolicy::Never;
};

struct ExecuteOpts {
  // Cooperative: nodes see it through their context. Zero counts as none.
  std::optional<core::Duration> soft_time_limit;
  // Hard limit of the whole call, admission included.
  std::optional<core::Duration> time_limit;
};

}  // namespace rudivir::runtime
