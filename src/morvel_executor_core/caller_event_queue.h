// The hand-over of a streaming run's caller events to consumers on ordinary threads (a
// Python iterator, say): a queue of at most 256 events between the run's task and any
// number of consumers, each event going to exactly one of them.
//
//   auto queue = std::make_shared<CallerEventQueue>();
//   run_stream_into(runner, goal, host.make_strand(), queue);
//   auto take = queue->take_until(std::chrono::steady_clock::now() + 100ms);
//
// A full queue suspends the sending task, never a runtime thread. After a terminal event
// has been taken, or once the sender has finished and the queue is empty, every take ends.
// The sender hands events over in batches: those sent while its task keeps running are
// published together when the task next waits (or a batch fills, or a terminal event is
// sent), one lock and at most one consumer wake-up per batch. The buffers change hands
// between the sender and the consumers instead of being allocated for every few events.
// close_receiver() drops what is queued and fails the sender's next send (one waiting on a
// full queue at once), which tells the run that its caller is gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>

#include "core/async/channel.h"
#include "morvel_executor_core/caller_event.h"
#include "morvel_executor_core/taod_stream.h"

namespace rudivir::morvel_executor_core {

class CallerEventQueue final : public CallerEventSink, public std::enable_shared_from_this<CallerEventQueue> {
 public:
  static constexpr std::size_t kCapacity = 256;
  // Most events the sender holds back before publishing them.
  static constexpr std::size_t kSendBatch = 32;
  static constexpr std::chrono::microseconds kTakeSpin{50};

  enum class TakeStatus { Event, Ended, TimedOut };

  CallerEventQueue() = default;
  // With false, the run's done event arrives without its tool call records (the run frees
  // them on its own thread): for consumers that pass on only the wire form.
  explicit CallerEventQueue(bool keeps_tool_records) noexcept : keeps_tool_records_(keeps_tool_records) {}
  struct Take {
    TakeStatus status = TakeStatus::TimedOut;
    std::optional<CallerEvent> event;  // with Event
  };

  // As the sink of a run (run_stream_into), from one task at a time. False once the
  // receiver is gone (the event is dropped); a full queue suspends the sender without
  // holding a thread. Held-back and queued events together never exceed kCapacity.
  boost::asio::awaitable<bool> send(CallerEvent event) override;
  // While there is room and once send() has seen the sender's executor.
  std::optional<bool> try_send(CallerEvent& event) override;
  // The sender's end: consumers drain what is queued, then end.
  void finish() override;
  bool keeps_tool_records() const noexcept override { return keeps_tool_records_; }
  // The consumers' end: queued events are dropped and later puts fail. Repeatable.
  void close_receiver();

  // Waits until `deadline` for the next event. Ended after the terminal event was taken,
  // after close_receiver(), or when the sender finished and nothing is queued.
  Take take_until(std::chrono::steady_clock::time_point deadline);
  // The same without waiting: TimedOut when nothing is queued yet. The lock it takes is
  // only ever held for a few instructions, never across a wait.
  Take try_take();
  // Appends up to `max` events to `out` at once, waiting until `deadline` for the first (not
  // at all without one). Event when at least one was taken; the batch ends with a terminal
  // event. An empty `out` whose buffer is handed back, cleared, for the next take lets a
  // whole queue change hands without an allocation.
  TakeStatus take_many(std::vector<CallerEvent>& out, std::size_t max,
                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  std::size_t queued() const;

 private:
  Take take_locked(bool& wake_sender);
  std::size_t queued_locked() const noexcept { return items_.size() - head_; }
  // Under the lock: no terminal event before the last queued one.
  bool terminal_at_most_last() const;
  // Under the lock, after any change a waiting consumer looks for: renews ready_hint_.
  void note_ready_locked();
  // A waiting consumer first watches ready_hint_ on its own thread for a moment: a sender
  // that is running publishes its next batch within microseconds, and catching it here
  // spares both sides a sleep and a wake-up.
  void spin_until_ready(std::chrono::steady_clock::time_point deadline) const;
  // Moves the held-back events into the queue (they always fit) and renews room_. False
  // when the receiver is gone (they are dropped).
  bool publish();
  // Holds `event` back (room is known), publishing at once when the batch is due.
  bool hold(CallerEvent&& event);
  // Waits until a consumer frees slots or leaves.
  boost::asio::awaitable<void> wait_for_room();

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  // The queued events are items_[head_..]; those before head_ were taken (moved from).
  std::vector<CallerEvent> items_;
  std::size_t head_ = 0;
  const bool keeps_tool_records_ = true;
  bool sender_done_ = false;
  bool receiver_gone_ = false;
  bool terminal_taken_ = false;
  bool sender_waiting_ = false;  // the sender waits for a free slot
  std::atomic<bool> closed_{false};  // receiver_gone_, readable without the lock
  // Whether a take would find something (an event or the end), readable without the lock.
  std::atomic<bool> ready_hint_{false};
  // The sender's own: events held back, the free slots it last saw (consumers only ever
  // add to them), its executor and whether a publication is posted to it.
  std::vector<CallerEvent> outbox_;
  std::size_t room_ = kCapacity;
  boost::asio::any_io_executor executor_;
  bool publish_posted_ = false;
  // A token for a sender waiting on a full queue: a slot was freed or the receiver left.
  core::async::Channel<bool> slot_freed_{1};
};

}  // namespace rudivir::morvel_executor_core
