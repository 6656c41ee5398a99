// InProcessTaskQueue (on the infra pool) and SqlxTaskQueue (on the task-queue
// pool, with its worker registry and maintenance methods).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "infra/classes.h"
#include "infra/common.h"
#include "sql/pool.h"
#include "stores/sql_pool_open.h"
#include "task_queue/in_process_task_queue.h"
#include "task_queue/sqlx_task_queue.h"

namespace rudivir::python::infra {
namespace {

namespace asio = boost::asio;

struct InProcessQueueObject {
  std::shared_ptr<task_queue::TaskQueue> queue;
};

struct SqlxQueueObject {
  std::shared_ptr<task_queue::SqlxTaskQueue> queue;
};

ClassType in_process_queue_class{"InProcessTaskQueue"};
ClassType sqlx_queue_class{"SqlxTaskQueue"};

// Runs one queue operation on `host` while the queue is kept alive; engine errors
// become RuntimeError with their text.
template <typename Queue, typename Op>
auto run_queue_op(core::async::ThreadPoolHost& host, const std::shared_ptr<Queue>& queue, Op op) {
  auto pending = op(*queue);
  return unwrap_runtime_error(run_on(host, keep_alive(queue, std::move(pending))));
}

py::object optional_task_to_py(std::optional<task_queue::WorkflowTask> task) {
  if (!task) return py::none();
  return task_to_py(std::move(*task));
}

py::object optional_record_to_py(std::optional<task_queue::TaskRecord> record) {
  if (!record) return py::none();
  return task_info_to_py(std::move(*record));
}

py::object optional_attempt_to_py(std::optional<std::uint32_t> attempt) {
  if (!attempt) return py::none();
  return py::int_(*attempt);
}

// The methods both queue classes share, over an engine operation runner.
template <typename Object, typename Run>
void add_queue_methods(py::class_<Object>& cls, Run run, const char* const docs[6]) {
  cls.def(
      "submit",
      [run](const Object& self, py::handle task) {
        task_queue::WorkflowTask record = extract_task_arg(task);
        run(self, [record = std::move(record)](auto& q) mutable { return q.submit(std::move(record)); });
      },
      py::arg("task"), signature_doc("submit", "self, task", docs[0]).c_str());
  cls.def(
      "complete",
      [run](const Object& self, py::handle task_id, py::handle run_id) {
        std::string id = str_argument(task_id, "task_id");
        std::string run_text = str_argument(run_id, "run_id");
        run(self, [&](auto& q) { return q.complete(id, run_text); });
      },
      py::arg("task_id"), py::arg("run_id"), signature_doc("complete", "self, task_id, run_id", docs[1]).c_str());
  cls.def(
      "fail",
      [run](const Object& self, py::handle task_id, py::handle error) {
        std::string id = str_argument(task_id, "task_id");
        std::string text = str_argument(error, "error");
        return optional_attempt_to_py(run(self, [&](auto& q) { return q.fail(id, text); }));
      },
      py::arg("task_id"), py::arg("error"), signature_doc("fail", "self, task_id, error", docs[2]).c_str());
  cls.def(
      "status",
      [run](const Object& self, py::handle task_id) {
        std::string id = str_argument(task_id, "task_id");
        return optional_record_to_py(run(self, [&](auto& q) { return q.status(id); }));
      },
      py::arg("task_id"), signature_doc("status", "self, task_id", docs[3]).c_str());
  cls.def(
      "pending_count", [run](const Object& self) { return run(self, [](auto& q) { return q.pending_count(); }); },
      signature_doc("pending_count", "self", docs[4]).c_str());
}

constexpr const char* kInProcessDocs[6] = {
    "Submits a task to the queue.",
    "Marks a task as completed.",
    "Marks a task as failed.\n\n"
    "Returns `None` when the task failed terminally, or the next attempt number when its\n"
    "retry policy re-queued it.",
    "Returns the status of a task, or `None` if not found.",
    "Returns the number of pending tasks.",
    "Claims the next available task for a worker.",
};

constexpr const char* kSqlxDocs[6] = {
    "Submit a task to the queue.",
    "Mark a task as completed.",
    "Mark a task as failed.\n\n"
    "Returns `None` when the task moved terminally to `Failed`, and the integer number of the\n"
    "next attempt when the queue's retry policy requeued it; callers which ignore the result\n"
    "stay compatible.",
    "Return the status of a task.",
    "Return the number of pending tasks.",
    "Claim the next available task.\n\n"
    "Returns the claimed `WorkflowTask`, or `None` when no task is available.",
};

constexpr const char* kSqlxClassDoc =
    "A distributed task queue over PostgreSQL or SQLite.\n\n"
    "On PostgreSQL, claiming uses `SELECT ... FOR UPDATE SKIP LOCKED` for contention-free\n"
    "claiming across workers; on SQLite it falls back to a compare-and-swap that is safe under\n"
    "SQLite's serialised writes.\n\n"
    "Args:\n"
    "    database_url: A connection string, such as a `postgres://user:password@host/db` URL\n"
    "        or \"sqlite::memory:\".\n"
    "    worker_id: A unique identifier of this worker process.\n"
    "    visibility_timeout_secs: How long, in seconds, an uncompleted claimed task stays\n"
    "        unavailable before it becomes reclaimable (default 1800, that is 30 minutes).\n\n"
    "Raises:\n"
    "    RuntimeError: if the pool cannot connect or the schema cannot be initialised.\n\n"
    "Example:\n"
    "    queue = SqlxTaskQueue(\"sqlite::memory:\", \"worker-1\")\n"
    "    queue.register_worker()\n"
    "    queue.submit(WorkflowTask(\"task-1\", \"abc123\"))\n"
    "    task = queue.claim()\n"
    "    if task is not None:\n"
    "        queue.complete(task.task_id, \"run-1\")";

asio::awaitable<std::expected<std::shared_ptr<task_queue::SqlxTaskQueue>, std::string>> open_sqlx_queue(
    std::string url, std::string worker_id, std::uint64_t visibility_timeout_secs) {
  auto opening = stores::open_store_pool(
      std::move(url), [worker_id = std::move(worker_id), visibility_timeout_secs](sql::Pool& pool) {
        return task_queue::SqlxTaskQueue::open(pool, worker_id, visibility_timeout_secs);
      });
  auto opened = co_await std::move(opening);
  if (opened) co_return std::move(*opened);
  if (auto* failed = std::get_if<stores::ConnectFailure>(&opened.error())) co_return std::unexpected(failed->text);
  co_return std::unexpected(std::get<1>(opened.error()).to_string());
}

}  // namespace

py::handle in_process_task_queue_type(py::module_ module) {
  return in_process_queue_class.get_or_create([&] {
    DocOptions options;
    py::class_<InProcessQueueObject> cls(
        module, "InProcessTaskQueue",
        signature_doc("InProcessTaskQueue", "capacity=100",
                      "In-process task queue for distributing workflow tasks to workers.\n\n"
                      "Args:\n    capacity: Maximum number of pending tasks (default 100).")
            .c_str());
    cls.def(py::init([](py::handle capacity) {
              const std::uint64_t cap = u64_argument(capacity, "capacity");
              return InProcessQueueObject{std::make_shared<task_queue::InProcessTaskQueue>(
                  static_cast<std::size_t>(cap))};
            }),
            py::arg("capacity") = 100, signature_doc("__init__", "self, capacity=100").c_str());
    auto run = [](const InProcessQueueObject& self, auto op) {
      std::shared_ptr<task_queue::TaskQueue> queue = self.queue;
      return run_queue_op(infra_shared_runtime(), queue, std::move(op));
    };
    add_queue_methods(cls, run, kInProcessDocs);
    cls.def(
        "claim",
        [run](const InProcessQueueObject& self, py::handle worker_id) {
          std::string id = str_argument(worker_id, "worker_id");
          return optional_task_to_py(run(self, [&](task_queue::TaskQueue& q) { return q.claim(id); }));
        },
        py::arg("worker_id"), signature_doc("claim", "self, worker_id", kInProcessDocs[5]).c_str());
    auto repr = [](const InProcessQueueObject&) { return to_py_str("InProcessTaskQueue()"); };
    cls.def("__repr__", repr, signature_doc("__repr__", "self, /").c_str());
    cls.def("__str__", repr, signature_doc("__str__", "self, /").c_str());
    return finish_class(cls, true);
  });
}

py::handle sqlx_task_queue_type(py::module_ module) {
  return sqlx_queue_class.get_or_create([&] {
    DocOptions options;
    py::class_<SqlxQueueObject> cls(
        module, "SqlxTaskQueue",
        signature_doc("SqlxTaskQueue", "database_url, worker_id, visibility_timeout_secs=1800", kSqlxClassDoc)
            .c_str());
    cls.def(py::init([](py::handle database_url, py::handle worker_id, py::handle visibility_timeout_secs) {
              std::string url = str_argument(database_url, "database_url");
              std::string worker = str_argument(worker_id, "worker_id");
              const std::uint64_t visibility = u64_argument(visibility_timeout_secs, "visibility_timeout_secs");
              core::async::ThreadPoolHost& host = task_queue_shared_runtime();
              auto opened = run_on(host, open_sqlx_queue(std::move(url), std::move(worker), visibility));
              if (!opened) throw_python(PyExc_RuntimeError, opened.error());
              return SqlxQueueObject{std::move(*opened)};
            }),
            py::arg("database_url"), py::arg("worker_id"), py::arg("visibility_timeout_secs") = 1800,
            signature_doc("__init__", "self, database_url, worker_id, visibility_timeout_secs=1800").c_str());
    auto run = [](const SqlxQueueObject& self, auto op) {
      std::shared_ptr<task_queue::SqlxTaskQueue> queue = self.queue;
      return run_queue_op(task_queue_shared_runtime(), queue, std::move(op));
    };
    add_queue_methods(cls, run, kSqlxDocs);
    cls.def(
        "claim",
        [run](const SqlxQueueObject& self) {
          return optional_task_to_py(
              run(self, [](task_queue::SqlxTaskQueue& q) { return q.claim(q.worker_id()); }));
        },
        signature_doc("claim", "self", kSqlxDocs[5]).c_str());
    cls.def(
        "register_worker",
        [run](const SqlxQueueObject& self) { run(self, [](task_queue::SqlxTaskQueue& q) { return q.register_worker(); }); },
        signature_doc("register_worker", "self",
                      "Register this worker in the `_rudivir_workers` table.\n\n"
                      "Safe to call on restart; uses upsert semantics.")
            .c_str());
    cls.def(
        "heartbeat",
        [run](const SqlxQueueObject& self, py::handle task_count) {
          const std::int64_t count = argument("task_count", [&] { return extract_i64(task_count); });
          run(self, [count](task_queue::SqlxTaskQueue& q) { return q.heartbeat(count); });
        },
        py::arg("task_count"),
        signature_doc("heartbeat", "self, task_count",
                      "Send a heartbeat for this worker.\n\n"
                      "Args:\n    task_count: The number of tasks currently being processed.")
            .c_str());
    cls.def(
        "reap_dead_workers",
        [run](const SqlxQueueObject& self, py::handle timeout_secs) {
          const std::uint64_t timeout = u64_argument(timeout_secs, "timeout_secs");
          return run(self, [timeout](task_queue::SqlxTaskQueue& q) { return q.reap_dead_workers(timeout); });
        },
        py::arg("timeout_secs"),
        signature_doc("reap_dead_workers", "self, timeout_secs",
                      "Reap workers whose last heartbeat is older than `timeout_secs`.\n\n"
                      "Returns the number of tasks reclaimed from dead workers.")
            .c_str());
    cls.def(
        "reap_timed_out_tasks",
        [run](const SqlxQueueObject& self) {
          return run(self, [](task_queue::SqlxTaskQueue& q) { return q.reap_timed_out_tasks(); });
        },
        signature_doc("reap_timed_out_tasks", "self",
                      "Reap tasks whose visibility timeout has expired.\n\n"
                      "Returns the number of tasks reclaimed.")
            .c_str());
    cls.def(
        "extend_visibility",
        [run](const SqlxQueueObject& self, py::handle task_id, py::handle additional_secs) {
          std::string id = str_argument(task_id, "task_id");
          const std::uint64_t secs = u64_argument(additional_secs, "additional_secs");
          run(self, [&](task_queue::SqlxTaskQueue& q) { return q.extend_visibility(id, secs); });
        },
        py::arg("task_id"), py::arg("additional_secs"),
        signature_doc("extend_visibility", "self, task_id, additional_secs",
                      "Extend the visibility timeout for a task currently being processed.\n\n"
                      "Long-running tasks should call this periodically to prevent the reaper from\n"
                      "reclaiming them.")
            .c_str());
    auto repr = [](const SqlxQueueObject&) { return to_py_str("SqlxTaskQueue(...)"); };
    cls.def("__repr__", repr, signature_doc("__repr__", "self, /").c_str());
    return finish_class(cls, true);
  });
}

}  // namespace rudivir::python::infra
