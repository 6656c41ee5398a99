// A shared, lock-guarded environment: every operation on it holds its lock for the
// whole call, and a training run holds it for the whole run. The holder's thread is
// recorded so a caller can refuse to wait on a lock its own thread already holds.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "rl/environment.h"

namespace rudivir::rl {

class EnvHandle {
 public:
  explicit EnvHandle(std::unique_ptr<Environment> environment) : environment_(std::move(environment)) {}
  EnvHandle(const EnvHandle&) = delete;
  EnvHandle& operator=(const EnvHandle&) = delete;

  // Exclusive use of the environment while it lives.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (handle_ != nullptr) handle_->release();
    }
    Environment& environment() const noexcept { return *handle_->environment_; }
    Environment* operator->() const noexcept { return handle_->environment_.get(); }

   private:
    friend class EnvHandle;
    explicit Guard(EnvHandle* handle) noexcept : handle_(handle) {}
    EnvHandle* handle_;
  };

  // True when the calling thread holds the lock (waiting for it would never end).
  bool held_by_current_thread() const noexcept {
    return holder_.load(std::memory_order_acquire) == std::this_thread::get_id();
  }
  // The lock when it is free now.
  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return acquired();
  }
  // Waits for the lock.
  Guard lock() {
    mutex_.lock();
    return acquired();
  }

 private:
  Guard acquired() {
    holder_.store(std::this_thread::get_id(), std::memory_order_release);
    return Guard(this);
  }
  void release() {
    holder_.store(std::thread::id(), std::memory_order_release);
    mutex_.unlock();
  }

  std::mutex mutex_;
  std::atomic<std::thread::id> holder_{};
  std::unique_ptr<Environment> environment_;
};

}  // namespace rudivir::rl
