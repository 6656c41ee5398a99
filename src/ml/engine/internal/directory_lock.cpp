#include "ml/engine/internal/directory_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/debug_text.h"

namespace rudivir::ml::internal {
namespace {

// The directory mutexes by canonical path, and the descriptors of held locks. Both
// are taken by the fork handlers, so a child never copies either half changed.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<DirectoryMutex>> directories;  // guarded by mutex
};
struct HeldLocks {
  std::mutex mutex;
  std::vector<int> fds;  // guarded by mutex
};

// Never destroyed: a fork or a lock may come during the exit.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}
HeldLocks& held_locks() {
  static HeldLocks* h = new HeldLocks;
  return *h;
}

void before_fork() noexcept {
  registry().mutex.lock();
  held_locks().mutex.lock();
}
void after_fork_in_parent() noexcept {
  held_locks().mutex.unlock();
  registry().mutex.unlock();
}
void after_fork_in_child() noexcept {
  HeldLocks& held = held_locks();
  // The child's copies share the parent's locks: closed, they hold nothing here,
  // and the parent's own descriptors end the locks when its calls do.
  for (int fd : held.fds) ::close(fd);
  held.fds.clear();
  renew_directory_mutexes();
  held.mutex.unlock();
  registry().mutex.unlock();
}

void watch_forks() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child); });
}

}  // namespace

// In a forked child, with the registry held: the threads that held any mutex are
// gone, so each starts unlocked (its poison stays).
void renew_directory_mutexes() noexcept {
  for (auto& [key, weak] : registry().directories) {
    if (std::shared_ptr<DirectoryMutex> mutex = weak.lock()) std::construct_at(&mutex->mutex_);
  }
}

std::shared_ptr<DirectoryMutex> directory_mutex(const std::filesystem::path& directory) {
  watch_forks();
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(directory, ec);
  const std::string key = ec ? std::filesystem::absolute(directory, ec).lexically_normal().native()
                             : canonical.native();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Entries of stores that are gone are dropped as they are met.
  for (auto it = r.directories.begin(); it != r.directories.end();) {
    it = it->second.expired() && it->first != key ? r.directories.erase(it) : std::next(it);
  }
  std::weak_ptr<DirectoryMutex>& slot = r.directories[key];
  std::shared_ptr<DirectoryMutex> mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<DirectoryMutex>();
    slot = mutex;
  }
  return mutex;
}

std::optional<DirectoryGuard> DirectoryGuard::acquire(DirectoryMutex& mutex, std::chrono::milliseconds wait) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex.mutex_, std::defer_lock);
  if (!lock.try_lock_for(wait)) return std::nullopt;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return DirectoryGuard(mutex, std::move(lock), std::max(wait - waited, std::chrono::milliseconds{0}));
}

DirectoryGuard::~DirectoryGuard() {
  if (mutex_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) mutex_->poisoned_ = true;
}

std::expected<FileLock, int> FileLock::acquire(int dir_fd, const char* name, std::chrono::milliseconds wait,
                                               Target target) noexcept {
  watch_forks();
  // Opened for writing too: where flock is carried out by record locks (NFS), an
  // exclusive lock needs it. The descriptor is known to the fork handler from its
  // opening on, so no child can copy it unseen.
  const int flags = target == Target::File ? O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
                                           : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  {
    HeldLocks& held = held_locks();
    std::lock_guard guard(held.mutex);
    fd = ::openat(dir_fd, name, flags, 0600);
    if (fd < 0) return std::unexpected(errno);
    try {
      held.fds.push_back(fd);
    } catch (...) {
      ::close(fd);
      return std::unexpected(ENOMEM);
    }
  }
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

MlError lock_error(int error, const std::filesystem::path& lock_path, std::chrono::milliseconds wait,
                   bool in_process) {
  const std::error_code code(error, std::system_category());
  const std::string where = " at path " + core::debug_str(lock_path.native());
  if (error != EWOULDBLOCK) return MlError::io(code, code.message() + where);
  return MlError::io(code, fmt::format("directory is locked by {} (gave up after {} ms){}",
                                       in_process ? "another call of this process" : "another process", wait.count(),
                                       where));
}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  HeldLocks& held = held_locks();
  // Forgotten before it is closed, under the handler's mutex: a child never closes
  // a number reused meanwhile.
  std::lock_guard guard(held.mutex);
  if (auto it = std::find(held.fds.begin(), held.fds.end(), fd_); it != held.fds.end()) held.fds.erase(it);
  ::close(fd_);
}

}  // namespace rudivir::ml::internal
