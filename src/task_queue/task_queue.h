// TaskQueue: the interface of both task queues (the SQL one shared by worker
// processes and the in-process one). Operations are asynchronous: each returns
// at once a pending operation that owns copies of its arguments, and awaiting it
// yields the result or a TaskQueueError. The queue must outlive its pending
// operations.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "task_queue/task.h"
#include "task_queue/task_queue_error.h"

namespace rudivir::task_queue {

template <typename T>
using TaskQueueOp = boost::asio::awaitable<std::expected<T, TaskQueueError>>;

class TaskQueue {
 public:
  virtual ~TaskQueue() = default;

  // Stores the task as pending. Errors: QueueFull, Backend.
  TaskQueueOp<void> submit(const WorkflowTask& task) { return do_submit(task); }
  TaskQueueOp<void> submit(WorkflowTask&& task) { return do_submit(std::move(task)); }
  // Hands the most urgent claimable task of any queue to `worker_id`; none when
  // there is nothing to claim.
  TaskQueueOp<std::optional<WorkflowTask>> claim(std::string_view worker_id) {
    return do_claim(std::string(worker_id), {});
  }
  // The same, restricted to tasks of the named queues; no names means every queue.
  TaskQueueOp<std::optional<WorkflowTask>> claim_from_queues(std::string_view worker_id,
                                                             std::span<const std::string> queues) {
    return do_claim(std::string(worker_id), std::vector<std::string>(queues.begin(), queues.end()));
  }
  // Marks a running task completed by the workflow run `run_id`.
  // Errors: TaskNotFound, InvalidTransition, Backend.
  TaskQueueOp<void> complete(std::string_view task_id, std::string_view run_id) {
    return do_complete(std::string(task_id), std::string(run_id));
  }
  // Records a failure of a running task: the next attempt number when its retry
  // policy re-queued it, none when the failure is final.
  TaskQueueOp<std::optional<std::uint32_t>> fail(std::string_view task_id, std::string_view error) {
    return do_fail(std::string(task_id), std::string(error));
  }
  // The stored task with its state and times; none for an unknown id.
  TaskQueueOp<std::optional<TaskRecord>> status(std::string_view task_id) { return do_status(std::string(task_id)); }
  // The number of pending tasks, including re-queued ones not yet visible.
  TaskQueueOp<std::uint64_t> pending_count() { return do_pending_count(); }

 protected:
  virtual TaskQueueOp<void> do_submit(WorkflowTask task) = 0;
  virtual TaskQueueOp<std::optional<WorkflowTask>> do_claim(std::string worker_id, std::vector<std::string> queues) = 0;
  virtual TaskQueueOp<void> do_complete(std::string task_id, std::string run_id) = 0;
  virtual TaskQueueOp<std::optional<std::uint32_t>> do_fail(std::string task_id, std::string error) = 0;
  virtual TaskQueueOp<std::optional<TaskRecord>> do_status(std::string task_id) = 0;
  virtual TaskQueueOp<std::uint64_t> do_pending_count() = 0;
};

}  // namespace rudivir::task_queue
