/*
 * Runs a task queue on SQL tables, in PostgreSQL or SQLite, where workers submit, claim, complete,
 * fail and reclaim tasks. The asynchronous operations hand a lambda holding the shared State to
 * the blocking pool; there a plain function binds its values, runs its statements and turns SQL
 * errors into queue errors, which finish passes back to the awaiting caller. ensure_schema has to
 * run first, because it also detects the back end and so decides which SQL dialect later calls
 * pick. Changes to a claimed task are judged by the number of rows the update touched: zero means
 * the task was not in the expected state.
 */
#include "task_queue/sqlx_task_queue.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/async/blocking_pool.h"
#include "core/json.h"
#include "core/log.h"
#include "sql/schema_statement.h"
#include "task_queue/classify_error.h"
#include "task_queue/internal/statements.h"
#include "task_queue/task_time.h"
#include "task_queue/worker_host.h"

namespace rudivir::task_queue {

using Clock = std::chrono::steady_clock;

// Held by shared_ptr from the queue object and from every lambda on the blocking pool, so a call
// that is still running when the queue object goes away keeps a valid pool and mutex.
struct SqlxTaskQueue::State {
  State(sql::Pool p, std::string worker, std::uint64_t visibility)
      : pool(std::move(p)), worker_id(std::move(worker)), visibility_timeout_secs(visibility) {}

  sql::Pool pool;
  // Bound in the updates that complete, fail or extend a task, and in registering and heartbeats.
  // A claim instead binds the worker id its caller passes.
  const std::string worker_id;
  const std::uint64_t visibility_timeout_secs;
  // Stays false until ensure_schema_now has looked at a connection, so anything picked before that
  // uses the SQLite statements.
  std::atomic<bool> is_postgres{false};

  // Held shared to read the limit or the cached count and exclusively to change them. No query
  // runs while it is held.
  mutable std::shared_mutex depth_mu;
  // Empty means no limit, and then a submit does not count pending tasks at all.
  std::optional<std::uint64_t> max_depth;  // guarded by depth_mu
  // The instant of the last count of pending tasks and the count; guarded by depth_mu.
  std::optional<std::pair<Clock::time_point, std::uint64_t>> depth_cache;

