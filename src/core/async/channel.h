// Channel<T>: a bounded multi-producer, multi-consumer queue for coroutines.
//
// Contract:
// - try_send() never waits: it fails with Full at capacity and with Closed after close(); on
//   failure the argument is left untouched, so the caller still owns the item.
// - receive() suspends until an item is buffered or the channel is closed; items come out in
//   the order they were accepted.
// - close() is the producer's end marker: it refuses further sends but keeps what is buffered.
//   Receivers drain every item accepted before close() and only then get Closed. Nothing
//   accepted is ever dropped by close(); destroying the channel drops what is left.
// - receive() honours per-operation cancellation (Asio cancellation slots, `||`, race(),
//   with_timeout()) and then returns Cancelled without taking an item: an item is never lost to
//   a receive whose result a race discards, provided the racing coroutines share a strand.
// - Destroying the channel wakes parked receivers with Cancelled; receivers must not outlive it
//   otherwise.
#pragma once

#include "core/async/error.h"
#include "core/async/internal/wait_core.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace rudivir::core::async {

namespace internal {

template <typename T>
class ChannelCore final : public WaitCore {
 public:
  explicit ChannelCore(std::size_t capacity) : capacity(capacity) {}

  const std::size_t capacity;
  std::deque<T> items;
  bool closed = false;

 protected:
  bool ready_locked() override { return !items.empty() || closed; }
};

}  // namespace internal

template <typename T>
class Channel {
 public:
  // A capacity of 0 is taken as 1: a channel that can hold nothing would refuse every send.
  explicit Channel(std::size_t capacity)
      : core_(std::make_shared<internal::ChannelCore<T>>(capacity == 0 ? 1 : capacity)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  ~Channel() {
    internal::Wakeups wakeups;
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    core_->abort_all_locked(wakeups);
  }

  // Errors: Full, Closed (value not moved from).
  std::expected<void, AsyncError> try_send(T&& value) { return push(std::move(value)); }
  std::expected<void, AsyncError> try_send(const T& value) { return push(value); }

  // Errors: Empty (open, nothing buffered), Closed (closed and drained).
  std::expected<T, AsyncError> try_receive() {
    std::lock_guard lock(core_->mu);
    return pop_locked(*core_);
  }

  // Errors: Closed (closed and drained), Cancelled.
  boost::asio::awaitable<std::expected<T, AsyncError>> receive() {
    std::shared_ptr<internal::ChannelCore<T>> core = core_;
    for (;;) {
      {
        std::lock_guard lock(core->mu);
        auto item = pop_locked(*core);
        if (item || item.error().kind() != AsyncError::Kind::Empty) co_return item;
      }
      const auto result = co_await internal::wait_on(*core);
      if (result == internal::WaitResult::Granted) continue;
      if (result == internal::WaitResult::GrantedButCancelled) {
        // We were woken for an item we will not take: pass the wake-up on.
        internal::Wakeups wakeups;
        std::lock_guard lock(core->mu);
        if (!core->items.empty()) core->wake_one_locked(wakeups);
      }
      co_return std::unexpected(AsyncError(AsyncError::Kind::Cancelled));
    }
  }

  // Refuses further sends; buffered items stay receivable (see the contract above).
  void close() {
    internal::Wakeups wakeups;
    std::lock_guard lock(core_->mu);
    if (core_->closed) return;
    core_->closed = true;
    core_->wake_all_locked(wakeups);
  }

  bool is_closed() const {
    std::lock_guard lock(core_->mu);
    return core_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(core_->mu);
    return core_->items.size();
  }
  std::size_t capacity() const noexcept { return core_->capacity; }

 private:
  template <typename U>
  std::expected<void, AsyncError> push(U&& value) {
    internal::Wakeups wakeups;
    std::lock_guard lock(core_->mu);
    if (core_->closed) return std::unexpected(AsyncError(AsyncError::Kind::Closed));
    if (core_->items.size() >= core_->capacity) {
      return std::unexpected(AsyncError(AsyncError::Kind::Full));
    }
    core_->items.push_back(std::forward<U>(value));
    core_->wake_one_locked(wakeups);
    return {};
  }

  static std::expected<T, AsyncError> pop_locked(internal::ChannelCore<T>& core) {
    if (core.items.empty()) {
      return std::unexpected(
          AsyncError(core.closed ? AsyncError::Kind::Closed : AsyncError::Kind::Empty));
    }
    std::expected<T, AsyncError> item(std::in_place, std::move(core.items.front()));
    core.items.pop_front();
    return item;
  }

  std::shared_ptr<internal::ChannelCore<T>> core_;
};

}  // namespace rudivir::core::async
