// The SQL texts of the SQL task queue. A statement with parameters has a
// PostgreSQL form ($1, $2, ...) and a SQLite form (?), bound in the same order;
// every back end other than PostgreSQL gets the SQLite form.
#pragma once

#include <string>
#include <string_view>

namespace rudivir::task_queue::internal {

struct Statement {
  std::string_view postgres;
  std::string_view sqlite;
  std::string_view pick(bool is_postgres) const noexcept { return is_postgres ? postgres : sqlite; }
};

// A macro rather than a constant, so that it joins neighbouring string literals at compile time.
// visible_after is not in the list, so rows read through it do not carry the back-off instant.
#define RUDIVIR_TASK_COLUMNS                                                                                      \
  "task_id, workflow_hash, inputs, priority, metadata, queue_name, status, worker_id, run_id, error, submitted_at, " \
  "claimed_at, finished_at, visibility_timeout, attempt, retry_policy_json, time_limit_secs, soft_time_limit_secs"

// Instants are TEXT columns, and the statements below compare and sort them as text. Every writer
// must therefore use one format whose text order is also time order.
inline constexpr std::string_view kCreateTasksTable =
    "CREATE TABLE IF NOT EXISTS _rudivir_tasks (task_id TEXT PRIMARY KEY, workflow_hash TEXT NOT NULL, "
    "inputs TEXT NOT NULL DEFAULT '{}', priority INTEGER NOT NULL DEFAULT 0, metadata TEXT NOT NULL DEFAULT '{}', "
    "queue_name TEXT NOT NULL DEFAULT 'default', status TEXT NOT NULL DEFAULT 'pending', worker_id TEXT, "
    "run_id TEXT, error TEXT, submitted_at TEXT NOT NULL, claimed_at TEXT, finished_at TEXT, "
    "visibility_timeout TEXT, attempt INTEGER NOT NULL DEFAULT 1, retry_policy_json TEXT, visible_after TEXT, "
    "time_limit_secs INTEGER, soft_time_limit_secs INTEGER)";

// The columns older task tables lack, in the order they are added, with the
// operation name a failure is reported under.
struct AddedColumn {
  std::string_view definition;
  std::string_view operation;
};
// Each definition repeats the one in kCreateTasksTable, so upgraded and new tables agree; change
// both together. The NOT NULL columns carry a default because existing rows need a value when the
// column is added.
inline constexpr AddedColumn kAddedColumns[] = {
    {"queue_name TEXT NOT NULL DEFAULT 'default'", "add_queue_name_column"},
    {"attempt INTEGER NOT NULL DEFAULT 1", "add_attempt_column"},
    {"retry_policy_json TEXT", "add_retry_policy_column"},
    {"visible_after TEXT", "add_visible_after_column"},
    {"time_limit_secs INTEGER", "add_time_limit_column"},
    {"soft_time_limit_secs INTEGER", "add_soft_time_limit_column"},
};
// Ends in a space: a definition from kAddedColumns is appended directly.
inline constexpr std::string_view kAddColumnPostgres = "ALTER TABLE _rudivir_tasks ADD COLUMN IF NOT EXISTS ";
// SQLite has no IF NOT EXISTS for ADD COLUMN, so this fails when the column is already there, and
// whoever runs it has to allow for that.
inline constexpr std::string_view kAddColumnSqlite = "ALTER TABLE _rudivir_tasks ADD COLUMN ";

struct SchemaStep {
  std::string_view sql;
  std::string_view operation;
};
// Belongs after the added columns: the status and queue index names queue_name, which an older
// table gains only in that step. Within the list, the workers table comes before the index on it.
inline constexpr SchemaStep kSchemaTail[] = {
    {"CREATE INDEX IF NOT EXISTS idx_rudivir_tasks_status ON _rudivir_tasks(status)", "create_tasks_status_index"},
    {"CREATE INDEX IF NOT EXISTS idx_rudivir_tasks_priority ON _rudivir_tasks(priority)", "create_tasks_priority_index"},
    {"CREATE INDEX IF NOT EXISTS idx_rudivir_tasks_status_queue ON _rudivir_tasks(status, queue_name)",
     "create_tasks_status_queue_index"},
    {"CREATE TABLE IF NOT EXISTS _rudivir_workers (worker_id TEXT PRIMARY KEY, hostname TEXT NOT NULL, "
     "pid INTEGER NOT NULL, started_at TEXT NOT NULL, last_heartbeat TEXT NOT NULL, "
     "status TEXT NOT NULL DEFAULT 'active', task_count INTEGER NOT NULL DEFAULT 0, "
     "metadata TEXT NOT NULL DEFAULT '{}')",
     "create_workers_table"},
    {"CREATE INDEX IF NOT EXISTS idx_rudivir_workers_heartbeat ON _rudivir_workers(last_heartbeat)",
     "create_workers_heartbeat_index"},
};

// Counts by status alone, so tasks still waiting out a retry back-off are included although a
// claim would pass over them.
inline constexpr std::string_view kCountPending = "SELECT COUNT(*) FROM _rudivir_tasks WHERE status = 'pending'";
inline constexpr std::string_view kPendingCount = "SELECT COUNT(*) as cnt FROM _rudivir_tasks WHERE status = 'pending'";

// A plain insert: a task_id already in the table breaks the primary key and fails instead of
// replacing the row. visible_after stays NULL, which makes the task claimable at once.
inline constexpr Statement kSubmit{
    "INSERT INTO _rudivir_tasks (task_id, workflow_hash, inputs, priority, metadata, queue_name, status, "
    "submitted_at, attempt, retry_policy_json, time_limit_secs, soft_time_limit_secs) VALUES ($1, $2, $3, $4, $5, "
    "$6, 'pending', $7, $8, $9, $10, $11)",
    "INSERT INTO _rudivir_tasks (task_id, workflow_hash, inputs, priority, metadata, queue_name, status, "
    "submitted_at, attempt, retry_policy_json, time_limit_secs, soft_time_limit_secs) VALUES (?, ?, ?, ?, ?, ?, "
    "'pending', ?, ?, ?, ?, ?)"};

// Claims a row picked by an earlier select. The status is tested again because another worker may
// have taken the task in between; that worker's update wins and this one changes zero rows.
inline constexpr Statement kClaimCas{
    "UPDATE _rudivir_tasks SET status = 'running', worker_id = $1, claimed_at = $2, visibility_timeout = $3 "
    "WHERE task_id = $4 AND status = 'pending'",
    "UPDATE _rudivir_tasks SET status = 'running', worker_id = ?, claimed_at = ?, visibility_timeout = ? "
    "WHERE task_id = ? AND status = 'pending'"};

inline constexpr Statement kSelectTask{"SELECT " RUDIVIR_TASK_COLUMNS " FROM _rudivir_tasks WHERE task_id = $1",
                                       "SELECT " RUDIVIR_TASK_COLUMNS " FROM _rudivir_tasks WHERE task_id = ?"};

inline constexpr Statement kStatusCheck{"SELECT status FROM _rudivir_tasks WHERE task_id = $1",
                                        "SELECT status FROM _rudivir_tasks WHERE task_id = ?"};

// The worker_id test ties the result to the current claim. If worker A's task was put back and
// then claimed by B, A's completion changes zero rows and B's claim stands.
inline constexpr Statement kComplete{
    "UPDATE _rudivir_tasks SET status = 'completed', run_id = $1, finished_at = $2, visibility_timeout = NULL "
    "WHERE task_id = $3 AND status = 'running' AND worker_id = $4",
    "UPDATE _rudivir_tasks SET status = 'completed', run_id = ?, finished_at = ?, visibility_timeout = NULL "
    "WHERE task_id = ? AND status = 'running' AND worker_id = ?"};

inline constexpr Statement kRetryState{"SELECT attempt, retry_policy_json FROM _rudivir_tasks WHERE task_id = $1",
                                       "SELECT attempt, retry_policy_json FROM _rudivir_tasks WHERE task_id = ?"};

// Puts the task back in the queue for another attempt. The claim skips it until visible_after has
// passed, and the error of the failed attempt stays readable on the pending row. The same
// ownership test as in kComplete applies.
inline constexpr Statement kRetryTransition{
    "UPDATE _rudivir_tasks SET status = 'pending', attempt = $1, visible_after = $2, worker_id = NULL, "
    "claimed_at = NULL, visibility_timeout = NULL, error = $3 WHERE task_id = $4 AND status = 'running' AND "
    "worker_id = $5",
    "UPDATE _rudivir_tasks SET status = 'pending', attempt = ?, visible_after = ?, worker_id = NULL, "
    "claimed_at = NULL, visibility_timeout = NULL, error = ? WHERE task_id = ? AND status = 'running' AND "
    "worker_id = ?"};

// The final failure: the status is no longer pending, so a claim does not pick the row up again,
// and attempt keeps the number of the run that failed.
inline constexpr Statement kFail{
    "UPDATE _rudivir_tasks SET status = 'failed', error = $1, finished_at = $2, visibility_timeout = NULL "
    "WHERE task_id = $3 AND status = 'running' AND worker_id = $4",
    "UPDATE _rudivir_tasks SET status = 'failed', error = ?, finished_at = ?, visibility_timeout = NULL "
    "WHERE task_id = ? AND status = 'running' AND worker_id = ?"};

// The two forms differ in their binds: PostgreSQL uses $4 for both instants, while SQLite has five
// placeholders and needs the time twice. They also differ for a known worker_id. PostgreSQL keeps
// started_at, task_count and metadata, whereas REPLACE writes a whole new row and resets them.
inline constexpr Statement kRegisterWorker{
    "INSERT INTO _rudivir_workers (worker_id, hostname, pid, started_at, last_heartbeat, status, task_count, "
    "metadata) VALUES ($1, $2, $3, $4, $4, 'active', 0, '{}') ON CONFLICT(worker_id) DO UPDATE SET hostname = $2, "
    "pid = $3, last_heartbeat = $4, status = 'active'",
    "INSERT OR REPLACE INTO _rudivir_workers (worker_id, hostname, pid, started_at, last_heartbeat, status, "
    "task_count, metadata) VALUES (?, ?, ?, ?, ?, 'active', 0, '{}')"};

// Leaves status alone, so a heartbeat does not turn a worker marked dead back to active;
// registering does. An unknown worker_id changes zero rows.
inline constexpr Statement kHeartbeat{
    "UPDATE _rudivir_workers SET last_heartbeat = $1, task_count = $2 WHERE worker_id = $3",
    "UPDATE _rudivir_workers SET last_heartbeat = ?, task_count = ? WHERE worker_id = ?"};

// Moves the deadline only while this worker still holds the task. Zero rows changed means the
// claim has ended.
inline constexpr Statement kExtendVisibility{
    "UPDATE _rudivir_tasks SET visibility_timeout = $1 WHERE task_id = $2 AND status = 'running' AND worker_id = $3",
    "UPDATE _rudivir_tasks SET visibility_timeout = ? WHERE task_id = ? AND status = 'running' AND worker_id = ?"};

// The parameter is a cutoff instant, and a heartbeat exactly equal to it still counts as alive.
inline constexpr Statement kMarkDeadWorkers{
    "UPDATE _rudivir_workers SET status = 'dead' WHERE status = 'active' AND last_heartbeat < $1",
    "UPDATE _rudivir_workers SET status = 'dead' WHERE status = 'active' AND last_heartbeat < ?"};

// Finds its tasks through the rows marked dead, so it must run after kMarkDeadWorkers and before
// kDeleteDeadWorkers. Deleting first would leave those tasks running under a worker that no longer
// has a row. attempt is unchanged, so losing a worker does not use up a retry.
inline constexpr std::string_view kReclaimFromDeadWorkers =
    "UPDATE _rudivir_tasks SET status = 'pending', worker_id = NULL, claimed_at = NULL, visibility_timeout = NULL "
    "WHERE status = 'running' AND worker_id IN (SELECT worker_id FROM _rudivir_workers WHERE status = 'dead')";

inline constexpr std::string_view kDeleteDeadWorkers = "DELETE FROM _rudivir_workers WHERE status = 'dead'";

// Returns tasks whose deadline has passed, whatever the state of their worker. A running task with
// a NULL deadline is left alone, and attempt is not advanced.
inline constexpr Statement kReapTimedOut{
    "UPDATE _rudivir_tasks SET status = 'pending', worker_id = NULL, claimed_at = NULL, visibility_timeout = NULL "
    "WHERE status = 'running' AND visibility_timeout IS NOT NULL AND visibility_timeout < $1",
    "UPDATE _rudivir_tasks SET status = 'pending', worker_id = NULL, claimed_at = NULL, visibility_timeout = NULL "
    "WHERE status = 'running' AND visibility_timeout IS NOT NULL AND visibility_timeout < ?"};

// The claim on PostgreSQL: one statement, queue names bound from $4 on.
std::string postgres_claim_sql(std::size_t queue_count);
// The candidate select of the claim elsewhere: queue names bound first, then now.
std::string sqlite_claim_select_sql(std::size_t queue_count);

}  // namespace rudivir::task_queue::internal
