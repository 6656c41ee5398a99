#include "ml/engine/internal/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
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

std::expected<FileLock, int> FileLock::acquire(int dir_fd, const char* name) noexcept {
  // Opened for writing too: where flock is carried out by record locks (NFS), an
  // exclusive lock needs it.
  const int fd = ::openat(dir_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return lock;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace rudivir::ml::internal
