// One memory handle over the agent core's session, shared and persistent memories: the
// back-end is chosen explicitly or from a small configuration, and every operation is
// forwarded to it unchanged.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/agent_memory.h"

namespace rudivir::morvel_agents {

struct UnifiedMemoryConfig {
  bool persistence = false;
  bool shared = false;  // ignored when persistence is on
  std::optional<std::string> path;
  std::string format = "json";
};

class UnifiedMemory final : public morvel::AgentMemory {
 public:
  static std::shared_ptr<UnifiedMemory> session();
  static std::shared_ptr<UnifiedMemory> shared();
  // `format` is "json" or "sqlite" in any case.
  static std::expected<std::shared_ptr<UnifiedMemory>, morvel::AgentError> persistent(std::string path, std::string_view format);
  static std::expected<std::shared_ptr<UnifiedMemory>, morvel::AgentError> automatic(const UnifiedMemoryConfig& config);

  // "session", "shared", "persistent".
  std::string_view backend_name() const noexcept { return backend_name_; }

  Result<void> store(std::string key, core::Value value) override;
  Result<std::optional<core::Value>> retrieve(std::string key) override;
  Result<void> remove(std::string key) override;
  Result<std::vector<std::string>> keys() override;
  Result<void> clear() override;

 private:
  UnifiedMemory(std::shared_ptr<morvel::AgentMemory> backend, std::string_view name)
      : backend_(std::move(backend)), backend_name_(name) {}
  std::shared_ptr<morvel::AgentMemory> backend_;
  std::string_view backend_name_;
};

}  // namespace rudivir::morvel_agents
