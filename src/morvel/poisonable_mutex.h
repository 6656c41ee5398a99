// An exclusive lock that stays poisoned once an exception left a region it guarded, so that
// state a failure may have left half-changed is never reached again through it.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace rudivir::morvel {

class PoisonableMutex {
 public:
  // Runs `work` under the lock and answers its result, or nullopt without running it when
  // the lock is poisoned. An exception from `work` poisons the lock and propagates.
  template <typename Work>
  auto enter(Work&& work) -> std::optional<decltype(work())> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    try {
      return std::forward<Work>(work)();
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
};

}  // namespace rudivir::morvel
