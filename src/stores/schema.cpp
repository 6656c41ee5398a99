/*
 * Creates the tables and indexes shared by the SQL stores and records the schema version. The
 * blocking functions do the work: each statement runs in turn, a failure saying that the object
 * already exists counts as success, and other error texts are masked before they are returned. The
 * asynchronous functions hand those same functions to the blocking pool and merge the pool's own
 * error with the schema error into one result. No state is kept here; repeating the whole run is
 * the way to complete a partly created schema.
 */
#include "stores/schema.h"

#include "core/async/blocking_pool.h"
#include "core/durability/utc_text.h"
#include "redact/url_mask.h"
#include "sql/schema_statement.h"
#include "stores/sql_dialect.h"

namespace rudivir::stores {

namespace schema {

// Order matters: an index needs its table, the node history table has a foreign key to the
// workflow history table above it, and the version table must exist before ensure_schema_blocking
// inserts its row. IF NOT EXISTS leaves an existing table untouched, so editing a column here has
// no effect on databases that already have the table. The array size is repeated in the header and
// must grow with a new statement. Times are TEXT, so range filters and sorting on them compare
// strings.
const std::array<std::string_view, 23> kStatements{
    "CREATE TABLE IF NOT EXISTS _rudivir_checkpoints (\n"
    "  checkpoint_id TEXT PRIMARY KEY,\n"
    "  run_id TEXT NOT NULL,\n"
    "  workflow_hash TEXT NOT NULL,\n"
    "  data TEXT NOT NULL,\n"
    "  current_level INTEGER NOT NULL DEFAULT 0,\n"
    "  is_complete INTEGER NOT NULL DEFAULT 0,\n"
    "  created_at TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_rudivir_cp_run_id ON _rudivir_checkpoints(run_id)",
    "CREATE INDEX IF NOT EXISTS idx_rudivir_cp_created_at ON _rudivir_checkpoints(created_at)",
    "CREATE TABLE IF NOT EXISTS _rudivir_executions (\n"
    "  run_id TEXT PRIMARY KEY,\n"
    "  workflow_hash TEXT NOT NULL,\n"
    "  status TEXT NOT NULL,\n"
    "  started_at TEXT NOT NULL,\n"
    "  completed_at TEXT,\n"
    "  duration_us BIGINT,\n"
    "  node_count INTEGER NOT NULL,\n"
    "  error TEXT,\n"
    "  metadata TEXT NOT NULL DEFAULT '{}',\n"
    "  created_at TEXT NOT NULL\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_rudivir_exec_status ON _rudivir_executions(status)",
    "CREATE INDEX IF NOT EXISTS idx_rudivir_exec_started ON _rudivir_executions(started_at)",
    "CREATE INDEX IF NOT EXISTS idx_rudivir_exec_wf_hash ON _rudivir_executions(workflow_hash)",
    "CREATE TABLE IF NOT EXISTS _rudivir_dlq (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  run_id TEXT NOT NULL,\n"
    "  workflow_hash TEXT NOT NULL,\n"
    "  error TEXT NOT NULL,\n"
    "  inputs TEXT NOT NULL DEFAULT '{}',\n"
    "  partial_results TEXT NOT NULL DEFAULT '{}',\n"
    "  retry_count INTEGER NOT NULL DEFAULT 0,\n"
    "  failed_at TEXT NOT NULL,\n"
    "  created_at TEXT NOT NULL\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_rudivir_dlq_created ON _rudivir_dlq(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_rudivir_dlq_run_id ON _rudivir_dlq(run_id)",
    "CREATE TABLE IF NOT EXISTS _rudivir_signatures (\n"
    "  checkpoint_id TEXT PRIMARY KEY,\n"
    "  signature TEXT NOT NULL,\n"
    "  signer_key TEXT NOT NULL,\n"
    "  signed_at TEXT NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS _rudivir_sagas (\n"
    "  saga_id TEXT PRIMARY KEY,\n"
    "  workflow_run_id TEXT NOT NULL,\n"
    "  status TEXT NOT NULL DEFAULT 'running',\n"
    "  steps TEXT NOT NULL DEFAULT '[]',\n"
    "  created_at TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_rudivir_sagas_status ON _rudivir_sagas(status)",
    "CREATE INDEX IF NOT EXISTS idx_rudivir_sagas_run_id ON _rudivir_sagas(workflow_run_id)",
    "CREATE TABLE IF NOT EXISTS _rudivir_workflow_history (\n"
    "  run_id TEXT PRIMARY KEY,\n"
    "  workflow_hash TEXT NOT NULL,\n"
    "  workflow_name TEXT,\n"
    "  status TEXT NOT NULL,\n"
    "  started_at TEXT NOT NULL,\n"
    "  completed_at TEXT,\n"
    "  duration_us BIGINT,\n"
    "  tenant_id TEXT,\n"
    "  agent_id TEXT,\n"
    "  error TEXT,\n"
    "  node_count INTEGER NOT NULL DEFAULT 0,\n"
    "  metadata TEXT NOT NULL DEFAULT '{}',\n"
    "  classification_summary TEXT NOT NULL DEFAULT '{}',\n"
    "  created_at TEXT NOT NULL\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_rudivir_history_workflow_name ON _rudivir_workflow_history(workflow_name)",
    "CREATE INDEX IF NOT EXISTS idx_rudivir_history_workflow_hash ON _rudivir_workflow_history(workflow_hash)",
    "CREATE INDEX IF NOT EXISTS idx_rudivir_history_status ON _rudivir_workflow_history(status)",
    "CREATE INDEX IF NOT EXISTS idx_rudivir_history_tenant ON _rudivir_workflow_history(tenant_id)",
    "CREATE INDEX IF NOT EXISTS idx_rudivir_history_started_at ON _rudivir_workflow_history(started_at)",
    "CREATE TABLE IF NOT EXISTS _rudivir_workflow_node_history (\n"
    "  run_id TEXT NOT NULL,\n"
    "  node_id TEXT NOT NULL,\n"
    "  node_type TEXT NOT NULL,\n"
    "  status TEXT NOT NULL,\n"
    "  started_at TEXT NOT NULL,\n"
    "  completed_at TEXT,\n"
    "  duration_us BIGINT,\n"
    "  error TEXT,\n"
    "  output TEXT,\n"
    "  PRIMARY KEY (run_id, node_id),\n"
    "  FOREIGN KEY (run_id) REFERENCES _rudivir_workflow_history(run_id) ON DELETE CASCADE\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_rudivir_node_history_run ON _rudivir_workflow_node_history(run_id)",
    "CREATE TABLE IF NOT EXISTS _rudivir_infra_version (\n"
    "  version INTEGER PRIMARY KEY,\n"
    "  description TEXT NOT NULL,\n"
    "  applied_at TEXT NOT NULL\n"
    ")",
};

// Kept out of kStatements, so ensure_schema does not create it. The primary key allows one stored
// result per idempotency key. This must run before kIdempotencyIndex, which covers its expires_at
// column.
const std::string_view kIdempotencyTable =
    "CREATE TABLE IF NOT EXISTS _rudivir_idempotency (\n"
    "  idempotency_key TEXT PRIMARY KEY,\n"
    "  node_id TEXT NOT NULL,\n"
    "  workflow_hash TEXT NOT NULL,\n"
    "  result TEXT NOT NULL,\n"
    "  created_at TEXT NOT NULL,\n"
    "  expires_at TEXT NOT NULL\n"
    ")";

}  // namespace schema

std::expected<void, std::string> run_schema_statement_blocking(sql::Pool& pool, std::string_view statement) {
  auto done = sql::execute_schema_statement(pool, statement);
  if (done) return {};
  // IF NOT EXISTS does not cover two creators at once: on PostgreSQL both can find the object
  // absent, and the slower one then fails although the object is there. That outcome is what the
  // caller wanted, so it is success.
  if (is_already_exists_error(done.error().message())) return {};
  // A database error text can quote the connection URL with its password, and this string travels
  // on to callers, hence the masking.
  return std::unexpected(redact::mask_url_credentials(done.error().message()));
}

// An error leaves the later statements unrun and the version row unwritten. A second call passes
// over the objects that exist and carries on from there.
std::expected<void, std::string> ensure_schema_blocking(sql::Pool& pool) {
  for (std::string_view statement : schema::kStatements) {
    if (auto done = run_schema_statement_blocking(pool, statement); !done) return done;
  }
  // The row text is written with a ? placeholder, so it goes through the same dialect rewriting as
  // the stores' other queries before the time is bound to it. ON CONFLICT DO NOTHING keeps the
  // applied_at of the first run when the schema is ensured again.
  const std::string sql = rewrite_placeholders(schema::kVersionRow);
  auto inserted = pool.execute(sql, {sql::SqlValue(core::utc_now_text())});
  // The same tolerance as for the statements, for a version row that another process has just
  // inserted.
  if (!inserted && !is_already_exists_error(inserted.error().message())) {
    return std::unexpected(redact::mask_url_credentials(inserted.error().message()));
  }
  return {};
}

namespace {

// The outer layer fails when the pool could not deliver a result, the inner one when a statement
// failed. The prefix lets a reader of the message tell the first case from a database error.
std::expected<void, std::string> flatten(std::expected<std::expected<void, std::string>, core::async::AsyncError> r) {
  if (!r) return std::unexpected("schema creation did not run: " + std::string(r.error().message()));
  return std::move(*r);
}

// Takes the awaitable by value so that it lives in this coroutine's frame while suspended; it is
// move-only and must be moved into the co_await.
boost::asio::awaitable<std::expected<void, std::string>> await_flat(
    boost::asio::awaitable<std::expected<std::expected<void, std::string>, core::async::AsyncError>> pending) {
  auto result = co_await std::move(pending);
  co_return flatten(std::move(result));
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> PostgresInfra::ensure_schema(sql::Pool pool) {
  // The lambda owns its own pool handle, so the job does not depend on the caller's. It is mutable
  // because the blocking function takes the pool by non-const reference.
  return await_flat(core::async::run_blocking([pool]() mutable { return ensure_schema_blocking(pool); }));
}

// A plain function, not a coroutine: the statement is copied into a string during the call itself.
// The view may therefore dangle by the time the result is awaited or the job runs.
boost::asio::awaitable<std::expected<void, std::string>> run_schema_statement(sql::Pool pool,
                                                                              std::string_view statement) {
  return await_flat(core::async::run_blocking(
      [pool, text = std::string(statement)]() mutable { return run_schema_statement_blocking(pool, text); }));
}

}  // namespace rudivir::stores