  // The acquire load pairs with the release store in ensure_schema_now.
  bool postgres() const noexcept { return is_postgres.load(std::memory_order_acquire); }
};

namespace {

using State = SqlxTaskQueue::State;
constexpr std::string_view kTarget = "rudivir_core::task_queue";

template <typename T>
using Result = std::expected<T, TaskQueueError>;

// Returns an unexpected rather than a Result, so one call serves functions of different result
// types. The operation text names the step that failed.
std::unexpected<TaskQueueError> classified(std::string_view operation, const sql::SqlError& error) {
  return std::unexpected(classify_task_queue_error(operation, error));
}

// Turns a failed wait for the blocking call (cancelled, pool shut down) into the
// queue's error; the call itself may still complete.
template <typename T>
TaskQueueOp<T> finish(boost::asio::awaitable<std::expected<Result<T>, core::async::AsyncError>> pending) {
  // Two layers of result arrive here: the outer one tells whether the blocking call was carried
  // through, the inner one is what the queue function itself returned.
  auto done = co_await std::move(pending);
  if (!done) {
    co_return std::unexpected(
        TaskQueueError::backend("task queue operation not completed: " + std::string(done.error().message())));
  }
  co_return std::move(*done);
}

// Runs `fn` (which returns a Result) on the blocking pool. Not a coroutine: `fn`
// is handed over before anything suspends.
template <typename F>
auto on_blocking_pool(F fn) {
  using R = std::invoke_result_t<F&>;
  // R is a Result, so its value_type is the plain payload that finish needs as its template
  // argument; for a Result<void> it is void.
  return finish<typename R::value_type>(core::async::run_blocking(std::move(fn)));
}

// Gives a value that was read but does not fit the same error type as the row getters, so callers
// handle both kinds of failure on one path.
sql::SqlError decode_error(sql::Backend backend, std::string_view column, std::string_view what) {
  return sql::SqlError(sql::SqlErrorKind::Decode, backend,
                       fmt::format("column \"{}\": {}", column, what));
}

// Reads 64 bits and narrows after a range check. NULL gives an empty optional; 2147483648, one
// above the 32-bit maximum, gives a Decode error instead of wrapping to a negative number.
std::expected<std::optional<std::int32_t>, sql::SqlError> opt_i32(const sql::Row& row, sql::Backend backend,
                                                                   std::string_view column) {
  auto v = row.get_opt_i64(column);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::optional<std::int32_t>();
  if (**v < std::numeric_limits<std::int32_t>::min() || **v > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(decode_error(backend, column, "value out of range for a 32-bit integer"));
  }
  return std::optional<std::int32_t>(static_cast<std::int32_t>(**v));
}

// For columns that must hold a value: the empty optional that opt_i32 returns for NULL becomes a
// Decode error here.
std::expected<std::int32_t, sql::SqlError> i32(const sql::Row& row, sql::Backend backend, std::string_view column) {
  auto v = opt_i32(row, backend, column);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::unexpected(decode_error(backend, column, "unexpected NULL"));
  return **v;
}

// Looks columns up by name, so their order in the select does not matter, but each name used here
// has to be in its result. The first column that fails ends the read and the half-filled row is
// dropped.
std::expected<TaskRow, sql::SqlError> read_task_row(const sql::Row& row, sql::Backend backend) {
  TaskRow out;
  struct Text {
    std::string_view column;
    std::string* into;
  };
  // Each entry ties a required text column to the field it fills; the loop below does the reading
  // and the error handling for them all.
  const Text texts[] = {{"task_id", &out.task_id},       {"workflow_hash", &out.workflow_hash},
                        {"inputs", &out.inputs},         {"metadata", &out.metadata},
                        {"queue_name", &out.queue_name}, {"status", &out.status},
                        {"submitted_at", &out.submitted_at}};
  for (const auto& [column, into] : texts) {
    auto v = row.get_text(column);
    if (!v) return std::unexpected(std::move(v.error()));
    *into = std::move(*v);
  }
  struct OptText {
    std::string_view column;
    std::optional<std::string>* into;
  };
  // Columns that may have no value, such as the worker of a task nobody has claimed; they are read
  // with the optional getter.
  const OptText opt_texts[] = {{"worker_id", &out.worker_id},
                               {"run_id", &out.run_id},
                               {"error", &out.error},
                               {"claimed_at", &out.claimed_at},
                               {"finished_at", &out.finished_at},
                               {"visibility_timeout", &out.visibility_timeout},
                               {"retry_policy_json", &out.retry_policy_json}};
  for (const auto& [column, into] : opt_texts) {
    auto v = row.get_opt_text(column);
    if (!v) return std::unexpected(std::move(v.error()));
    *into = std::move(*v);
  }
  auto priority = i32(row, backend, "priority");
  if (!priority) return std::unexpected(std::move(priority.error()));
  out.priority = *priority;
  auto attempt = i32(row, backend, "attempt");
  if (!attempt) return std::unexpected(std::move(attempt.error()));
  out.attempt = *attempt;
  auto hard = opt_i32(row, backend, "time_limit_secs");
  if (!hard) return std::unexpected(std::move(hard.error()));
  out.time_limit_secs = *hard;
  auto soft = opt_i32(row, backend, "soft_time_limit_secs");
  if (!soft) return std::unexpected(std::move(soft.error()));
  out.soft_time_limit_secs = *soft;
  return out;
}

// An empty column name means the first column by position, which serves a count whose column is
// not named. No rows and negative values both count as 0, so the cast to unsigned cannot turn -1
// into a huge depth.
std::expected<std::uint64_t, sql::SqlError> read_count(const sql::Rows& rows, std::string_view column) {
  if (rows.empty()) return 0;
  auto n = column.empty() ? rows.front().get_i64(std::size_t{0}) : rows.front().get_i64(column);
  if (!n) return std::unexpected(std::move(n.error()));
  return *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
}

// Folds only A to Z, so the result does not depend on the process locale.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The column is there already (a newer table, or another process was first).
bool is_duplicate_column(const sql::SqlError& error) {
  // SQLite words this error as "duplicate column name", PostgreSQL as a column that "already
  // exists"; either wording is accepted on either back end.
  const std::string& text = error.message();
  return text.find("duplicate column") != std::string::npos || text.find("already exists") != std::string::npos;
}

// Detects the back end, creates the table, adds the later columns, then runs the closing steps.
// Each stage relies on the one before, and the first real error stops the run with the earlier
// statements already executed.
Result<void> ensure_schema_now(State& s) {
  {
    // The block gives the connection back before the schema statements ask the same pool for one.
    // Holding it could leave them waiting when the pool has a single connection.
    auto conn = s.pool.acquire();
    if (!conn) return classified("backend_detection", conn.error());
    const std::string_view name = conn->backend_name();
    const bool pg = ascii_iequals(name, "postgresql");
    // Stored before any statement is chosen, since the column additions below already differ by
    // dialect.
    s.is_postgres.store(pg, std::memory_order_release);
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "task queue backend detected", {"backend", name}, {"is_postgres", pg});
  }
  const bool pg = s.postgres();
  if (auto done = sql::execute_schema_statement(s.pool, internal::kCreateTasksTable); !done) {
    return classified("create_tasks_table", done.error());
  }
  for (const auto& column : internal::kAddedColumns) {
    std::string sql(pg ? internal::kAddColumnPostgres : internal::kAddColumnSqlite);
    sql += column.definition;
    // A column that exists already is the normal case on a second run, so that error is passed
    // over and the loop goes on; any other error ends the setup.
    if (auto done = sql::execute_schema_statement(s.pool, sql); !done && !is_duplicate_column(done.error())) {
      return classified(column.operation, done.error());
    }
  }
  // Runs after the column additions, so these steps can refer to the added columns.
  for (const auto& step : internal::kSchemaTail) {
    if (auto done = sql::execute_schema_statement(s.pool, step.sql); !done) {
      return classified(step.operation, done.error());
    }
  }
  return {};
}

// The cached pending count when it is less than a second old, else a fresh one.
Result<std::uint64_t> pending_depth(State& s) {
  {
    // The shared lock ends with this block. It must be gone before the exclusive lock below,
    // because a shared_mutex cannot be upgraded and the thread would block on itself.
    std::shared_lock lock(s.depth_mu);
    if (s.depth_cache) {
      const auto now = Clock::now();
      // A count stored at 10.0 s answers calls up to just before 11.0 s; at 11.0 s the difference
      // is no longer below one second and a new count is made.
      if (s.depth_cache->first > now || now - s.depth_cache->first < std::chrono::seconds(1)) {
        return s.depth_cache->second;
      }
    }
  }
  // Queried without the lock, so a slow count does not hold up other threads. Several callers that
  // find the cache stale may each count, and the last to finish sets the cached value.
  auto rows = s.pool.query(internal::kCountPending);
  if (!rows) return classified("depth_cache_refresh", rows.error());
  auto count = read_count(*rows, {});
  if (!count) return classified("depth_cache_refresh", count.error());
  std::unique_lock lock(s.depth_mu);
  s.depth_cache.emplace(Clock::now(), *count);
  return *count;
}

// A text the writer produced but the reader would refuse (nested too deep) would
// make the task unclaimable for ever: every claim would fail on it.
Result<void> check_inputs_read_back(const WorkflowTask& task, const std::string& json) {
  // A cheap scan lets ordinary inputs through without a full parse. With a limit of N, nesting of
  // N-3 passes here, while N-2 or deeper goes to a trial read by the real reader, which decides.
  if (core::json_text_nesting(json) + 2 < core::kJsonMaxDepth) return {};
  if (auto read = core::read_json_value_map(json); !read) {
    return std::unexpected(TaskQueueError::backend(
        fmt::format("task inputs of task {} cannot be stored: {}", task.task_id, read.error().to_string())));
  }
  return {};
}

// Checks the depth limit first, then that the inputs can be read back, and only then inserts, so a
// refused task leaves no row behind.
Result<void> submit_now(State& s, const WorkflowTask& task) {
  // Copied out under the lock, which is then released because pending_depth takes the same mutex
  // itself.
  std::optional<std::uint64_t> max_depth;
  {
    std::shared_lock lock(s.depth_mu);
    max_depth = s.max_depth;
  }
  if (max_depth) {
    auto depth = pending_depth(s);
    if (!depth) return std::unexpected(std::move(depth.error()));
    // With a limit of 100, a count of 99 lets the task in and 100 refuses it; a limit of 0 refuses
    // every task. The count may be up to a second old, so the limit is approximate.
    if (*depth >= *max_depth) return std::unexpected(TaskQueueError::queue_full(*max_depth));
  }
  std::string inputs = inputs_json(task.inputs);
  if (auto ok = check_inputs_read_back(task, inputs); !ok) return ok;
  std::optional<std::string> policy;
  // An empty policy text is stored as NULL. fail_now reads NULL and empty text alike, as a task
  // without retries.
  if (task.retry_policy) {
    policy = task.retry_policy->to_json();
    if (policy->empty()) policy.reset();
  }
  // The order has to match the placeholders of kSubmit, and one list serves both dialects. Attempt
  // and time limits go through the stored_ helpers to become column values.
  const sql::SqlValue params[] = {
      sql::SqlValue(task.task_id),
      sql::SqlValue(task.workflow_hash),
      sql::SqlValue(std::move(inputs)),
      sql::SqlValue(task.priority),
      sql::SqlValue(metadata_json(task.metadata)),
      sql::SqlValue(task.queue),
      sql::SqlValue(task_time_text(unix_now_secs())),
      sql::SqlValue(stored_attempt(task.attempt)),
      sql::SqlValue(std::move(policy)),
      sql::SqlValue(stored_time_limit(task.time_limit_secs)),
      sql::SqlValue(stored_time_limit(task.soft_time_limit_secs)),
  };
  if (auto done = s.pool.execute(internal::kSubmit.pick(s.postgres()), params); !done) {
    return classified("submit", done.error());
  }
  return {};
}

// Both claim paths call this once the row has been taken. No row means there was nothing to claim,
// which is an empty result and not an error.
Result<std::optional<WorkflowTask>> claimed_task(const sql::Rows& rows, std::string_view operation) {
  if (rows.empty()) return std::nullopt;
  auto row = read_task_row(rows.front(), rows.backend());
  if (!row) return classified(operation, row.error());
  auto task = task_from_row(std::move(*row));
  if (!task) return std::unexpected(std::move(task.error()));
  return std::optional<WorkflowTask>(std::move(*task));
}

// On PostgreSQL one statement takes a task and returns its row. On SQLite the same takes three:
// select a candidate, take it with a guarded update, then read it back. An empty result means this
// call claimed nothing, though a later one may.
Result<std::optional<WorkflowTask>> claim_now(State& s, const std::string& worker_id,
                                              const std::vector<std::string>& queues) {
  // One clock reading feeds both times, so they lie exactly one visibility timeout apart: at 1000
  // with a timeout of 300 the deadline is 1300.
  const std::uint64_t now_secs = unix_now_secs();
  std::string now = task_time_text(now_secs);
  std::string deadline = task_time_after(now_secs, s.visibility_timeout_secs);
  std::vector<sql::SqlValue> params;
  params.reserve(queues.size() + 4);
  // This statement expects worker, time and deadline before the queue names; the SQLite select
  // expects the queue names first and the time last.
  if (s.postgres()) {
    params.emplace_back(worker_id);
    params.emplace_back(std::move(now));
    params.emplace_back(std::move(deadline));
    for (const auto& q : queues) params.emplace_back(q);
    // The SQL text is built for the number of queues, so the values bound must include exactly
    // that many names.
    auto rows = s.pool.query(internal::postgres_claim_sql(queues.size()), params);
    if (!rows) return classified("claim_query", rows.error());
    return claimed_task(*rows, "claim_query");
  }
  for (const auto& q : queues) params.emplace_back(q);
  // Copied, not moved, because the update below still needs the time.
  params.emplace_back(now);
  auto candidate = s.pool.query(internal::sqlite_claim_select_sql(queues.size()), params);
  if (!candidate) return classified("claim_select", candidate.error());
  if (candidate->empty()) return std::nullopt;
  auto task_id = candidate->front().get_text("task_id");
  if (!task_id) return classified("claim_select", task_id.error());
  // The select reserved nothing, so this update decides who gets the task; its row count tells
  // whether this worker won.
  auto taken = s.pool.execute(internal::kClaimCas.sqlite, {sql::SqlValue(worker_id), sql::SqlValue(std::move(now)),
                                                           sql::SqlValue(std::move(deadline)), sql::SqlValue(*task_id)});
  if (!taken) return classified("claim_cas_update", taken.error());
  // Another worker took it in between; this call gets nothing and the worker claims again.
  if (*taken == 0) return std::nullopt;
  // Read again after the update, so the task returned shows the row as claimed and not as the
  // candidate it was.
  auto rows = s.pool.query(internal::kSelectTask.sqlite, {sql::SqlValue(std::move(*task_id))});
  if (!rows) return classified("claim_fetch", rows.error());
  return claimed_task(*rows, "claim_fetch");
}

// After a guarded update changed nothing: why.
TaskQueueError status_check(State& s, const std::string& task_id) {
  // A separate query made after the update, so it describes the row as it is now. A missing row
  // means an unknown task; otherwise the status found goes into the invalid-transition reason.
  auto rows = s.pool.query(internal::kStatusCheck.pick(s.postgres()), {sql::SqlValue(task_id)});
  if (!rows) return classify_task_queue_error("status_check", rows.error());
  if (rows->empty()) return TaskQueueError::task_not_found(task_id);
  auto status = rows->front().get_text("status");
  if (!status) return classify_task_queue_error("status_check", status.error());
  return TaskQueueError::invalid_transition(task_id, expected_running_reason(*status));
}

// Binds the queue's own worker id next to the task id as the guard. The statement succeeds even
// when nothing matches, so the row count has to be checked before reporting success.
Result<void> complete_now(State& s, const std::string& task_id, const std::string& run_id) {
  auto changed = s.pool.execute(
      internal::kComplete.pick(s.postgres()),
      {sql::SqlValue(run_id), sql::SqlValue(task_time_text(unix_now_secs())), sql::SqlValue(task_id), sql::SqlValue(s.worker_id)});
  if (!changed) return classified("complete", changed.error());
  if (*changed == 0) return std::unexpected(status_check(s, task_id));
  return {};
}

// Returns the next attempt number when the task is set up for a retry, and an empty optional when
// it has failed for good. The policy and attempt are read first, the decision is made here, and
// one guarded update then writes it.
Result<std::optional<std::uint32_t>> fail_now(State& s, const std::string& task_id, const std::string& error) {
  const bool pg = s.postgres();
  std::optional<RetryPolicy> policy;
  std::uint32_t attempt = 1;
  {
    auto rows = s.pool.query(internal::kRetryState.pick(pg), {sql::SqlValue(task_id)});
    if (!rows) return classified("retry_state_fetch", rows.error());
    // Without a row the defaults stand: no policy, so the code goes on to the final failure
    // update, which changes nothing, and status_check then reports the task as not found.
    if (!rows->empty()) {
      const sql::Row row = rows->front();
      auto stored = row.get_i64("attempt");
      if (!stored) return classified("retry_state_fetch", stored.error());
      // Brings the stored 64-bit number into the range from 1 to the unsigned 32-bit maximum; a
      // stored 0 or -5 counts as attempt 1.
      attempt = *stored < 1 ? 1
                : *stored > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                       : static_cast<std::uint32_t>(*stored);
      auto text = row.get_opt_text("retry_policy_json");
      if (!text) return classified("retry_state_fetch", text.error());
      if (*text && !(*text)->empty()) {
        // A policy that cannot be read is an error, not a missing policy. It returns before any
        // update, so the task is not failed for good because its retry rules were unreadable.
        auto read = RetryPolicy::from_json(**text);
        if (!read) {
          return std::unexpected(TaskQueueError::backend(
              fmt::format("corrupted retry_policy_json for task {}: {}", task_id, read.error().to_string())));
        }
        policy = std::move(*read);
      }
    }
  }
  const std::uint64_t now_secs = unix_now_secs();
  // The policy judges the attempt that just failed. If attempt 2 fails at time 1000 and
  // delay_for(2) gives 4 seconds, the update gets attempt 3 and time 1004.
  if (policy && policy->should_retry(attempt, error)) {
    const std::uint64_t delay_secs = policy->delay_for(attempt).secs();
    // Stays at the maximum instead of wrapping round to 0.
    const std::uint32_t next = attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
    auto changed = s.pool.execute(internal::kRetryTransition.pick(pg),
                                  {sql::SqlValue(stored_attempt(next)), sql::SqlValue(task_time_after(now_secs, delay_secs)),
                                   sql::SqlValue(error), sql::SqlValue(task_id), sql::SqlValue(s.worker_id)});
    if (!changed) return classified("retry_transition", changed.error());
    // The state was read by an earlier statement, so the task may have changed since. Zero rows
    // means it did, and the retry is reported as lost without a further query.
    if (*changed == 0) {
      return std::unexpected(TaskQueueError::invalid_transition(task_id, std::string(kRetryLostRaceReason)));
    }
    return std::optional<std::uint32_t>(next);
  }
  // Reached when there is no policy or the policy declines another attempt.
  auto changed = s.pool.execute(internal::kFail.pick(pg), {sql::SqlValue(error), sql::SqlValue(task_time_text(now_secs)),
                                                           sql::SqlValue(task_id), sql::SqlValue(s.worker_id)});
  if (!changed) return classified("fail", changed.error());
  if (*changed == 0) return std::unexpected(status_check(s, task_id));
  return std::nullopt;
}

// An unknown task id gives an empty result here, whereas complete_now reports it as an error.
Result<std::optional<TaskRecord>> status_now(State& s, const std::string& task_id) {
  auto rows = s.pool.query(internal::kSelectTask.pick(s.postgres()), {sql::SqlValue(task_id)});
  if (!rows) return classified("status_query", rows.error());
  if (rows->empty()) return std::nullopt;
  auto row = read_task_row(rows->front(), rows->backend());
  if (!row) return classified("status_query", row.error());
  return std::optional<TaskRecord>(record_from_row(std::move(*row)));
}

// Counts afresh on every call and neither reads nor updates the cache that submits use, so the two
// figures can differ for a moment.
Result<std::uint64_t> pending_count_now(State& s) {
  auto rows = s.pool.query(internal::kPendingCount);
  if (!rows) return classified("pending_count", rows.error());
  auto count = read_count(*rows, "cnt");
  if (!count) return classified("pending_count", count.error());
  return *count;
}

// The SQLite statement has a separate placeholder for each use of the time, so it is bound twice
// there; the PostgreSQL one takes it once. Hence the two calls in place of a shared pick.
Result<void> register_worker_now(State& s) {
  const std::string now = task_time_text(unix_now_secs());
  const auto pid = static_cast<std::int64_t>(::getpid());
  std::expected<std::uint64_t, sql::SqlError> done;
  if (s.postgres()) {
    done = s.pool.execute(internal::kRegisterWorker.postgres,
                          {sql::SqlValue(s.worker_id), sql::SqlValue(worker_host_name()), sql::SqlValue(pid), sql::SqlValue(now)});
  } else {
    done = s.pool.execute(internal::kRegisterWorker.sqlite, {sql::SqlValue(s.worker_id), sql::SqlValue(worker_host_name()),
                                                             sql::SqlValue(pid), sql::SqlValue(now), sql::SqlValue(now)});
  }
  if (!done) return classified("register_worker", done.error());
  return {};
}

// Only an SQL error counts as failure. The number of rows changed is not looked at, so a heartbeat
// that matches no worker row still succeeds.
Result<void> heartbeat_now(State& s, std::int64_t task_count) {
  auto done = s.pool.execute(internal::kHeartbeat.pick(s.postgres()),
                             {sql::SqlValue(task_time_text(unix_now_secs())), sql::SqlValue(task_count), sql::SqlValue(s.worker_id)});
  if (!done) return classified("send_heartbeat", done.error());
  return {};
}

// The time bound is counted from now, not from the current deadline: 30 seconds asked for at 1000
// gives 1030. Zero rows is reported as not found directly, without the status query that
// complete_now makes.
Result<void> extend_visibility_now(State& s, const std::string& task_id, std::uint64_t additional_secs) {
  auto changed = s.pool.execute(internal::kExtendVisibility.pick(s.postgres()),
                                {sql::SqlValue(task_time_after(unix_now_secs(), additional_secs)), sql::SqlValue(task_id),
                                 sql::SqlValue(s.worker_id)});
  if (!changed) return classified("extend_visibility_timeout", changed.error());
  if (*changed == 0) return std::unexpected(TaskQueueError::task_not_found(task_id));
  return {};
}

// Marks, reclaims and deletes in one transaction on one connection, so a failure partway undoes
// the earlier steps. The order matters: the last two statements take no cutoff and work from the
// marks set by the first, and the worker rows go only after their tasks are reclaimed. Returns the
// number of tasks reclaimed, not of workers.
Result<std::uint64_t> reap_dead_workers_now(State& s, std::uint64_t timeout_secs) {
  const std::string cutoff = heartbeat_cutoff_text(timeout_secs);
  auto conn = s.pool.acquire();
  if (!conn) return classified("reap_acquire_connection", conn.error());
  auto tx = conn->begin();
  if (!tx) return classified("reap_begin_transaction", tx.error());
  // The outcome of the rollback is dropped so that the caller sees the error that caused it.
  auto undo = [&](std::string_view operation, const sql::SqlError& error) {
    (void)tx->rollback();
    return classified(operation, error);
  };
  if (auto marked = tx->execute(internal::kMarkDeadWorkers.pick(s.postgres()), {sql::SqlValue(cutoff)}); !marked) {
    return undo("reap_mark_dead_workers", marked.error());
  }
  auto reclaimed = tx->execute(internal::kReclaimFromDeadWorkers);
  if (!reclaimed) return undo("reap_reclaim_tasks_from_dead_workers", reclaimed.error());
  if (auto deleted = tx->execute(internal::kDeleteDeadWorkers); !deleted) {
    return undo("reap_cleanup_dead_workers", deleted.error());
  }
  // The count is logged and returned only after the commit succeeds, so it never reports reclaims
  // that were rolled back.
  if (auto committed = tx->commit(); !committed) return classified("reap_commit_transaction", committed.error());
  if (*reclaimed > 0) {
    RUDIVIR_LOG(core::LogLevel::Info, kTarget, "reclaimed tasks from dead workers", {"reclaimed", *reclaimed});
  }
  return *reclaimed;
}

// A single statement judged against the current time, so it needs no explicit transaction. Returns
// how many tasks it changed.
Result<std::uint64_t> reap_timed_out_now(State& s) {
  auto changed = s.pool.execute(internal::kReapTimedOut.pick(s.postgres()), {sql::SqlValue(task_time_text(unix_now_secs()))});
  if (!changed) return classified("reap_timed_out_tasks", changed.error());
  if (*changed > 0) RUDIVIR_LOG(core::LogLevel::Info, kTarget, "reclaimed timed-out tasks", {"reclaimed", *changed});
  return *changed;
}

}  // namespace

