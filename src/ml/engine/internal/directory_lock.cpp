#include "ml/engine/internal/directory_lock.h"

#include <map>
#include <mutex>
#include <string>

namespace rudivir::ml::internal {

std::shared_ptr<PoisonMutex> directory_mutex(const std::filesystem::path& directory) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<PoisonMutex>> registry;
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(directory, ec);
  const std::string key = ec ? std::filesystem::absolute(directory, ec).lexically_normal().native()
                             : canonical.native();
  std::lock_guard lock(registry_mutex);
  // Entries of stores that are gone are dropped as they are met.
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() && it->first != key ? registry.erase(it) : std::next(it);
  }
  std::weak_ptr<PoisonMutex>& slot = registry[key];
  std::shared_ptr<PoisonMutex> mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<PoisonMutex>();
    slot = mutex;
  }
  return mutex;
}

}  // namespace rudivir::ml::internal
