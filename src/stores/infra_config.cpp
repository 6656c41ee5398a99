/*
 * Turns environment variables into an InfraConfig and derives settings from it. from_env passes
 * the process environment and process id to from_lookup, which reads, validates and lowercases the
 * texts. The level and the parse methods interpret the stored fields on each call, so an unknown
 * policy or idempotency word is kept in the configuration and falls back to its default only when
 * parsed.
 */
#include "stores/infra_config.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "core/unicode_case.h"
#include "utf8/utf8.h"

namespace rudivir::stores {

namespace {

// Full Unicode lowercasing (root locale). Should ICU refuse the text, ASCII lowercasing
// keeps the words this configuration knows.
std::string lowercase(std::string_view text) {
  if (auto lowered = core::unicode_to_lower(text)) return std::move(*lowered);
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters lie outside A to Z and pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view infra_level_kind(InfraLevel level) noexcept {
  switch (level) {
    case InfraLevel::InMemory: return "in_memory";
    case InfraLevel::LocalFile: return "local_file";
    case InfraLevel::SharedState: return "shared_state";
    case InfraLevel::MultiWorker: return "multi_worker";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from a number.
  return "in_memory";
}

std::string_view infra_level_description(InfraLevel level) noexcept {
  switch (level) {
    case InfraLevel::InMemory: return "Level 0 (in-memory)";
    case InfraLevel::LocalFile: return "Level 0.5 (local file)";
    case InfraLevel::SharedState: return "Level 1 (shared state)";
    case InfraLevel::MultiWorker: return "Level 2 (multi-worker)";
  }
  return "Level 0 (in-memory)";
}

std::string_view checkpoint_policy_kind(CheckpointPolicyChoice policy) noexcept {
  switch (policy) {
    case CheckpointPolicyChoice::Never: return "never";
    case CheckpointPolicyChoice::PerLevel: return "per_level";
    case CheckpointPolicyChoice::PerNode: return "per_node";
  }
  return "never";
}

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // std::string.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!utf8::is_valid(text)) return std::nullopt;
  // Returned as a copy, since a later change to the environment may invalidate what getenv points
  // to.
  return std::string(text);
}

std::optional<std::uint64_t> parse_env_unsigned(std::string_view text, std::uint64_t max) noexcept {
  // Only one sign is dropped: "+5" gives 5, "++5" fails at the second plus, and "+" alone is
  // caught as empty.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying so the sum cannot pass `max`. With a max of 255 and a value of 25,
    // digit 5 allows up to (255 - 5) / 10 = 25 and is accepted; digit 6 allows only 24 and is
    // refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

InfraConfig InfraConfig::from_env() { return from_lookup(process_env, static_cast<std::uint64_t>(::getpid())); }

InfraConfig InfraConfig::from_lookup(const EnvLookup& env, std::uint64_t process_id) {
  // A lookup that lets invalid UTF-8 through is treated as if the variable were unset.
  auto read = [&env](std::string_view name) -> std::optional<std::string> {
    auto value = env(name);
    if (value && !utf8::is_valid(*value)) return std::nullopt;
    return value;
  };
  InfraConfig config;
  config.database_url = read("RUDIVIR_DATABASE_URL");
  config.checkpoint_policy = lowercase(read("RUDIVIR_CHECKPOINT_POLICY").value_or("never"));
  config.idempotency = lowercase(read("RUDIVIR_IDEMPOTENCY").value_or("none"));
  if (auto workers = read("RUDIVIR_WORKERS")) {
    // Unparseable text becomes 1, while "0" parses and is stored as 0; level() treats both as not
    // multi-worker.
    config.workers = parse_env_unsigned(*workers, UINT64_MAX).value_or(1);
  }
  // An id that is set is used as it stands, even when empty.
  if (auto id = read("RUDIVIR_WORKER_ID")) {
    config.worker_id = std::move(*id);
  } else {
    auto host = read("HOSTNAME");
    if (!host) host = read("COMPUTERNAME");
    // With host "web1" and process id 42 this gives "web1-42"; without either host variable,
    // "unknown-42".
    config.worker_id = host.value_or("unknown") + "-" + std::to_string(process_id);
  }
  return config;
}

InfraLevel InfraConfig::level() const noexcept {
  if (!database_url) return InfraLevel::InMemory;
  // Tested before the worker count, so a "sqlite:" URL stays LocalFile even with 4 workers. A URL
  // that is set but empty passes both tests above the last return and counts as shared.
  if (database_url->starts_with("sqlite:")) return InfraLevel::LocalFile;
  if (workers > 1) return InfraLevel::MultiWorker;
  return InfraLevel::SharedState;
}

CheckpointPolicyChoice InfraConfig::parse_checkpoint_policy() const noexcept {
  // Matches lowercase only. from_lookup has already lowercased the text, so "PER_NODE" in the
  // environment works, but a configuration filled in by hand must use lowercase.
  if (checkpoint_policy == "per_node") return CheckpointPolicyChoice::PerNode;
  if (checkpoint_policy == "per_level") return CheckpointPolicyChoice::PerLevel;
  return CheckpointPolicyChoice::Never;
}

core::IdempotencyKeyStrategy InfraConfig::parse_idempotency() const {
  if (idempotency == "execution_scoped") return core::IdempotencyKeyStrategy::execution_scoped();
  return core::IdempotencyKeyStrategy::none();
}

}  // namespace rudivir::stores
