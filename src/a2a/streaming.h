// Stream events and the per-task channels that record them. A channel keeps the
// newest 1024 events it accepted, counts the ones it let go, and closes for good on
// the event that ends its stream; subscribers take a cursor into it.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "a2a/error.h"
#include "a2a/internal/poison_lock.h"
#include "a2a/records.h"

namespace rudivir::a2a {

struct StatusUpdateEvent {
  std::string task_id;
  std::string context_id;
  TaskStatus status;
};
struct ArtifactUpdateEvent {
  std::string task_id;
  std::string context_id;
  Artifact artifact;
};
using StreamEvent = std::variant<Task, Message, StatusUpdateEvent, ArtifactUpdateEvent>;

// The one-member object: "task", "message", "statusUpdate" or "artifactUpdate".
std::string stream_event_to_json(const StreamEvent& event);

// A status update with `state`, no message and the current time.
StreamEvent status_update(std::string task_id, std::string context_id, TaskState state);
StreamEvent artifact_update(std::string task_id, std::string context_id, Artifact artifact);

inline constexpr std::size_t kChannelWindow = 1024;

class StreamChannel {
 public:
  // Drops the event when the channel is closed; a terminal task or status, or any
  // message, closes it (the closing event is still kept).
  void publish(StreamEvent event);
  // The number of events ever accepted.
  std::uint64_t end_cursor();
  std::uint64_t dropped();
  bool closed();
  std::vector<StreamEvent> events();
  // Called after each accepted publication, outside the channel's lock.
  void set_notifier(std::function<void()> notify);
  // Marks the channel's task finished (terminal) though no closing event went through it.
  void mark_finished();
  // Closed, or its task finished.
  bool done();

 private:
  internal::PoisonLock lock_{"stream channel lock poisoned by a panic in another thread"};
  std::deque<StreamEvent> events_;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
  bool finished_ = false;
  std::function<void()> notify_;
};

struct Subscription {
  std::shared_ptr<StreamChannel> channel;
  std::uint64_t cursor = 0;
};

// A channel is let go once its task is terminal and no subscriber holds it: at once when
// that is so as the task finishes, otherwise by the sweep that runs as channels are added
// (whenever their number has doubled since the last one), or by release_done.
class StreamRegistry {
 public:
  // The task's channel, created empty when it has none.
  std::shared_ptr<StreamChannel> channel_for(const std::string& task_id);
  // No task: "cannot subscribe: no such task"; a terminal one cannot be subscribed to.
  std::expected<Subscription, A2aError> subscribe(const Task* task);
  // The task reached a terminal state: its channel goes now if nobody holds it, else later.
  void task_finished(const std::string& task_id);
  // Lets go of every done channel nobody holds; the number let go.
  std::size_t release_done();
  std::size_t size();

 private:
  std::size_t sweep_locked();

  internal::PoisonLock lock_{"stream registry lock poisoned by a panic in another thread"};
  std::unordered_map<std::string, std::shared_ptr<StreamChannel>> channels_;
  std::size_t sweep_at_ = 64;
};

}  // namespace rudivir::a2a
