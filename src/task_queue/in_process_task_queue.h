// InProcessTaskQueue: the task queue of a single process, kept in memory. The
// same operations as the SQL queue without visibility deadlines, workers or
// reapers; a bounded list of pending ids (the capacity), claims by priority and
// then queue order, failures re-queued after the retry policy's back-off. Copies
// share one state; every operation is atomic with respect to the others and
// completes without suspending. Records are kept for the life of the queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "task_queue/task_queue.h"

namespace rudivir::task_queue {

class InProcessTaskQueue final : public TaskQueue {
 public:
  // The default capacity of the Python class.
  static constexpr std::size_t kDefaultCapacity = 100;

  // Starts empty.
  explicit InProcessTaskQueue(std::size_t capacity = kDefaultCapacity);

  std::size_t capacity() const noexcept;

  struct State;

 protected:
  TaskQueueOp<void> do_submit(WorkflowTask task) override;
  TaskQueueOp<std::optional<WorkflowTask>> do_claim(std::string worker_id, std::vector<std::string> queues) override;
  TaskQueueOp<void> do_complete(std::string task_id, std::string run_id) override;
  TaskQueueOp<std::optional<std::uint32_t>> do_fail(std::string task_id, std::string error) override;
  TaskQueueOp<std::optional<TaskRecord>> do_status(std::string task_id) override;
  TaskQueueOp<std::uint64_t> do_pending_count() override;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace rudivir::task_queue