// Does no I/O: the dialect flag is still false, and ensure_schema has to be awaited before other
// calls.
SqlxTaskQueue::SqlxTaskQueue(sql::Pool pool, std::string worker_id, std::uint64_t visibility_timeout_secs)
    : state_(std::make_shared<State>(std::move(pool), std::move(worker_id), visibility_timeout_secs)) {}

// Refers into the shared State, so the reference is good for as long as that State lives.
const std::string& SqlxTaskQueue::worker_id() const noexcept { return state_->worker_id; }
std::uint64_t SqlxTaskQueue::visibility_timeout_secs() const noexcept { return state_->visibility_timeout_secs; }
bool SqlxTaskQueue::is_postgres() const noexcept { return state_->postgres(); }

// Takes effect with the next submit that reads the limit. The cached count is kept, and an empty
// value lifts the limit.
void SqlxTaskQueue::set_max_depth(std::optional<std::uint64_t> max_depth) {
  std::unique_lock lock(state_->depth_mu);
  state_->max_depth = max_depth;
}

std::optional<std::uint64_t> SqlxTaskQueue::max_depth() const {
  std::shared_lock lock(state_->depth_mu);
  return state_->max_depth;
}

// Hands out the queue only once its schema is in place; on failure the caller gets the schema
// error and the queue is dropped.
TaskQueueOp<std::shared_ptr<SqlxTaskQueue>> SqlxTaskQueue::open(sql::Pool pool, std::string worker_id,
                                                                std::uint64_t visibility_timeout_secs) {
  auto queue = std::make_shared<SqlxTaskQueue>(std::move(pool), std::move(worker_id), visibility_timeout_secs);
  auto schema_op = queue->ensure_schema();
  auto schema = co_await std::move(schema_op);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  co_return queue;
}

