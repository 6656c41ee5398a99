#include "morvel_executor_core/caller_event_queue.h"

#include <utility>

namespace rudivir::morvel_executor_core {

boost::asio::awaitable<bool> CallerEventQueue::send(CallerEvent event) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) co_return false;
      if (items_.size() < kCapacity) {
        items_.push_back(std::move(event));
        ready_.notify_one();
        co_return true;
      }
      sender_waiting_ = true;
    }
    // A consumer that takes an event after the check above leaves its token in the
    // channel, so the wake-up is not lost; a closed channel means the receiver left.
    auto waiting = slot_freed_.receive();
    (void)co_await std::move(waiting);
  }
}

void CallerEventQueue::finish() {
  std::lock_guard lock(mutex_);
  sender_done_ = true;
  ready_.notify_all();
}

void CallerEventQueue::close_receiver() {
  std::deque<CallerEvent> dropped;
  {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    dropped.swap(items_);
    ready_.notify_all();
  }
  slot_freed_.close();
}

// Under the lock: the next event, or why there is none (TimedOut: nothing yet).
CallerEventQueue::Take CallerEventQueue::take_locked(bool& wake_sender) {
  Take take;
  if (receiver_gone_ || terminal_taken_) {
    take.status = TakeStatus::Ended;
  } else if (!items_.empty()) {
    take.event = std::move(items_.front());
    items_.pop_front();
    take.status = TakeStatus::Event;
    if (is_terminal(*take.event)) {
      terminal_taken_ = true;
      ready_.notify_all();
    }
    // A waiting sender is woken once half the queue is free, not for every slot: it
    // then refills in one go instead of trading a wake-up per event with the consumer.
    if (sender_waiting_ && items_.size() <= kCapacity / 2) wake_sender = std::exchange(sender_waiting_, false);
  } else if (sender_done_) {
    take.status = TakeStatus::Ended;
  }
  return take;
}

CallerEventQueue::Take CallerEventQueue::take_until(std::chrono::steady_clock::time_point deadline) {
  Take take;
  bool wake_sender = false;
  {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline,
                      [&] { return receiver_gone_ || terminal_taken_ || !items_.empty() || sender_done_; });
    take = take_locked(wake_sender);
  }
  if (wake_sender) (void)slot_freed_.try_send(true);
  return take;
}

CallerEventQueue::Take CallerEventQueue::try_take() {
  Take take;
  bool wake_sender = false;
  {
    std::lock_guard lock(mutex_);
    take = take_locked(wake_sender);
  }
  if (wake_sender) (void)slot_freed_.try_send(true);
  return take;
}

CallerEventQueue::TakeStatus CallerEventQueue::take_many(std::deque<CallerEvent>& out, std::size_t max,
                                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  TakeStatus status = TakeStatus::TimedOut;
  bool wake_sender = false;
  {
    std::unique_lock lock(mutex_);
    if (deadline) {
      ready_.wait_until(lock, *deadline,
                        [&] { return receiver_gone_ || terminal_taken_ || !items_.empty() || sender_done_; });
    }
    for (std::size_t taken = 0; taken < max; ++taken) {
      Take take = take_locked(wake_sender);
      if (take.status != TakeStatus::Event) {
        if (taken == 0) status = take.status;
        break;
      }
      status = TakeStatus::Event;
      const bool terminal = is_terminal(*take.event);
      out.push_back(std::move(*take.event));
      if (terminal) break;
    }
  }
  if (wake_sender) (void)slot_freed_.try_send(true);
  return status;
}

std::size_t CallerEventQueue::queued() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace rudivir::morvel_executor_core
