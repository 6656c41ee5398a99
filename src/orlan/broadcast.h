// Broadcast<T>: a multi-producer channel where every receiver sees every value sent after it
// subscribed. Values are stored once, in a ring of `capacity` rounded up to a power of two;
// a receiver that falls more than that far behind loses the oldest values, and its next
// receive reports how many (Lagged) before it continues from the oldest value still kept.
//
//   Broadcast<Msg> ch(100);            // ring of 128
//   auto rx = ch.subscribe();
//   ch.send(msg);                      // number of receivers, 0 (and nothing kept) without any
//   auto got = co_await rx.receive();  // Msg, or Lagged(n), or Closed
//
// send() never waits. Receivers may live on any executor; receive() honours Asio
// per-operation cancellation.
#pragma once

#include "core/async/channel.h"

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace rudivir::orlan {

struct BroadcastRecvError {
  enum class Kind : std::uint8_t { Empty, Lagged, Closed, Cancelled };
  Kind kind;
  std::uint64_t missed = 0;  // Lagged: values lost
};

template <typename T>
class Broadcast {
  struct ReceiverState {
    std::uint64_t next = 0;
    // A wake-up signal: holds at most one token, so a send to a sleeping receiver costs one
    // try_send. It may be shared with other sources the receiver's owner waits on.
    std::shared_ptr<core::async::Channel<char>> wake;
  };
  struct Core {
    std::mutex mu;
    std::vector<std::shared_ptr<const T>> ring;
    std::uint64_t next_seq = 0;
    std::vector<std::shared_ptr<ReceiverState>> receivers;
    bool closed = false;
  };

 public:
  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        leave();
        core_ = std::move(other.core_);
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { leave(); }

    // Never waits: a value, or Empty, Lagged or Closed.
    std::expected<T, BroadcastRecvError> try_receive() {
      std::lock_guard lock(core_->mu);
      auto got = take_locked();
      if (!got) return std::unexpected(got.error());
      return T(**got);
    }

    // The same, sharing the stored value instead of copying it (one copy per receiver adds
    // up on a wide fan-out).
    std::expected<std::shared_ptr<const T>, BroadcastRecvError> try_receive_shared() {
      std::lock_guard lock(core_->mu);
      return take_locked();
    }

    boost::asio::awaitable<std::expected<T, BroadcastRecvError>> receive() {
      for (;;) {
        {
          std::lock_guard lock(core_->mu);
          auto got = take_locked();
          if (got) co_return T(**got);
          if (got.error().kind != BroadcastRecvError::Kind::Empty) co_return std::unexpected(got.error());
        }
        auto woken = co_await state_->wake->receive();
        if (!woken && woken.error().kind() == core::async::AsyncError::Kind::Cancelled)
          co_return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Cancelled});
      }
    }

   private:
    friend class Broadcast;
    void leave() noexcept {
      if (!core_) return;
      std::lock_guard lock(core_->mu);
      std::erase(core_->receivers, state_);
    }
    Receiver(std::shared_ptr<Core> core, std::shared_ptr<ReceiverState> state)
        : core_(std::move(core)), state_(std::move(state)) {}

    std::expected<std::shared_ptr<const T>, BroadcastRecvError> take_locked() {
      const std::uint64_t cap = core_->ring.size();
      const std::uint64_t oldest = core_->next_seq > cap ? core_->next_seq - cap : 0;
      if (state_->next < oldest) {
        std::uint64_t missed = oldest - state_->next;
        state_->next = oldest;
        return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Lagged, missed});
      }
      if (state_->next == core_->next_seq)
        return std::unexpected(
            BroadcastRecvError{core_->closed ? BroadcastRecvError::Kind::Closed : BroadcastRecvError::Kind::Empty});
      const auto& slot = core_->ring[state_->next & (cap - 1)];
      ++state_->next;
      return slot;
    }

    std::shared_ptr<Core> core_;
    std::shared_ptr<ReceiverState> state_;
  };

  // A capacity of 0 is taken as 1; callers refuse 0 themselves where it is a user's setting.
  explicit Broadcast(std::size_t capacity) : core_(std::make_shared<Core>()) {
    core_->ring.resize(std::bit_ceil(std::max<std::size_t>(capacity, 1)));
  }

  std::size_t capacity() const noexcept { return core_->ring.size(); }

  // The number of receivers the value was queued for; 0 without receivers (nothing kept).
  std::size_t send(T value) {
    auto stored = std::make_shared<const T>(std::move(value));
    Wakes wakes;
    std::size_t count = 0;
    {
      std::lock_guard lock(core_->mu);
      count = core_->receivers.size();
      if (count == 0 || core_->closed) return 0;
      // The value pushed out of the ring is released after the lock, with the wake-ups.
      std::swap(core_->ring[core_->next_seq & (core_->ring.size() - 1)], stored);
      ++core_->next_seq;
      collect_wakes_locked(wakes);
    }
    signal(wakes);
    return count;
  }

  Receiver subscribe() { return subscribe(std::make_shared<core::async::Channel<char>>(1)); }

  // A receiver whose wake-ups go to `wake` (a one-token channel the caller also signals for
  // its own reasons): a caller that waits on several sources then waits on one channel, and
  // reads each source with its try_ form after every wake-up.
  Receiver subscribe(std::shared_ptr<core::async::Channel<char>> wake) {
    auto state = std::make_shared<ReceiverState>();
    state->wake = std::move(wake);
    std::lock_guard lock(core_->mu);
    state->next = core_->next_seq;
    core_->receivers.push_back(state);
    return Receiver(core_, std::move(state));
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(core_->mu);
    return core_->receivers.size();
  }

  // Receivers drain what is kept, then get Closed.
  void close() {
    Wakes wakes;
    {
      std::lock_guard lock(core_->mu);
      core_->closed = true;
      collect_wakes_locked(wakes);
    }
    signal(wakes);
  }

 private:
  // Wake-ups are sent after the lock is released: a wake channel may complete (or destroy) a
  // waiting coroutine on this very thread, and that coroutine may take the lock again, through
  // a receive or a receiver's destructor.
  using Wakes = boost::container::small_vector<std::shared_ptr<core::async::Channel<char>>, 8>;

  void collect_wakes_locked(Wakes& out) const {
    out.reserve(core_->receivers.size());
    for (const auto& r : core_->receivers) out.push_back(r->wake);
  }

  static void signal(Wakes& wakes) {
    for (auto& w : wakes) (void)w->try_send('x');
  }

  std::shared_ptr<Core> core_;
};

}  // namespace rudivir::orlan
