// One mutex per store directory, shared by every store of the process opened on
// that directory (keyed by its canonical path), so their read-modify-write
// steps on its files never interleave; and an advisory lock on a file of the
// directory, taken beside it, so those of other processes do not either.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <utility>

#include "ml/core/error.h"
#include "ml/engine/internal/poison_mutex.h"

namespace rudivir::ml::internal {

// The directory must exist (it is canonicalised); a path that cannot be
// resolved is used as given.
std::shared_ptr<PoisonMutex> directory_mutex(const std::filesystem::path& directory);

// The name of the lock file a store keeps in the directories it locks.
inline constexpr const char* kLockFileName = ".lock";

// How long a store waits for another process's lock before it gives up: a
// stopped writer or a lock file planted by someone else must not stop the
// caller for ever.
inline constexpr std::chrono::milliseconds kLockWait{10'000};

// An exclusive flock on the file `name` of the directory `dir_fd` (AT_FDCWD for
// a path), created with mode 0600 when missing and never through a link; held
// until the object goes. The file is opened for each lock, so a child forked
// while a lock is held does not share it.
class FileLock {
 public:
  // Tries for the lock until `wait` has passed, without blocking in between; the
  // error is the errno value, EWOULDBLOCK when the lock stayed held throughout.
  static std::expected<FileLock, int> acquire(int dir_fd, const char* name,
                                              std::chrono::milliseconds wait = kLockWait) noexcept;
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  // Closing the file releases the lock.
  ~FileLock();

 private:
  explicit FileLock(int fd) noexcept : fd_(fd) {}
  int fd_;
};

// The error of a failed acquire of `lock_path`: for a lock that stayed held,
// "directory is locked by another process" with the wait and the path; else the
// system's text at the path.
MlError lock_error(int error, const std::filesystem::path& lock_path, std::chrono::milliseconds wait = kLockWait);

}  // namespace rudivir::ml::internal
