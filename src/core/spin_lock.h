// A lock for critical sections of a few instructions taken by two or more busy threads at
// once: a thread that finds it taken spins a moment for it instead of sleeping in the kernel
// and being woken by the holder's unlock, and sleeps only when the holder is held up
// (preempted). The unlock makes a system call only when someone sleeps on it.
#pragma once

#include "core/spin_pause.h"

#include <atomic>

namespace rudivir::core {

class SpinLock {
 public:
  void lock() noexcept {
    for (int spins = 0; spins < kSpins; ++spins) {
      // Tried only when seen free: a waiter writing the lock's line while it spins would
      // take that line from the holder, slowing the very unlock it waits for.
      int free = kFree;
      if (state_.load(std::memory_order_relaxed) == kFree &&
          state_.compare_exchange_weak(free, kLocked, std::memory_order_acquire, std::memory_order_relaxed))
        return;
      spin_pause();
    }
    // Marked as waited for, so the unlock that frees it wakes a sleeper.
    while (state_.exchange(kWaited, std::memory_order_acquire) != kFree) state_.wait(kWaited, std::memory_order_relaxed);
  }
  bool try_lock() noexcept {
    int free = kFree;
    return state_.compare_exchange_strong(free, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kWaited) state_.notify_one();
  }

 private:
  static constexpr int kFree = 0, kLocked = 1, kWaited = 2;
  static constexpr int kSpins = 200;
  std::atomic<int> state_{kFree};
};

}  // namespace rudivir::core
