/*
 * Builds a set of stores from the configured infrastructure level. configure_stores fills a
 * ConfiguredStores, then uses in-memory stores, opens a SQLite store for checkpoints only, or
 * hands over to configure_database. That coroutine opens a pool, ensures the schema, creates the
 * stores on the shared pool and, for multi-worker, adds a task queue. A failed step ends the setup
 * with an InfraError, and the partly filled result is not returned.
 */
#include "stores/auto_config.h"

#include "core/async/blocking_pool.h"
#include "core/log.h"
#include "redact/url_mask.h"
#include "stores/in_memory_checkpoint_store.h"
#include "stores/in_memory_dlq.h"
#include "stores/in_memory_execution_store.h"
#include "stores/in_memory_idempotency_store.h"
#include "stores/in_memory_saga_store.h"
#include "stores/schema.h"
#include "stores/sql_checkpoint_store.h"
#include "stores/sql_dead_letter_queue.h"
#include "stores/sql_execution_store.h"
#include "stores/sql_idempotency_store.h"
#include "stores/sql_saga_store.h"
#include "stores/sql_pool_open.h"
#include "stores/sqlite_checkpoint_store.h"

namespace rudivir::stores {

namespace {

constexpr std::string_view kTarget = "rudivir_core::infra_config";

using Configured = std::expected<ConfiguredStores, InfraError>;

// Looks for fixed spellings, case-sensitively, because the error kind alone does not tell a TLS
// failure from other connection errors: "SSL handshake failed" matches, "Ssl" does not.
bool mentions_tls(std::string_view text) {
  for (std::string_view word : {"SSL", "TLS", "ssl", "tls", "certificate"}) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The parameters are taken by value, so the coroutine frame owns them across every co_await.
boost::asio::awaitable<Configured> configure_database(ConfiguredStores out, std::string url, EnvLookup env) {
  std::uint32_t max_connections = kDefaultDbMaxConnections;
  if (auto raw = env("RUDIVIR_DB_MAX_CONNECTIONS")) {
    // A value that does not parse is ignored and the default stays in force.
    if (auto parsed = parse_env_unsigned(*raw, UINT32_MAX)) max_connections = static_cast<std::uint32_t>(*parsed);
  }
  auto opening = connect_store_pool(std::move(url), max_connections);
  auto opened = co_await std::move(opening);
  if (!opened) {
    // Without a SqlError inside there is only a text to pass on; with one, map_connect_error sorts
    // it by kind and masks credentials.
    if (!opened.error().error) co_return std::unexpected(InfraError::database(std::move(opened.error().text)));
    co_return std::unexpected(map_connect_error(*opened.error().error));
  }
  sql::Pool pool = std::move(*opened);

  auto schema = PostgresInfra::ensure_schema(pool);
  // Runs before any store is built on the pool, and a failure here stops the whole setup.
  auto created = co_await std::move(schema);
  if (!created) co_return std::unexpected(InfraError::database("schema error: " + created.error()));

  auto dlq_pending = PostgresDlq::create(pool, kSqlDlqCapacity);
  auto dlq = co_await std::move(dlq_pending);
  if (!dlq) co_return std::unexpected(InfraError::database("schema error: " + dlq.error()));

  out.stores.dead_letter_queue = *dlq;
  // These three are built without an error check, in contrast to the dead letter queue and the
  // idempotency store, whose create can fail.
  out.stores.saga_store = std::make_shared<PostgresSagaStore>(pool);
  out.stores.checkpoint_store = std::make_shared<PostgresCheckpointStore>(pool);
  out.stores.execution_store = std::make_shared<PostgresExecutionStore>(pool);

  auto idem_pending = SqlIdempotencyStore::create(pool);
  auto idem = co_await std::move(idem_pending);
  if (!idem) {
    co_return std::unexpected(InfraError::database("idempotency schema initialization failed: " + idem.error().to_string()));
  }
  out.stores.idempotency_store = *idem;

  if (out.level == InfraLevel::MultiWorker) {
    std::uint64_t visibility = kDefaultVisibilityTimeoutSecs;
    if (auto raw = env("RUDIVIR_VISIBILITY_TIMEOUT_SECS")) visibility = parse_env_unsigned(*raw, UINT64_MAX).value_or(visibility);
    auto opening = task_queue::SqlxTaskQueue::open(pool, out.worker_id, visibility);
    auto queue = co_await std::move(opening);
    if (!queue) {
      co_return std::unexpected(
          InfraError::database("task queue schema initialization failed: " + queue.error().to_string()));
    }
    out.task_queue = std::move(*queue);
    RUDIVIR_LOG(core::LogLevel::Info, kTarget, "Level 2 (multi-worker): task queue and worker config created",
                {"level", infra_level_description(out.level)}, {"worker_id", out.worker_id}, {"workers", out.workers},
                {"visibility_timeout_secs", visibility});
  }
  // This is the last use of pool. The steps above are passed the same object, so moving it any
  // sooner would leave them a moved-from pool.
  out.pool.emplace(std::move(pool));
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "database-backed stores configured",
              {"level", infra_level_description(out.level)}, {"worker_id", out.worker_id}, {"workers", out.workers});
  co_return std::move(out);
}

}  // namespace

// kind_ says which member holds the detail: checkpoint_ for Checkpoint, text_ for the other two.
std::string InfraError::to_string() const {
  switch (kind_) {
    case Kind::Checkpoint: return "checkpoint store error: " + checkpoint_.to_string();
    case Kind::Database: return "database error: " + text_;
    case Kind::InvalidConfig: return "invalid config: " + text_;
  }
  return text_;
}

StoreSet in_memory_stores() {
  StoreSet set;
  set.checkpoint_store = std::make_shared<InMemoryCheckpointStore>();
  set.execution_store = std::make_shared<InMemoryExecutionStore>();
  set.dead_letter_queue = std::make_shared<InMemoryDlq>(kInMemoryDlqCapacity);
  set.idempotency_store = std::make_shared<InMemoryIdempotencyStore>();
  set.saga_store = std::make_shared<InMemorySagaStore>();
  return set;
}

// Gives the text after the scheme as a path: "sqlite:data/x.db" becomes "data/x.db" and
// "sqlite::memory:" becomes ":memory:". Text without the prefix is treated as a path already.
std::string local_file_path(std::string_view url) {
  if (url.starts_with("sqlite:")) url.remove_prefix(7);
  while (url.starts_with("//")) url.remove_prefix(2);
  return std::string(url);
}

InfraError map_connect_error(const sql::SqlError& error) {
  // Only this masked copy goes into the returned error; the raw message is used just to look for
  // TLS words.
  const std::string safe = redact::mask_url_credentials(error.message());
  switch (error.kind()) {
    case sql::SqlErrorKind::Config: return InfraError::database("database connection configuration error: " + safe);
    case sql::SqlErrorKind::Connection:
      if (mentions_tls(error.message())) return InfraError::database("database TLS error: " + safe);
      return InfraError::database("database I/O error: " + safe);
    default: return InfraError::database(safe);
  }
}

boost::asio::awaitable<std::expected<ConfiguredStores, InfraError>> configure_stores(InfraConfig config, EnvLookup env) {
  ConfiguredStores out;
  out.level = config.level();
  out.checkpoint_policy = config.parse_checkpoint_policy();
  out.idempotency = config.parse_idempotency();
  out.worker_id = config.worker_id;
  out.workers = config.workers;
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "rudivir infrastructure auto-configured",
              {"level", infra_level_description(out.level)},
              {"checkpoint_policy", checkpoint_policy_kind(out.checkpoint_policy)},
              {"idempotency", config.idempotency}, {"workers", out.workers}, {"worker_id", out.worker_id});

