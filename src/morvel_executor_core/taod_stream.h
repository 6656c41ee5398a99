// The streaming run: the loop of taod_run on a task of its own, reporting its progress as
// caller events through a bounded channel of 256 events.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "morvel_executor_core/caller_event.h"
#include "morvel_executor_core/taod.h"

namespace rudivir::morvel_executor_core {

inline constexpr std::size_t kCallerEventCapacity = 256;

// Where a streaming run delivers its events, in order, from the run's own task.
class CallerEventSink {
 public:
  virtual ~CallerEventSink() = default;
  // Waits for room; false once the caller is gone (the event is dropped), which ends the run.
  virtual boost::asio::awaitable<bool> send(CallerEvent event) = 0;
  // send() without waiting, when the sink can take `event` at once: true when taken, false
  // when the caller is gone; nothing when send() must be awaited (`event` is then untouched).
  virtual std::optional<bool> try_send(CallerEvent& event) {
    (void)event;
    return std::nullopt;
  }
  // Called once when the run's task has finished (after its terminal event and its finalize).
  virtual void finish() = 0;
  // Whether the done event carries the run's tool call records. A sink that passes on only
  // the wire form says no: the records are then freed by the run, never handed over.
  virtual bool keeps_tool_records() const noexcept { return true; }
};

namespace internal {
struct EventChannel;
}

// The receiving end of a run's events. It yields them in the order they were sent and ends
// once the run's task has finished (after its terminal event and its finalize). Dropping
// the stream tells the run that its caller is gone.
class CallerEventStream {
 public:
  explicit CallerEventStream(std::shared_ptr<internal::EventChannel> channel) : channel_(std::move(channel)) {}
  CallerEventStream(CallerEventStream&&) noexcept = default;
  CallerEventStream& operator=(CallerEventStream&&) noexcept;
  CallerEventStream(const CallerEventStream&) = delete;
  CallerEventStream& operator=(const CallerEventStream&) = delete;
  ~CallerEventStream();

  // The next event, or nothing once the stream has ended.
  boost::asio::awaitable<std::optional<CallerEvent>> next();

 private:
  void release() noexcept;

  std::shared_ptr<internal::EventChannel> channel_;
};

// Takes the runner, spawns the run's task on `executor` and returns its stream at once.
// The task runs on a strand of its own.
CallerEventStream run_stream(TaodRunner runner, std::string goal, boost::asio::any_io_executor executor);
// The same, delivering straight into `sink` (no stream between the run and its consumer).
void run_stream_into(TaodRunner runner, std::string goal, boost::asio::any_io_executor executor,
                     std::shared_ptr<CallerEventSink> sink);

}  // namespace rudivir::morvel_executor_core
