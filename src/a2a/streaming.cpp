/*
 * Turns stream events into JSON and keeps one bounded event log per task. The registry hands out
 * shared channels by task id; a publisher pushes into a channel, which records the event and then
 * calls its notifier, while a subscription pairs a channel with the cursor where later events
 * begin. Registry and channel have separate locks, and the registry calls into channels while
 * holding its own, so code that holds a channel's lock must not call the registry. Reference
 * counts read under the registry lock decide when a channel may go.
 */
#include "a2a/streaming.h"

#include <algorithm>
#include <utility>

#include "a2a/records_json.h"
#include "core/json_writer.h"

namespace rudivir::a2a {
namespace {

// An artifact update reaches the last test and gives false, so artifacts alone leave a channel
// open.
bool ends_stream(const StreamEvent& event) {
  if (const auto* task = std::get_if<Task>(&event)) return is_terminal(task->status.state);
  if (const auto* status = std::get_if<StatusUpdateEvent>(&event)) return is_terminal(status->status.state);
  return std::holds_alternative<Message>(event);
}

}  // namespace

std::string stream_event_to_json(const StreamEvent& event) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  if (const auto* task = std::get_if<Task>(&event)) {
    w.key("task");
    core::JsonCodec<Task>::write(w, *task);
  } else if (const auto* message = std::get_if<Message>(&event)) {
    w.key("message");
    core::JsonCodec<Message>::write(w, *message);
  } else if (const auto* artifact = std::get_if<ArtifactUpdateEvent>(&event)) {
    w.key("artifactUpdate");
    w.begin_object();
    w.key("artifact");
    core::JsonCodec<Artifact>::write(w, artifact->artifact);
    w.key("contextId");
    w.string(artifact->context_id);
    w.key("taskId");
    w.string(artifact->task_id);
    w.end_object();
  } else {
    // std::get throws for any other alternative, so a type added to StreamEvent needs its own
    // branch above this one.
    const auto& status = std::get<StatusUpdateEvent>(event);
    w.key("statusUpdate");
    w.begin_object();
    w.key("contextId");
    w.string(status.context_id);
    w.key("status");
    core::JsonCodec<TaskStatus>::write(w, status.status);
    w.key("taskId");
    w.string(status.task_id);
    w.end_object();
  }
  w.end_object();
  return out;
}

// With a terminal `state` the result closes the channel it is published to.
StreamEvent status_update(std::string task_id, std::string context_id, TaskState state) {
  return StatusUpdateEvent{std::move(task_id), std::move(context_id), TaskStatus{state, std::nullopt, core::Timestamp::now()}};
}

StreamEvent artifact_update(std::string task_id, std::string context_id, Artifact artifact) {
  return ArtifactUpdateEvent{std::move(task_id), std::move(context_id), std::move(artifact)};
}

void StreamChannel::publish(StreamEvent event) {
  // Decided before the event is moved into the deque, since its contents cannot be relied on
  // afterwards.
  const bool closing = ends_stream(event);
  std::function<void()> notify;
  {
    auto guard = lock_.lock();
    if (closed_) return;
    events_.push_back(std::move(event));
    closed_ = closing;
    // The 1025th accepted event pushes out the first: 1024 stay and dropped_ becomes 1.
    while (events_.size() > kChannelWindow) {
      events_.pop_front();
      ++dropped_;
    }
    // Copied under the lock but called after its release, so the notifier may read this channel
    // without deadlocking. A notifier replaced in between can still receive this call.
    notify = notify_;
  }
  if (notify) notify();
}

// The oldest kept event has number dropped_, counting from 0. After 1030 accepted events, 6 are
// dropped, 1024 are kept and the cursor is 1030.
std::uint64_t StreamChannel::end_cursor() {
  auto guard = lock_.read();
  return dropped_ + events_.size();
}

std::uint64_t StreamChannel::dropped() {
  auto guard = lock_.read();
  return dropped_;
}

bool StreamChannel::closed() {
  auto guard = lock_.read();
  return closed_;
}

std::vector<StreamEvent> StreamChannel::events() {
  auto guard = lock_.read();
  return {events_.begin(), events_.end()};
}

void StreamChannel::set_notifier(std::function<void()> notify) {
  auto guard = lock_.lock();
  notify_ = std::move(notify);
}

// Only done() reads this flag; publish looks at closed_ alone and still accepts events afterwards.
void StreamChannel::mark_finished() {
  auto guard = lock_.lock();
  finished_ = true;
}

bool StreamChannel::done() {
  auto guard = lock_.read();
  return closed_ || finished_;
}

std::shared_ptr<StreamChannel> StreamRegistry::channel_for(const std::string& task_id) {
  // Allocated before the lock is taken. If the task already has a channel, try_emplace leaves this
  // one unused and it is discarded.
  auto fresh = std::make_shared<StreamChannel>();
  auto guard = lock_.lock();
  auto [it, inserted] = channels_.try_emplace(task_id, std::move(fresh));
  std::shared_ptr<StreamChannel> out = it->second;
  if (inserted && channels_.size() >= sweep_at_) {
    sweep_locked();
    // If 50 channels survive the sweep, the next one waits for 100; if 10 survive, for 64.
    // Doubling keeps the cost of sweeping small per added channel.
    sweep_at_ = std::max<std::size_t>(64, channels_.size() * 2);
  }
  return out;
}

// The caller holds the registry's write lock. The registry gives out references only under that
// lock, so a count of 1 cannot grow between the test and the erase.
std::size_t StreamRegistry::sweep_locked() {
  std::size_t n = 0;
  for (auto it = channels_.begin(); it != channels_.end();) {
    // The registry's reference alone: no subscriber or publisher holds it.
    if (it->second.use_count() == 1 && it->second->done()) {
      it = channels_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

// The channel is marked before its count is tested, so one that is still held stays in the map
// already done, and a later sweep can take it.
void StreamRegistry::task_finished(const std::string& task_id) {
  auto guard = lock_.lock();
  auto it = channels_.find(task_id);
  if (it == channels_.end()) return;
  it->second->mark_finished();
  if (it->second.use_count() == 1) channels_.erase(it);
}

std::size_t StreamRegistry::release_done() {
  auto guard = lock_.lock();
  return sweep_locked();
}

std::expected<Subscription, A2aError> StreamRegistry::subscribe(const Task* task) {
  if (task == nullptr) return std::unexpected(A2aError::make(A2aErrorKind::TaskNotFound, "cannot subscribe: no such task"));
  if (is_terminal(task->status.state)) {
    return std::unexpected(A2aError::make(A2aErrorKind::UnsupportedOperation,
                                          "cannot subscribe to task '" + task->id + "': it is already in terminal state " +
                                              std::string(display_name(task->status.state))));
  }
  Subscription s;
  s.channel = channel_for(task->id);
  // Starting at the end leaves out what was recorded earlier: with 3 events accepted so far the
  // cursor is 3, the number the next event will get.
  s.cursor = s.channel->end_cursor();
  return s;
}

std::size_t StreamRegistry::size() {
  auto guard = lock_.read();
  return channels_.size();
}

}  // namespace rudivir::a2a
