// One mutex per store directory, shared by every store of the process opened on
// that directory (keyed by its canonical path), so their read-modify-write
// steps on its files never interleave; and an advisory lock on a file of the
// directory, taken beside it, so those of other processes do not either. A
// caller waits for both within one bound: the time spent on the mutex counts
// against the wait for the file lock.
//
// A child forked while a lock is held keeps none of it: the child's copies of
// held lock descriptors are closed as it starts (the lock stays the parent's
// until its call ends), and every directory mutex is made afresh in the child,
// since the threads that held them there are gone.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ml/core/error.h"

namespace rudivir::ml::internal {

// How long a store waits for a directory's lock before it gives up: a stopped
// writer or a lock file planted by someone else must not stop the caller for
// ever. One bound for the whole wait of a call, within the process and outside.
inline constexpr std::chrono::milliseconds kLockWait{10'000};

// The process's mutex of one directory. A holder that left by an exception
// poisons it: later holders see it as poisoned.
class DirectoryMutex {
 public:
  bool poisoned() const noexcept { return poisoned_; }

 private:
  friend class DirectoryGuard;
  friend void renew_directory_mutexes() noexcept;
  std::timed_mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

// Used by the fork handler in the child: every directory mutex starts unlocked.
void renew_directory_mutexes() noexcept;

// The directory must exist (it is canonicalised); a path that cannot be
// resolved is used as given.
std::shared_ptr<DirectoryMutex> directory_mutex(const std::filesystem::path& directory);

// A directory's mutex, held until the object goes; an exception leaving the
// holder's scope poisons it.
class DirectoryGuard {
 public:
  // Empty when the mutex stayed held for all of `wait`.
  static std::optional<DirectoryGuard> acquire(DirectoryMutex& mutex, std::chrono::milliseconds wait = kLockWait);
  DirectoryGuard(DirectoryGuard&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_),
        left_(other.left_) {}
  DirectoryGuard& operator=(DirectoryGuard&&) = delete;
  ~DirectoryGuard();

  bool poisoned() const noexcept { return mutex_->poisoned_; }
  // What is left of the wait, for the file lock taken next.
  std::chrono::milliseconds remaining_wait() const noexcept { return left_; }

 private:
  DirectoryGuard(DirectoryMutex& mutex, std::unique_lock<std::timed_mutex> lock, std::chrono::milliseconds left)
      : mutex_(&mutex), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()), left_(left) {}
  DirectoryMutex* mutex_;
  std::unique_lock<std::timed_mutex> lock_;
  int exceptions_;
  std::chrono::milliseconds left_;
};

// The name of the lock file a store keeps in the directories it locks.
inline constexpr const char* kLockFileName = ".lock";

// An exclusive flock on the file `name` of the directory `dir_fd` (AT_FDCWD for
// a path), created with mode 0600 when missing and never through a link; or, as
// a directory lock, on the directory `name` itself (never through a link, never
// created). Held until the object goes; a child forked meanwhile closes its copy
// of the descriptor as it starts, so it never holds the lock.
class FileLock {
 public:
  enum class Target { File, Directory };
  // Tries for the lock until `wait` has passed, without blocking in between; the
  // error is the errno value, EWOULDBLOCK when the lock stayed held throughout.
  static std::expected<FileLock, int> acquire(int dir_fd, const char* name,
                                              std::chrono::milliseconds wait = kLockWait,
                                              Target target = Target::File) noexcept;
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  // Closing the file releases the lock.
  ~FileLock();

  // The locked file's descriptor, still the object's.
  int fd() const noexcept { return fd_; }

 private:
  explicit FileLock(int fd) noexcept : fd_(fd) {}
  int fd_;
};

// The error of a failed acquire of `lock_path`: for a lock that stayed held,
// "directory is locked by another process" with the wait and the path (or "by
// another call of this process" when the process's own mutex stayed held); else
// the system's text at the path.
MlError lock_error(int error, const std::filesystem::path& lock_path, std::chrono::milliseconds wait = kLockWait,
                   bool in_process = false);

}  // namespace rudivir::ml::internal
