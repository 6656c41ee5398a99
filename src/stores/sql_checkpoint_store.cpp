/*
 * Keeps workflow checkpoints in the _rudivir_checkpoints table, one row per checkpoint id. The
 * whole checkpoint is stored as JSON in the data column and rebuilt from it alone; the other
 * columns exist for filtering, sorting and cleanup. Each operation is a coroutine that packs a
 * copy of the pool and its own arguments into a job for the blocking pool, then awaits the outcome
 * through finish. Database failures come back as a DurabilityError naming the operation,
 * unreadable JSON as a serialization error.
 */
#include "stores/sql_checkpoint_store.h"

#include "core/async/blocking_pool.h"
#include "core/durability/utc_text.h"
#include "stores/sql_dialect.h"
#include "stores/internal/blocking_op.h"

namespace rudivir::stores {

namespace {

using core::DurabilityError;

template <typename T>
using Result = std::expected<T, DurabilityError>;

// Placeholders are numbered once; the texts never change.
constexpr auto save_sql = numbered_sql<
    "INSERT INTO _rudivir_checkpoints (checkpoint_id, run_id, workflow_hash, data, current_level, is_complete, "
    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(checkpoint_id) DO UPDATE SET data = "
    "excluded.data, current_level = excluded.current_level, is_complete = excluded.is_complete, updated_at = "
    "excluded.updated_at">;
constexpr auto load_sql = numbered_sql<"SELECT data FROM _rudivir_checkpoints WHERE checkpoint_id = ?">;
// The highest level wins, and the times only break ties: of two checkpoints at levels 3 and 5 the
// one at 5 is returned, even if the other was saved later.
constexpr auto load_latest_sql = numbered_sql<
    "SELECT data FROM _rudivir_checkpoints WHERE run_id = ? ORDER BY current_level DESC, created_at DESC, "
    "updated_at DESC LIMIT 1">;
// Has no placeholder, so it is passed to the query as it stands. The is_complete flag it filters
// on is computed in do_save.
constexpr std::string_view kListIncomplete =
    "SELECT data FROM _rudivir_checkpoints WHERE is_complete = 0 ORDER BY created_at DESC";
constexpr auto delete_sql = numbered_sql<"DELETE FROM _rudivir_checkpoints WHERE checkpoint_id = ?">;
constexpr auto delete_run_sql = numbered_sql<"DELETE FROM _rudivir_checkpoints WHERE run_id = ?">;
// The comparison is on text, so it relies on created_at and the cutoff having the same sortable
// time format. A row exactly at the cutoff stays. Completeness is not looked at, so old unfinished
// checkpoints are removed as well.
constexpr auto gc_sql = numbered_sql<"DELETE FROM _rudivir_checkpoints WHERE created_at < ?">;

using internal::finish;

// Separates two failures: a column that cannot be read is a storage error, while text that does
// not parse as a checkpoint is a serialization error.
Result<WorkflowCheckpoint> decode(const sql::Row& row) {
  auto text = row.get_text("data");
  if (!text) return std::unexpected(DurabilityError::storage("column read failed: " + text.error().message()));
  auto checkpoint = WorkflowCheckpoint::from_json(*text);
  if (!checkpoint) return std::unexpected(DurabilityError::serialization(checkpoint.error().to_string()));
  return std::move(*checkpoint);
}

// One row at most: load and load_latest.
Result<std::optional<WorkflowCheckpoint>> load_one(sql::Pool& pool, std::string_view operation, const std::string& sql,
                                                   const std::string& key) {
  auto rows = pool.query(sql, {sql::SqlValue(key)});
  if (!rows) return std::unexpected(sql_failure(operation, rows.error()));
  // No matching row is a successful answer with an empty optional, so callers can tell an unknown
  // key from a failed query.
  if (rows->empty()) return std::nullopt;
  auto checkpoint = decode(rows->front());
  if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
  return std::optional<WorkflowCheckpoint>(std::move(*checkpoint));
}

// Shared by the three deletions; key is whatever the statement's single placeholder compares with,
// an id or a cutoff time. The result is the number of rows removed, and zero is not an error.
Result<std::size_t> delete_count(sql::Pool& pool, std::string_view operation, const std::string& sql,
                                 const std::string& key) {
  auto done = pool.execute(sql, {sql::SqlValue(key)});
  if (!done) return std::unexpected(sql_failure(operation, done.error()));
  return static_cast<std::size_t>(*done);
}

}  // namespace

DurabilityOp<std::string> PostgresCheckpointStore::do_save(WorkflowCheckpoint checkpoint) {
  // A record nested past the reader's limit is refused here: stored, it would
  // break every later load and listing.
  auto json = checkpoint.to_storable_json();
  if (!json) co_return std::unexpected(std::move(json.error()));
  // The JSON was made above, before the checkpoint is moved into the job, as it could not be taken
  // from the moved-from object afterwards.
  auto pending = core::async::run_blocking([pool = pool_, cp = std::move(checkpoint),
                                            json = std::move(*json)]() mutable -> Result<std::string> {
    // The level is unsigned here but bound as a signed integer. Without this check
    // 9223372036854775808 would become negative in the cast below and sort behind every real level
    // in load_latest.
    if (cp.current_level > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(DurabilityError::storage("save failed: current_level does not fit a 64-bit integer"));
    }
    // The order must match the column list of save_sql. is_complete is 1 when no node is pending
    // and 0 otherwise, so one remaining node id keeps the checkpoint in the incomplete listing. On
    // a conflict the statement replaces the data, level, flag and updated_at but leaves
    // created_at, so garbage collection counts age from the first save.
    const sql::SqlValue params[] = {
        sql::SqlValue(cp.checkpoint_id), sql::SqlValue(cp.run_id), sql::SqlValue(cp.workflow_hash),
        sql::SqlValue(std::move(json)), sql::SqlValue(static_cast<std::int64_t>(cp.current_level)),
        sql::SqlValue(std::int32_t{cp.pending_node_ids.empty() ? 1 : 0}), sql::SqlValue(cp.created_at),
        sql::SqlValue(core::utc_now_text())};
    if (auto done = pool.execute(save_sql(), params); !done) return std::unexpected(sql_failure("save", done.error()));
    // The id was bound above without being moved, which is why it can still be handed back here.
    return std::move(cp.checkpoint_id);
  });
  auto waiting = finish<std::string>(std::move(pending));
  co_return co_await std::move(waiting);
}

DurabilityOp<std::optional<WorkflowCheckpoint>> PostgresCheckpointStore::do_load(std::string checkpoint_id) {
  // The id is moved into the lambda, so the job owns its key while this coroutine is suspended.
  auto pending = core::async::run_blocking([pool = pool_, id = std::move(checkpoint_id)]() mutable {
    return load_one(pool, "load", load_sql(), id);
  });
  auto waiting = finish<std::optional<WorkflowCheckpoint>>(std::move(pending));
  co_return co_await std::move(waiting);
}

DurabilityOp<std::optional<WorkflowCheckpoint>> PostgresCheckpointStore::do_load_latest(std::string run_id) {
  auto pending = core::async::run_blocking([pool = pool_, id = std::move(run_id)]() mutable {
    return load_one(pool, "load_latest", load_latest_sql(), id);
  });
  auto waiting = finish<std::optional<WorkflowCheckpoint>>(std::move(pending));
  co_return co_await std::move(waiting);
}

// Loads and decodes every unfinished checkpoint in memory, newest first, inside the blocking job.
DurabilityOp<std::vector<WorkflowCheckpoint>> PostgresCheckpointStore::do_list_incomplete() {
  auto pending = core::async::run_blocking([pool = pool_]() mutable -> Result<std::vector<WorkflowCheckpoint>> {
    auto rows = pool.query(kListIncomplete);
    if (!rows) return std::unexpected(sql_failure("list_incomplete", rows.error()));
    std::vector<WorkflowCheckpoint> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
      auto checkpoint = decode(row);
      // One undecodable row fails the whole listing; the checkpoints decoded before it are dropped
      // rather than returned as a partial list.
      if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
      out.push_back(std::move(*checkpoint));
    }
    return out;
  });
  auto waiting = finish<std::vector<WorkflowCheckpoint>>(std::move(pending));
  co_return co_await std::move(waiting);
}

