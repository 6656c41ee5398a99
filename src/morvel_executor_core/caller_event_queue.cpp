#include "morvel_executor_core/caller_event_queue.h"

#include "core/spin_pause.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

namespace rudivir::morvel_executor_core {

boost::asio::awaitable<bool> CallerEventQueue::send(CallerEvent event) {
  if (closed_.load(std::memory_order_acquire)) co_return false;
  if (!executor_) executor_ = co_await boost::asio::this_coro::executor;
  // Every free slot is spoken for: publish, then wait while the queue stays full.
  while (outbox_.size() >= room_) {
    if (!publish()) co_return false;
    if (room_ > 0) break;
    auto waiting = wait_for_room();
    co_await std::move(waiting);
  }
  co_return hold(std::move(event));
}

std::optional<bool> CallerEventQueue::try_send(CallerEvent& event) {
  if (closed_.load(std::memory_order_acquire)) return false;
  if (!executor_ || outbox_.size() >= room_) return std::nullopt;
  return hold(std::move(event));
}

bool CallerEventQueue::hold(CallerEvent&& event) {
  const bool terminal = is_terminal(event);
  outbox_.push_back(std::move(event));
  if (terminal || outbox_.size() >= kSendBatch) return publish();
  if (!publish_posted_) {
    // Runs once the sending task waits for something: its executor is a strand, so the
    // publication never runs beside the task.
    auto self = weak_from_this().lock();
    if (!self) return publish();
    publish_posted_ = true;
    boost::asio::post(executor_, [self = std::move(self)] {
      self->publish_posted_ = false;
      (void)self->publish();
    });
  }
  return true;
}

bool CallerEventQueue::publish() {
  bool open = true;
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) {
      open = false;
      room_ = 0;
    } else {
      const std::size_t count = outbox_.size();
      if (queued_locked() == 0) {
        // The outbox becomes the queue; the queue's spent buffer becomes the next outbox.
        items_.swap(outbox_);
        head_ = 0;
      } else {
        if (head_ > 0) {
          items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
          head_ = 0;
        }
        for (auto& event : outbox_) items_.push_back(std::move(event));
      }
      room_ = kCapacity - queued_locked();
      note_ready_locked();
      if (count == 1) {
        ready_.notify_one();
      } else if (count > 1) {
        ready_.notify_all();
      }
    }
  }
  outbox_.clear();  // moved-from or dropped events, destroyed unlocked; the buffer stays
  return open;
}

boost::asio::awaitable<void> CallerEventQueue::wait_for_room() {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_ || queued_locked() < kCapacity) co_return;
    sender_waiting_ = true;
  }
  // A consumer that takes events after the check above leaves its token in the channel,
  // so the wake-up is not lost; a closed channel means the receiver left.
  auto waiting = slot_freed_.receive();
  (void)co_await std::move(waiting);
}

void CallerEventQueue::finish() {
  (void)publish();  // a terminal event is published when sent; anything else goes now
  std::lock_guard lock(mutex_);
  sender_done_ = true;
  note_ready_locked();
  ready_.notify_all();
}

void CallerEventQueue::close_receiver() {
  std::vector<CallerEvent> dropped;
  {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    closed_.store(true, std::memory_order_release);
    dropped.swap(items_);
    head_ = 0;
    note_ready_locked();
    ready_.notify_all();
  }
  slot_freed_.close();
}

// Under the lock: the next event, or why there is none (TimedOut: nothing yet).
CallerEventQueue::Take CallerEventQueue::take_locked(bool& wake_sender) {
  Take take;
  if (receiver_gone_ || terminal_taken_) {
    take.status = TakeStatus::Ended;
  } else if (queued_locked() > 0) {
    take.event = std::move(items_[head_++]);
    take.status = TakeStatus::Event;
    if (is_terminal(*take.event)) {
      terminal_taken_ = true;
      ready_.notify_all();
    }
    // A waiting sender is woken once half the queue is free, not for every slot: it
    // then refills in one go instead of trading a wake-up per event with the consumer.
    if (sender_waiting_ && queued_locked() <= kCapacity / 2) wake_sender = std::exchange(sender_waiting_, false);
    note_ready_locked();
  } else if (sender_done_) {
    take.status = TakeStatus::Ended;
  }
  return take;
}

CallerEventQueue::Take CallerEventQueue::take_until(std::chrono::steady_clock::time_point deadline) {
  Take take;
  bool wake_sender = false;
  spin_until_ready(deadline);
  {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline,
                      [&] { return receiver_gone_ || terminal_taken_ || queued_locked() > 0 || sender_done_; });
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

void CallerEventQueue::note_ready_locked() {
  ready_hint_.store(receiver_gone_ || terminal_taken_ || queued_locked() > 0 || sender_done_,
                    std::memory_order_release);
}

void CallerEventQueue::spin_until_ready(std::chrono::steady_clock::time_point deadline) const {
  const auto until = std::min(deadline, std::chrono::steady_clock::now() + kTakeSpin);
  while (!ready_hint_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
    core::spin_pause();
  }
}

bool CallerEventQueue::terminal_at_most_last() const {
  for (std::size_t i = head_; i + 1 < items_.size(); ++i) {
    if (is_terminal(items_[i])) return false;
  }
  return true;
}

CallerEventQueue::TakeStatus CallerEventQueue::take_many(std::vector<CallerEvent>& out, std::size_t max,
                                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  TakeStatus status = TakeStatus::TimedOut;
  bool wake_sender = false;
  {
    if (deadline) spin_until_ready(*deadline);
    std::unique_lock lock(mutex_);
    if (deadline) {
      ready_.wait_until(lock, *deadline,
                        [&] { return receiver_gone_ || terminal_taken_ || queued_locked() > 0 || sender_done_; });
    }
    if (out.empty() && !receiver_gone_ && !terminal_taken_ && queued_locked() > 0 && queued_locked() <= max &&
        terminal_at_most_last()) {
      // All of it in one go: the buffers change hands, no event is moved.
      if (head_ > 0) items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
      out.swap(items_);
      status = TakeStatus::Event;
      if (is_terminal(out.back())) {
        terminal_taken_ = true;
        ready_.notify_all();
      }
      if (sender_waiting_) wake_sender = std::exchange(sender_waiting_, false);
      note_ready_locked();
    } else {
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
  }
  if (wake_sender) (void)slot_freed_.try_send(true);
  return status;
}

std::size_t CallerEventQueue::queued() const {
  std::lock_guard lock(mutex_);
  return queued_locked();
}

}  // namespace rudivir::morvel_executor_core