// The lambda captures the State and not `this`, as the others below do, so the queue object may be
// destroyed while the call is pending.
TaskQueueOp<void> SqlxTaskQueue::ensure_schema() {
  return on_blocking_pool([s = state_] { return ensure_schema_now(*s); });
}

TaskQueueOp<void> SqlxTaskQueue::register_worker() {
  return on_blocking_pool([s = state_] { return register_worker_now(*s); });
}

TaskQueueOp<void> SqlxTaskQueue::heartbeat(std::int64_t task_count) {
  return on_blocking_pool([s = state_, task_count] { return heartbeat_now(*s, task_count); });
}

// The view is copied into a string before the call is handed over, since the caller's text may be
// gone by the time a pool thread runs it.
TaskQueueOp<void> SqlxTaskQueue::extend_visibility(std::string_view task_id, std::uint64_t additional_secs) {
  return on_blocking_pool([s = state_, id = std::string(task_id), additional_secs] {
    return extend_visibility_now(*s, id, additional_secs);
  });
}

TaskQueueOp<std::uint64_t> SqlxTaskQueue::reap_dead_workers(std::uint64_t timeout_secs) {
  return on_blocking_pool([s = state_, timeout_secs] { return reap_dead_workers_now(*s, timeout_secs); });
}

TaskQueueOp<std::uint64_t> SqlxTaskQueue::reap_timed_out_tasks() {
  return on_blocking_pool([s = state_] { return reap_timed_out_now(*s); });
}