DurabilityOp<void> PostgresCheckpointStore::do_delete(std::string checkpoint_id) {
  // The return type is spelled out because the body returns both an unexpected and an empty
  // success, from which none could be deduced. The row count is discarded, so deleting an unknown
  // id succeeds like any other.
  auto pending = core::async::run_blocking([pool = pool_, id = std::move(checkpoint_id)]() mutable -> Result<void> {
    auto done = delete_count(pool, "delete", delete_sql(), id);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  });
  auto waiting = finish<void>(std::move(pending));
  co_return co_await std::move(waiting);
}

// Removes all checkpoints of the run, finished or not, and reports how many there were; an unknown
// run gives 0.
DurabilityOp<std::size_t> PostgresCheckpointStore::do_delete_run(std::string run_id) {
  auto pending = core::async::run_blocking([pool = pool_, id = std::move(run_id)]() mutable {
    return delete_count(pool, "delete_run", delete_run_sql(), id);
  });
  auto waiting = finish<std::size_t>(std::move(pending));
  co_return co_await std::move(waiting);
}

DurabilityOp<std::size_t> PostgresCheckpointStore::do_gc(std::uint64_t max_age_secs) {
  // The cutoff is computed before the job is handed over, so time spent waiting for a pool thread
  // does not move it.
  auto pending = core::async::run_blocking([pool = pool_, cutoff = core::utc_cutoff_text(max_age_secs)]() mutable {
    return delete_count(pool, "gc", gc_sql(), cutoff);
  });
  auto waiting = finish<std::size_t>(std::move(pending));
  co_return co_await std::move(waiting);
}

}  // namespace rudivir::stores
