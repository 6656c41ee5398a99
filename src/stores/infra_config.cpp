#include "stores/infra_config.h"

#include <unistd.h>
#include <unicode/ucasemap.h>

#include <cstdlib>
#include <memory>

namespace rudivir::stores {

namespace {

bool valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    const auto c1 = static_cast<unsigned char>(n > 1 ? text[i + 1] : 0);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 >= 0x90)) {
      return false;
    }
    i += n;
  }
  return true;
}

// Full Unicode lowercasing (root locale). The text is valid UTF-8; should ICU
// fail anyway, ASCII lowercasing keeps the words this configuration knows.
std::string lowercase(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_SUCCESS(status) && text.size() < (1u << 28)) {
    std::string out(text.size() * 3 + 4, '\0');
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    if (U_SUCCESS(status) && n >= 0 && static_cast<std::size_t>(n) <= out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
  }
  std::string out(text);
  for (char& c : out) {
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
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::uint64_t> parse_env_unsigned(std::string_view text, std::uint64_t max) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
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
    if (value && !valid_utf8(*value)) return std::nullopt;
    return value;
  };
  InfraConfig config;
  config.database_url = read("RUDIVIR_DATABASE_URL");
  config.checkpoint_policy = lowercase(read("RUDIVIR_CHECKPOINT_POLICY").value_or("never"));
  config.idempotency = lowercase(read("RUDIVIR_IDEMPOTENCY").value_or("none"));
  if (auto workers = read("RUDIVIR_WORKERS")) {
    config.workers = parse_env_unsigned(*workers, UINT64_MAX).value_or(1);
  }
  if (auto id = read("RUDIVIR_WORKER_ID")) {
    config.worker_id = std::move(*id);
  } else {
    auto host = read("HOSTNAME");
    if (!host) host = read("COMPUTERNAME");
    config.worker_id = host.value_or("unknown") + "-" + std::to_string(process_id);
  }
  return config;
}

InfraLevel InfraConfig::level() const noexcept {
  if (!database_url) return InfraLevel::InMemory;
  if (database_url->starts_with("sqlite:")) return InfraLevel::LocalFile;
  if (workers > 1) return InfraLevel::MultiWorker;
  return InfraLevel::SharedState;
}

CheckpointPolicyChoice InfraConfig::parse_checkpoint_policy() const noexcept {
  if (checkpoint_policy == "per_node") return CheckpointPolicyChoice::PerNode;
  if (checkpoint_policy == "per_level") return CheckpointPolicyChoice::PerLevel;
  return CheckpointPolicyChoice::Never;
}

core::IdempotencyKeyStrategy InfraConfig::parse_idempotency() const {
  if (idempotency == "execution_scoped") return core::IdempotencyKeyStrategy::execution_scoped();
  return core::IdempotencyKeyStrategy::none();
}

}  // namespace rudivir::stores