  switch (out.level) {
    case InfraLevel::InMemory:
      out.stores = in_memory_stores();
      RUDIVIR_LOG(core::LogLevel::Info, kTarget, "Level 0 (in-memory): all stores configured");
      co_return std::move(out);
    case InfraLevel::LocalFile: {
      const std::string path = local_file_path(config.database_url.value_or("sqlite::memory:"));
      // Opening the store runs on the blocking pool, so the coroutine's own thread is not held up.
      // The lambda copies path, which is still needed for the log line below.
      auto opening = core::async::run_blocking([path] { return SqliteCheckpointStore::open(path); });
      auto opened = co_await std::move(opening);
      // Two results are nested: the outer one fails when the job itself did not complete, the
      // inner one when the store could not be opened. Hence the double dereference below.
      if (!opened) co_return std::unexpected(InfraError::database(std::string(opened.error().message())));
      if (!*opened) co_return std::unexpected(InfraError::checkpoint(std::move(opened->error())));
      out.stores = in_memory_stores();
      // Replaces just the checkpoint store, so it must follow in_memory_stores; the other four
      // stores stay in memory and their contents are lost on exit.
      out.stores.checkpoint_store = **opened;
      RUDIVIR_LOG(core::LogLevel::Info, kTarget, "SQLite checkpoint store opened", {"path", path});
      RUDIVIR_LOG(core::LogLevel::Info, kTarget, "Level 0.5 (local file): stores configured");
      co_return std::move(out);
    }
    case InfraLevel::SharedState:
    case InfraLevel::MultiWorker:
      break;
  }
  // The local file level can fall back to an in-memory database, but the shared levels have no
  // default and need a URL.
  if (!config.database_url) co_return std::unexpected(InfraError::invalid_config("database URL required for Level 1+"));
  auto pending = configure_database(std::move(out), std::move(*config.database_url), std::move(env));
  co_return co_await std::move(pending);
}

// Plain functions, not coroutines: their arguments are built before the
// coroutine frame takes them over.
boost::asio::awaitable<std::expected<ConfiguredStores, InfraError>> configure_stores(InfraConfig config) {
  return configure_stores(std::move(config), EnvLookup(process_env));
}

boost::asio::awaitable<std::expected<ConfiguredStores, InfraError>> configure_stores_from_env() {
  return configure_stores(InfraConfig::from_env(), EnvLookup(process_env));
}

}  // namespace rudivir::stores
