#include "task_queue/in_process_task_queue.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/durability/utc_text.h"

namespace rudivir::task_queue {

using Clock = std::chrono::steady_clock;

// One lock over the three parts (records, pending ids, not-before instants): no
// operation suspends while holding it, so a single lock gives the same
// atomicity as taking three in a fixed order, with no order to get wrong.
struct InProcessTaskQueue::State {
  explicit State(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::mutex mu;
  std::unordered_map<std::string, TaskRecord> tasks;
  std::deque<std::string> pending;
  std::unordered_map<std::string, Clock::time_point> not_before;
};

namespace {

// now + delay; a sum past the clock's range is the clock's last instant, which
// keeps the task unclaimable for at least the delay.
Clock::time_point after(Clock::time_point now, core::Duration delay) {
  using Rep = Clock::duration::rep;
  const unsigned __int128 ns = delay.as_nanos();
  const Rep room = Clock::time_point::max().time_since_epoch().count() - now.time_since_epoch().count();
  if (room < 0 || ns >= static_cast<unsigned __int128>(room)) return Clock::time_point::max();
  return now + Clock::duration(static_cast<Rep>(ns));
}

std::expected<TaskRecord*, TaskQueueError> running_record(InProcessTaskQueue::State& s, const std::string& task_id) {
  auto it = s.tasks.find(task_id);
  if (it == s.tasks.end()) return std::unexpected(TaskQueueError::task_not_found(task_id));
  if (it->second.status.kind != TaskStatus::Kind::Running) {
    return std::unexpected(TaskQueueError::invalid_transition(task_id, expected_running_reason(it->second.status.to_string())));
  }
  return &it->second;
}

}  // namespace

InProcessTaskQueue::InProcessTaskQueue(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

std::size_t InProcessTaskQueue::capacity() const noexcept { return state_->capacity; }

TaskQueueOp<void> InProcessTaskQueue::do_submit(WorkflowTask task) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.pending.size() >= s.capacity) co_return std::unexpected(TaskQueueError::queue_full(s.capacity));
  std::string id = task.task_id;
  // A running task belongs to the worker that claimed it: replacing it would hand the same
  // id to a second worker and let either one's complete land on the other's claim. A
  // finished or failed task may be submitted to run again.
  if (auto it = s.tasks.find(id); it != s.tasks.end() && it->second.status.kind == TaskStatus::Kind::Running) {
    co_return std::unexpected(TaskQueueError::backend("constraint_violation: task queue submit failed"));
  }
  TaskRecord record{std::move(task), TaskStatus::pending(), core::utc_now_text(), std::nullopt, std::nullopt};
  s.tasks.insert_or_assign(id, std::move(record));
  s.pending.push_back(std::move(id));
  co_return std::expected<void, TaskQueueError>{};
}

TaskQueueOp<std::optional<WorkflowTask>> InProcessTaskQueue::do_claim(std::string worker_id,
                                                                      std::vector<std::string> queues) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.pending.empty() || s.tasks.empty()) co_return std::nullopt;
  // An id submitted again while queued has a second entry; once one entry has been
  // claimed (or the record otherwise left Pending) the rest are stale and would hand
  // the same task to a second worker, so they are dropped here.
  std::erase_if(s.pending, [&s](const std::string& id) {
    auto rec = s.tasks.find(id);
    return rec != s.tasks.end() && rec->second.status.kind != TaskStatus::Kind::Pending;
  });
  const auto now = Clock::now();
  auto best = s.pending.end();
  TaskRecord* best_record = nullptr;
  for (auto it = s.pending.begin(); it != s.pending.end(); ++it) {
    auto rec = s.tasks.find(*it);
    if (rec == s.tasks.end()) continue;
    if (!queues.empty() && std::find(queues.begin(), queues.end(), rec->second.task.queue) == queues.end()) continue;
    if (auto nb = s.not_before.find(*it); nb != s.not_before.end() && nb->second > now) continue;
    if (best_record == nullptr || rec->second.task.priority < best_record->task.priority) {
      best = it;
      best_record = &rec->second;
    }
  }
  if (best_record == nullptr) co_return std::nullopt;
  s.not_before.erase(*best);
  s.pending.erase(best);
  best_record->status = TaskStatus::running(std::move(worker_id));
  best_record->claimed_at = core::utc_now_text();
  co_return std::optional<WorkflowTask>(best_record->task);
}

TaskQueueOp<void> InProcessTaskQueue::do_complete(std::string task_id, std::string run_id) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  auto record = running_record(s, task_id);
  if (!record) co_return std::unexpected(std::move(record.error()));
  (*record)->status = TaskStatus::completed(std::move(run_id));
  (*record)->finished_at = core::utc_now_text();
  co_return std::expected<void, TaskQueueError>{};
}

TaskQueueOp<std::optional<std::uint32_t>> InProcessTaskQueue::do_fail(std::string task_id, std::string error) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  auto found = running_record(s, task_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  TaskRecord& record = **found;
  const auto& policy = record.task.retry_policy;
  const std::uint32_t attempt = record.task.attempt;
  if (!policy || !policy->should_retry(attempt, error)) {
    record.status = TaskStatus::failed(std::move(error));
    record.finished_at = core::utc_now_text();
    co_return std::nullopt;
  }
  const core::Duration delay = policy->delay_for(attempt);
  const std::uint32_t next = attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
  record.task.attempt = next;
  record.status = TaskStatus::pending();
  record.claimed_at.reset();
  record.finished_at.reset();
  s.pending.push_back(task_id);
  s.not_before.insert_or_assign(std::move(task_id), after(Clock::now(), delay));
  co_return std::optional<std::uint32_t>(next);
}

TaskQueueOp<std::optional<TaskRecord>> InProcessTaskQueue::do_status(std::string task_id) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  auto it = s.tasks.find(task_id);
  if (it == s.tasks.end()) co_return std::nullopt;
  co_return std::optional<TaskRecord>(it->second);
}

TaskQueueOp<std::uint64_t> InProcessTaskQueue::do_pending_count() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  co_return static_cast<std::uint64_t>(s.pending.size());
}

}  // namespace rudivir::task_queue
