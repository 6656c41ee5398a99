/*
 * Builds a memory handle around one of three back-ends and passes the AgentMemory operations
 * straight to it. Each factory creates the back-end and wraps it through the private constructor,
 * and automatic picks among those factories from a configuration. Opening persistent memory can
 * fail, so that route returns an expected, while session and shared return the pointer itself.
 */
#include "morvel_agents/dx/unified_memory.h"

#include "morvel/memory_backend.h"
#include "morvel/persistent_memory.h"

namespace rudivir::morvel_agents {

using morvel::AgentError;

std::shared_ptr<UnifiedMemory> UnifiedMemory::session() {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new. The name
  // is kept as a view, so it has to be a string literal or something else that outlives the
  // handle.
  return std::shared_ptr<UnifiedMemory>(new UnifiedMemory(std::make_shared<morvel::SessionMemory>(), "session"));
}

std::shared_ptr<UnifiedMemory> UnifiedMemory::shared() {
  return std::shared_ptr<UnifiedMemory>(new UnifiedMemory(std::make_shared<morvel::SharedMemory>(), "shared"));
}

std::expected<std::shared_ptr<UnifiedMemory>, AgentError> UnifiedMemory::persistent(std::string path,
                                                                                    std::string_view format) {
  // The format is checked first, so an unknown one returns before anything is opened at the path.
  auto parsed = morvel::parse_persistence_format(format);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto backend = morvel::open_persistent_memory(std::move(path), *parsed);
  if (!backend) return std::unexpected(std::move(backend.error()));
  return std::shared_ptr<UnifiedMemory>(
      new UnifiedMemory(std::make_shared<morvel::PersistentMemory>(std::move(*backend)), "persistent"));
}

std::expected<std::shared_ptr<UnifiedMemory>, AgentError> UnifiedMemory::automatic(const UnifiedMemoryConfig& config) {
  if (config.persistence) {
    // Asking for persistence without a path is an error, not a fall back to another back-end.
    if (!config.path) return std::unexpected(AgentError::configuration("UnifiedMemory::auto requires 'path' when persistence=true"));
    return persistent(*config.path, config.format);
  }
  return config.shared ? shared() : session();
}

UnifiedMemory::Result<void> UnifiedMemory::store(std::string key, core::Value value) {
  return backend_->store(std::move(key), std::move(value));
}
UnifiedMemory::Result<std::optional<core::Value>> UnifiedMemory::retrieve(std::string key) {
  return backend_->retrieve(std::move(key));
}
UnifiedMemory::Result<void> UnifiedMemory::remove(std::string key) { return backend_->remove(std::move(key)); }
UnifiedMemory::Result<std::vector<std::string>> UnifiedMemory::keys() { return backend_->keys(); }
UnifiedMemory::Result<void> UnifiedMemory::clear() { return backend_->clear(); }

}  // namespace rudivir::morvel_agents
