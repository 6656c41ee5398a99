// A mutex that remembers a holder that left by an exception: later holders see
// it as poisoned, as the tracker's stores report ("tracker lock poisoned: ...").
#pragma once

#include <exception>
#include <mutex>

namespace rudivir::ml::internal {

inline constexpr const char* kPoisonedLockDetail = "poisoned lock: another task failed inside";

class PoisonMutex {
 public:
  bool poisoned() const noexcept { return poisoned_; }

  // Runs fn under the lock unless the mutex is poisoned (then returns false); an
  // exception leaving fn poisons it. What a PoisonGuard scope does, for a hot path:
  // no count of uncaught exceptions is read on entry and exit.
  template <typename Fn>
  bool run_unless_poisoned(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_) return false;
    try {
      fn();
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

 private:
  friend class PoisonGuard;
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

class PoisonGuard {
 public:
  explicit PoisonGuard(PoisonMutex& m) : m_(m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonGuard() {
    if (std::uncaught_exceptions() > exceptions_) m_.poisoned_ = true;
  }
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;

  bool poisoned() const noexcept { return m_.poisoned_; }

 private:
  PoisonMutex& m_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

}  // namespace rudivir::ml::internal
