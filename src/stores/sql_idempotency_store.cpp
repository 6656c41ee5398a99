/*
 * Stores node results under an idempotency key with an expiry time, using separate statement texts
 * for SQLite and PostgreSQL. An instance comes out of create, which picks the back end and makes
 * the table and its index, so later calls can rely on both. After that a put, get or gc sends one
 * statement to the blocking pool, chosen by is_postgres_. A get ignores expired rows but leaves
 * them in place; gc deletes them.
 */
#include "stores/sql_idempotency_store.h"

#include <algorithm>

#include "core/async/blocking_pool.h"
#include "core/durability/utc_text.h"
#include "core/json.h"
#include "core/log.h"
#include "stores/schema.h"
#include "sql/log_safe_error.h"
#include "sql/schema_statement.h"
#include "stores/sql_dialect.h"
#include "stores/internal/blocking_op.h"

namespace rudivir::stores {

namespace {

// Each SQLite and PostgreSQL pair takes its values in the same order, so callers build one
// parameter list for both. The >= here and the < in the gc statements complement each other: a row
// whose expires_at equals the bound time is still returned, and gc at that time keeps it.
constexpr std::string_view kGetSqlite =
    "SELECT result FROM _rudivir_idempotency WHERE idempotency_key = ? AND expires_at >= ?";
constexpr std::string_view kGetPostgres =
    "SELECT result FROM _rudivir_idempotency WHERE idempotency_key = $1 AND expires_at >= $2";
// SQLite replaces the whole row on a repeated key, while the PostgreSQL text updates only result
// and expires_at, so there node_id, workflow_hash and created_at keep their first values.
constexpr std::string_view kPutSqlite =
    "INSERT OR REPLACE INTO _rudivir_idempotency (idempotency_key, node_id, workflow_hash, result, created_at, "
    "expires_at) VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kPutPostgres =
    "INSERT INTO _rudivir_idempotency (idempotency_key, node_id, workflow_hash, result, created_at, expires_at) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT(idempotency_key) DO UPDATE SET result = EXCLUDED.result, "
    "expires_at = EXCLUDED.expires_at";
constexpr std::string_view kGcSqlite = "DELETE FROM _rudivir_idempotency WHERE expires_at < ?";
constexpr std::string_view kGcPostgres = "DELETE FROM _rudivir_idempotency WHERE expires_at < $1";

template <typename T>
using Result = std::expected<T, IdempotencyError>;

using internal::finish;

}  // namespace

boost::asio::awaitable<std::expected<std::shared_ptr<SqlIdempotencyStore>, IdempotencyError>>
SqlIdempotencyStore::create(sql::Pool pool) {
  // The back end is the pool's driver, fixed by its URL: no probe that could fail.
  const DetectedBackend backend = detect_backend(pool);
  RUDIVIR_LOG(core::LogLevel::Debug, "rudivir_core::idempotency", "idempotency store backend detected",
              {"backend", backend.name}, {"is_postgres", backend.is_postgres});
  // Captures a copy of the pool, because the original is still needed for the store built at the
  // end. The table comes first, since the index is built on it.
  auto pending = core::async::run_blocking([pool]() mutable -> Result<void> {
    if (auto t = sql::execute_schema_statement(pool, schema::kIdempotencyTable); !t) {
      return std::unexpected(IdempotencyError::storage("failed to create idempotency table: " + sql::log_safe_error(t.error())));
    }
    if (auto i = sql::execute_schema_statement(pool, schema::kIdempotencyIndex); !i) {
      return std::unexpected(
          IdempotencyError::storage("failed to create idempotency expires index: " + sql::log_safe_error(i.error())));
    }
    return {};
  });
  auto waiting = finish<void>(std::move(pending));
  auto created = co_await std::move(waiting);
  if (!created) co_return std::unexpected(std::move(created.error()));
  // The constructor is private, so std::make_shared could not call it.
  co_return std::shared_ptr<SqlIdempotencyStore>(new SqlIdempotencyStore(std::move(pool), backend.is_postgres));
}

// The TTL argument goes unused: the expiry stored is entry.expires_at as the caller set it.
IdempotencyStore::Op<void> SqlIdempotencyStore::do_put(IdempotencyEntry entry, std::uint64_t) {
  std::string json = core::to_json(entry.result);
  // A result nested past the reader's limit could be written but never read back:
  // near the limit, the reader decides.
  if (core::json_text_nesting(json) + 2 >= core::kJsonMaxDepth) {
    if (auto check = core::read_json_value_map(json); !check) {
      co_return std::unexpected(IdempotencyError::serialization(check.error().to_string()));
    }
  }
  auto pending = core::async::run_blocking(
      [pool = pool_, pg = is_postgres_, entry = std::move(entry), json = std::move(json)]() mutable -> Result<void> {
        auto done = pool.execute(pg ? kPutPostgres : kPutSqlite,
                                 {sql::SqlValue(entry.idempotency_key), sql::SqlValue(entry.node_id),
                                  sql::SqlValue(entry.workflow_hash), sql::SqlValue(std::move(json)),
                                  sql::SqlValue(entry.created_at), sql::SqlValue(entry.expires_at)});
        if (!done) return std::unexpected(IdempotencyError::storage("idempotency put failed: " + sql::log_safe_error(done.error())));
        return {};
      });
  auto waiting = finish<void>(std::move(pending));
  co_return co_await std::move(waiting);
}

IdempotencyStore::Op<std::optional<core::ValueMap>> SqlIdempotencyStore::do_get(std::string key) {
  auto pending = core::async::run_blocking(
      [pool = pool_, pg = is_postgres_, key = std::move(key)]() mutable -> Result<std::optional<core::ValueMap>> {
        // The time is taken when the job runs, not when do_get was called, so an entry that
        // expires while the job waits is not returned.
        auto rows = pool.query(pg ? kGetPostgres : kGetSqlite, {sql::SqlValue(key), sql::SqlValue(core::utc_now_text())});
        if (!rows) return std::unexpected(IdempotencyError::storage("idempotency get failed: " + sql::log_safe_error(rows.error())));
        // A missing key and an expired one look the same to the caller: an empty optional.
        if (rows->empty()) return std::nullopt;
        auto text = rows->front().get_text(std::size_t{0});
        if (!text) return std::unexpected(IdempotencyError::storage("idempotency get failed: " + sql::log_safe_error(text.error())));
        auto map = core::read_json_value_map(*text);
        if (!map) return std::unexpected(IdempotencyError::serialization(map.error().to_string()));
        return std::move(*map);
      });
  auto waiting = finish<std::optional<core::ValueMap>>(std::move(pending));
  co_return co_await std::move(waiting);
}

IdempotencyStore::Op<std::uint64_t> SqlIdempotencyStore::do_gc() {
  auto pending = core::async::run_blocking([pool = pool_, pg = is_postgres_]() mutable -> Result<std::uint64_t> {
    auto done = pool.execute(pg ? kGcPostgres : kGcSqlite, {sql::SqlValue(core::utc_now_text())});
    if (!done) return std::unexpected(IdempotencyError::storage("idempotency gc failed: " + sql::log_safe_error(done.error())));
    // A delete that matches no row is not an error; the value execute gives is passed on as it is.
    return *done;
  });
  auto waiting = finish<std::uint64_t>(std::move(pending));
  co_return co_await std::move(waiting);
}

}  // namespace rudivir::stores
