// The channel a run's lifecycle events travel through: a bounded queue of
// ExecutionEvent with any number of senders and one receiver.
//
// ExecutionEventSender is a shared sending end: copies share one channel, and
// when the last copy is destroyed (or close() is called) the channel closes; the
// receiver still takes what was queued before. try_send never waits: an event
// that finds the channel full or closed is dropped and false is returned.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "core/async/channel.h"
#include "events/execution_event.h"

namespace rudivir::events {

using ExecutionEventChannel = core::async::Channel<ExecutionEvent>;
using ExecutionEventReceiver = std::shared_ptr<ExecutionEventChannel>;

class ExecutionEventSender {
 public:
  // No channel: every send is dropped.
  ExecutionEventSender() = default;
  explicit ExecutionEventSender(std::shared_ptr<ExecutionEventChannel> channel)
      : core_(std::make_shared<Core>(std::move(channel))) {}

  // True when the event was queued.
  bool try_send(ExecutionEvent event) const {
    if (!core_) return false;
    return core_->channel->try_send(std::move(event)).has_value();
  }
  // Releases this copy; the channel closes when no other copy is left.
  void reset() noexcept { core_.reset(); }
  bool valid() const noexcept { return core_ != nullptr; }
  const std::shared_ptr<ExecutionEventChannel>& channel() const noexcept {
    static const std::shared_ptr<ExecutionEventChannel> none;
    return core_ ? core_->channel : none;
  }

 private:
  struct Core {
    explicit Core(std::shared_ptr<ExecutionEventChannel> c) : channel(std::move(c)) {}
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() {
      if (channel) channel->close();
    }
    std::shared_ptr<ExecutionEventChannel> channel;
  };
  std::shared_ptr<Core> core_;
};

struct ExecutionEventChannelEnds {
  ExecutionEventSender sender;
  ExecutionEventReceiver receiver;
};

// A new channel holding up to `capacity` events (a run's channel holds
// kRunEventChannelCapacity).
inline ExecutionEventChannelEnds make_execution_event_channel(
    std::size_t capacity = kRunEventChannelCapacity) {
  auto channel = std::make_shared<ExecutionEventChannel>(capacity);
  return ExecutionEventChannelEnds{ExecutionEventSender(channel), channel};
}

}  // namespace rudivir::events
