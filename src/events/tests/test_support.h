// Helpers for the event-bus tests: a pool to run coroutines on and a thread-safe
// recorder of what handlers received.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "events/domain_event.h"

namespace rudivir::events::testing {

inline core::async::ThreadPoolHost& test_host() {
  static core::async::ThreadPoolHost host("evt-test", 4);
  return host;
}

// Runs a coroutine to its end on the test pool.
template <typename T>
T run(boost::asio::awaitable<T> work) {
  auto result = core::async::block_on(test_host(), std::move(work));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

class Recorder {
 public:
  void add(DomainEvent event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  // Waits until at least `n` events were recorded; false on time-out.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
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
