// Helpers for the event-bus tests: the shared coroutine runner and a thread-safe
// recorder of what handlers received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "events/domain_event.h"
#include "test_support/run.h"

namespace rudivir::events::testing {

using test_support::run;

class Recorder {
 public:
  void add(DomainEvent event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  // Waits until at least `n` events were recorded; false on time-out.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  std::vector<DomainEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<DomainEvent> events_;
};

}  // namespace rudivir::events::testing
