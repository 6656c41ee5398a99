// One mutex per store directory, shared by every store of the process opened on
// that directory (keyed by its canonical path), so their read-modify-write
// steps on its files never interleave; and an advisory lock on a file of the
// directory, taken beside it, so those of other processes do not either.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <utility>

#include "ml/engine/internal/poison_mutex.h"

namespace rudivir::ml::internal {

// The directory must exist (it is canonicalised); a path that cannot be
// resolved is used as given.
std::shared_ptr<PoisonMutex> directory_mutex(const std::filesystem::path& directory);

// The name of the lock file a store keeps in the directories it locks.
inline constexpr const char* kLockFileName = ".lock";

// An exclusive flock on the file `name` of the directory `dir_fd` (AT_FDCWD for
// a path), created with mode 0600 when missing and never through a link; held
// until the object goes. The file is opened for each lock, so a child forked
// while a lock is held does not share it.
class FileLock {
 public:
  // Waits for the lock; the error is the errno value.
  static std::expected<FileLock, int> acquire(int dir_fd, const char* name) noexcept;
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  // Closing the file releases the lock.
  ~FileLock();

 private:
  explicit FileLock(int fd) noexcept : fd_(fd) {}
  int fd_;
};

}  // namespace rudivir::ml::internal
