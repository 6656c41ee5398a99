// SqlxTaskQueue: the task queue that worker processes share through one SQL
// database (PostgreSQL, or SQLite files and in-memory databases). Every task is a
// row of _rudivir_tasks and every worker process a row of _rudivir_workers; the
// database alone decides who gets which task: on PostgreSQL a claim is one
// statement that skips rows other claimants hold (FOR UPDATE SKIP LOCKED), on
// every other back end a select followed by a compare-and-set update. State
// changes are updates guarded by the expected state and owner; an update that
// changed nothing is reported, never retried.
//
// Build it over an open pool and run ensure_schema() once before anything else:
// it detects the back end (until then the SQLite statement forms are used) and
// creates or migrates the tables. Nothing runs in the background: heartbeats and
// both reapers run only when the owner calls them. Every statement runs on the
// blocking pool; a failure of the SQL client reaches callers only as its class
// and the operation (see classify_error.h). Copies share the pool, the detected
// back end and the depth cache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sql/pool.h"
#include "task_queue/task_queue.h"

namespace rudivir::task_queue {

class SqlxTaskQueue final : public TaskQueue {
 public:
  // The default claim visibility of the owners (the Python class and the
  // infrastructure configuration).
  static constexpr std::uint64_t kDefaultVisibilityTimeoutSecs = 1800;

  // Does no I/O: the back end counts as SQLite until ensure_schema has run.
  SqlxTaskQueue(sql::Pool pool, std::string worker_id, std::uint64_t visibility_timeout_secs);
  // A queue over `pool` with ensure_schema run: ready for use.
  static TaskQueueOp<std::shared_ptr<SqlxTaskQueue>> open(sql::Pool pool, std::string worker_id,
                                                          std::uint64_t visibility_timeout_secs);

  const std::string& worker_id() const noexcept;
  std::uint64_t visibility_timeout_secs() const noexcept;
  // Whether ensure_schema found PostgreSQL.
  bool is_postgres() const noexcept;

  // With a maximum depth, submit refuses new tasks (QueueFull carrying the depth)
  // once that many are pending, judged on a count at most one second old. Set it
  // before the queue is used; none by default.
  void set_max_depth(std::optional<std::uint64_t> max_depth);
  std::optional<std::uint64_t> max_depth() const;

  // Detects the back end, then creates the tables and indexes and adds the
  // columns older task tables lack. Safe to run again and from several processes.
  TaskQueueOp<void> ensure_schema();

  // Inserts or refreshes this worker's row (host name, process id, heartbeat).
  TaskQueueOp<void> register_worker();
  // Refreshes this worker's heartbeat and task count; a worker without a row is
  // no error.
  TaskQueueOp<void> heartbeat(std::int64_t task_count);
  // Moves the claim deadline of a task this worker runs to now plus
  // `additional_secs`. TaskNotFound when no such running task is claimed by it.
  TaskQueueOp<void> extend_visibility(std::string_view task_id, std::uint64_t additional_secs);
  // In one transaction: marks workers whose heartbeat is older than
  // `timeout_secs` dead, returns their running tasks to pending and deletes them.
  // Yields the number of tasks returned.
  TaskQueueOp<std::uint64_t> reap_dead_workers(std::uint64_t timeout_secs);
  // Returns every running task whose claim deadline has passed to pending.
  TaskQueueOp<std::uint64_t> reap_timed_out_tasks();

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
