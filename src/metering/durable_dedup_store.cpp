/*
 * Keeps the triples in a SQL table and lets its primary key decide which delivery is new.
 * Connecting opens the pool, reads the back end's name to choose a placeholder style and creates
 * the schema; a store is handed out only when all of that succeeded. Each insert is then a single
 * statement whose affected-row count is the answer.
 */
#include "metering/durable_dedup_store.h"

#include <array>
#include <optional>

#include "core/log.h"
#include "sql/log_safe_error.h"
#include "redact/url_mask.h"
#include "sql/pool.h"
#include "sql/schema_statement.h"

namespace rudivir::metering {
namespace {

constexpr std::string_view kTarget = "rudivir::metering";

constexpr std::array<std::string_view, 3> kSchema = {
    "CREATE TABLE IF NOT EXISTS _rudivir_metering_dedup ("
    "tenant_id TEXT NOT NULL, "
    "period_bucket TEXT NOT NULL, "
    "idempotency_key TEXT NOT NULL, "
    "PRIMARY KEY (tenant_id, period_bucket, idempotency_key))",
    "CREATE INDEX IF NOT EXISTS idx_rudivir_metering_dedup_period "
    "ON _rudivir_metering_dedup(period_bucket)",
    "CREATE TABLE IF NOT EXISTS _rudivir_metering_fork_totals ("
    "tenant_id TEXT NOT NULL, "
    "period_bucket TEXT NOT NULL, "
    "canon_total_minor BIGINT NOT NULL DEFAULT 0, "
    "fork_count BIGINT NOT NULL DEFAULT 0, "
    "PRIMARY KEY (tenant_id, period_bucket))",
};

// DO NOTHING turns a repeated triple into zero affected rows instead of a key error, and
// insert_if_absent relies on that count.
constexpr std::string_view kInsertQuestion =
    "INSERT INTO _rudivir_metering_dedup (tenant_id, period_bucket, idempotency_key) "
    "VALUES (?, ?, ?) ON CONFLICT DO NOTHING";
constexpr std::string_view kInsertNumbered =
    "INSERT INTO _rudivir_metering_dedup (tenant_id, period_bucket, idempotency_key) "
    "VALUES ($1, $2, $3) ON CONFLICT DO NOTHING";

// The prefix is added here because connect returns plain text; insert_if_absent passes the bare
// error on, as MeteringError::to_string adds the same prefix.
std::string connect_failure(const sql::SqlError& error) {
  return redact::mask_url_credentials("metering dedup store failure: " + sql::log_safe_error(error));
}

}  // namespace

namespace internal {
bool backend_uses_numbered_placeholders(std::string_view backend_name) noexcept {
  constexpr std::string_view kPostgres = "postgresql";
  if (backend_name.size() != kPostgres.size()) return false;
  // Folding only A to Z keeps the match independent of the locale: "PostgreSQL" matches, while
  // "postgres" has already failed on its length, 8 against 10.
  for (std::size_t i = 0; i < kPostgres.size(); ++i) {
    char c = backend_name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPostgres[i]) return false;
  }
  return true;
}
}  // namespace internal

SqlDedupStore::SqlDedupStore(std::unique_ptr<sql::Pool> pool, bool is_postgres) noexcept
    : pool_(std::move(pool)), is_postgres_(is_postgres) {}

SqlDedupStore::~SqlDedupStore() {
  if (pool_) pool_->close();
}

std::expected<std::shared_ptr<SqlDedupStore>, std::string> SqlDedupStore::connect(
    std::string_view database_url, std::size_t max_connections) {
  sql::PoolOptions options;
  options.max_connections = max_connections;
  auto opened = sql::Pool::open(database_url, options);
  if (!opened) return std::unexpected(connect_failure(opened.error()));
  auto pool = std::make_unique<sql::Pool>(std::move(*opened));

  std::string backend;
  {
    // The inner scope ends the life of `conn` before the schema statements use the pool; with
    // max_connections at 1, a connection still held could leave none for them. The name is copied
    // out because it is needed after that.
    auto conn = pool->acquire();
    if (!conn) {
      // No store exists yet whose destructor would close the pool, so the error paths from here on
      // close it themselves.
      pool->close();
      return std::unexpected(connect_failure(conn.error()));
    }
    backend = std::string(conn->backend_name());
  }
  bool is_postgres = internal::backend_uses_numbered_placeholders(backend);
  RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "metering dedup store backend detected",
              {"backend", backend}, {"is_postgres", is_postgres});

  for (std::string_view statement : kSchema) {
    auto done = sql::execute_schema_statement(*pool, statement);
    if (!done) {
      pool->close();
      return std::unexpected(connect_failure(done.error()));
    }
  }
  return std::shared_ptr<SqlDedupStore>(new SqlDedupStore(std::move(pool), is_postgres));
}

std::expected<bool, MeteringError> SqlDedupStore::insert_if_absent(std::string_view tenant_id,
                                                                   std::string_view bucket_label,
                                                                   std::string_view key) {
  const std::array<sql::SqlValue, 3> params{sql::SqlValue(tenant_id), sql::SqlValue(bucket_label),
                                            sql::SqlValue(key)};
  auto affected = pool_->execute(is_postgres_ ? kInsertNumbered : kInsertQuestion, params);
  if (!affected) return std::unexpected(MeteringError::store(sql::log_safe_error(affected.error())));
  // One row means the triple is new; zero means the primary key already held it.
  return *affected == 1;
}

}  // namespace rudivir::metering
