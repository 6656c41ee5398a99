#include "ml/engine/internal/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/debug_text.h"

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

std::expected<FileLock, int> FileLock::acquire(int dir_fd, const char* name, std::chrono::milliseconds wait) noexcept {
  // Opened for writing too: where flock is carried out by record locks (NFS), an
  // exclusive lock needs it.
  const int fd = ::openat(dir_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  FileLock lock(fd);
  // Polled rather than waited for: a blocking flock has no deadline. The pause
  // grows from a millisecond, so a lock held briefly costs little, to 50 ms.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::chrono::microseconds pause{1000};
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(errno);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(EWOULDBLOCK);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds{50'000});
  }
}

MlError lock_error(int error, const std::filesystem::path& lock_path, std::chrono::milliseconds wait) {
  const std::error_code code(error, std::system_category());
  const std::string where = " at path " + core::debug_str(lock_path.native());
  if (error != EWOULDBLOCK) return MlError::io(code, code.message() + where);
  return MlError::io(code, fmt::format("directory is locked by another process (gave up after {} ms){}",
                                       wait.count(), where));
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace rudivir::ml::internal
