// A mutex that counts as corrupted once an operation was aborted while holding it:
// a structure left half-changed must not be used again. Every later lock() throws
// LockPoisoned with the structure's own text; the service's endpoint reports it.
#pragma once

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace rudivir::a2a::internal {

class LockPoisoned : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class PoisonLock {
 public:
  explicit PoisonLock(std::string_view poison_text) : text_(poison_text) {}

  class Guard {
   public:
    Guard(PoisonLock& owner, bool mutating)
        : owner_(owner), lock_(owner.mutex_), unwinding_(mutating ? std::uncaught_exceptions() : -1) {
      if (owner_.poisoned_) throw LockPoisoned(std::string(owner_.text_));
    }
    ~Guard() {
      if (unwinding_ >= 0 && std::uncaught_exceptions() > unwinding_) owner_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    PoisonLock& owner_;
    std::lock_guard<std::mutex> lock_;
    int unwinding_;
  };

  // For an operation that changes the structure: aborting it poisons the lock.
  Guard lock() { return Guard(*this, true); }
  // For one that only reads: aborting it leaves the structure as it was.
  Guard read() { return Guard(*this, false); }
  bool poisoned() {
    std::lock_guard<std::mutex> l(mutex_);
    return poisoned_;
  }

 private:
  std::string_view text_;
  std::mutex mutex_;
  bool poisoned_ = false;
};

}  // namespace rudivir::a2a::internal
