// InfraConfig: the infrastructure settings read from the process environment
// (RUDIVIR_DATABASE_URL, RUDIVIR_CHECKPOINT_POLICY, RUDIVIR_IDEMPOTENCY,
// RUDIVIR_WORKERS, RUDIVIR_WORKER_ID), and what is derived from them: the
// infrastructure level, the runtime's checkpoint policy and its idempotency
// strategy. Reading never fails: an absent, non-UTF-8 or unparseable value takes
// its default.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/idempotency_key.h"

namespace rudivir::stores {

enum class InfraLevel : std::uint8_t { InMemory, LocalFile, SharedState, MultiWorker };

// "in_memory", "local_file", "shared_state", "multi_worker".
std::string_view infra_level_kind(InfraLevel level) noexcept;
// "Level 0 (in-memory)", "Level 0.5 (local file)", "Level 1 (shared state)",
// "Level 2 (multi-worker)".
std::string_view infra_level_description(InfraLevel level) noexcept;

// When the runtime writes checkpoints. The values match the runtime's own
// CheckpointPolicy, which lives above this library.
enum class CheckpointPolicyChoice : std::uint8_t { Never = 0, PerLevel = 1, PerNode = 2 };
// "never", "per_level", "per_node".
std::string_view checkpoint_policy_kind(CheckpointPolicyChoice policy) noexcept;

// Reads one variable: none when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> process_env(std::string_view name);

// An unsigned decimal: at most one leading "+", then ASCII digits only, fitting
// `max`; none otherwise (empty text included).
std::optional<std::uint64_t> parse_env_unsigned(std::string_view text, std::uint64_t max) noexcept;

struct InfraConfig {
  std::string checkpoint_policy = "never";  // lowercased, not yet parsed
  std::string idempotency = "none";         // lowercased, not yet parsed
  std::string worker_id;
  std::optional<std::string> database_url;
  std::uint64_t workers = 1;

  static InfraConfig from_env();
  // The same over another environment and process id (tests, embedders).
  static InfraConfig from_lookup(const EnvLookup& env, std::uint64_t process_id);

  // No URL: InMemory; a URL beginning "sqlite:" (case-sensitive): LocalFile;
  // more than one worker: MultiWorker; otherwise SharedState.
  InfraLevel level() const noexcept;
  // "per_node" and "per_level" exactly; anything else is Never.
  CheckpointPolicyChoice parse_checkpoint_policy() const noexcept;
  // "execution_scoped" exactly; anything else is no idempotency keys.
  core::IdempotencyKeyStrategy parse_idempotency() const;

  friend bool operator==(const InfraConfig&, const InfraConfig&) = default;
};

}  // namespace rudivir::stores