// The lambda owns the task, so the reference that submit_now works on stays valid for the whole
// call.
TaskQueueOp<void> SqlxTaskQueue::do_submit(WorkflowTask task) {
  return on_blocking_pool([s = state_, task = std::move(task)] { return submit_now(*s, task); });
}

// The worker id is the caller's argument, not the one in State, and reaches the claim unchanged.
TaskQueueOp<std::optional<WorkflowTask>> SqlxTaskQueue::do_claim(std::string worker_id, std::vector<std::string> queues) {
  return on_blocking_pool([s = state_, worker_id = std::move(worker_id), queues = std::move(queues)] {
    return claim_now(*s, worker_id, queues);
  });
}

TaskQueueOp<void> SqlxTaskQueue::do_complete(std::string task_id, std::string run_id) {
  return on_blocking_pool([s = state_, task_id = std::move(task_id), run_id = std::move(run_id)] {
    return complete_now(*s, task_id, run_id);
  });
}

// The error text serves twice in fail_now: the retry policy judges it, and it is stored with the
// task.
TaskQueueOp<std::optional<std::uint32_t>> SqlxTaskQueue::do_fail(std::string task_id, std::string error) {
  return on_blocking_pool([s = state_, task_id = std::move(task_id), error = std::move(error)] {
    return fail_now(*s, task_id, error);
  });
}

TaskQueueOp<std::optional<TaskRecord>> SqlxTaskQueue::do_status(std::string task_id) {
  return on_blocking_pool([s = state_, task_id = std::move(task_id)] { return status_now(*s, task_id); });
}

TaskQueueOp<std::uint64_t> SqlxTaskQueue::do_pending_count() {
  return on_blocking_pool([s = state_] { return pending_count_now(*s); });
}

}  // namespace rudivir::task_queue
