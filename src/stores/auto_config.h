// Store auto-configuration by infrastructure level: turns an InfraConfig into the
// five stores a runtime is given (checkpoints, executions, dead letters,
// idempotency, sagas) and the runtime settings the environment chooses.
//
//   Level 0 (no URL)          every store in memory
//   Level 0.5 ("sqlite:" URL) SQLite checkpoint file, the rest in memory
//   Levels 1 and 2            every store in one shared SQL database (one pool),
//                             schema created first; Level 2 also builds the SQL
//                             task queue over that pool and creates its tables
//
// The runtime sits above this library, so attaching the stores to a runtime is
// the caller's step (ConfiguredStores carries everything it needs). Connection
// and schema errors never show the credentials of a URL.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/durability/durability_error.h"
#include "core/idempotency_key.h"
#include "sql/error.h"
#include "sql/pool.h"
#include "stores/checkpoint_store.h"
#include "stores/dead_letter_queue.h"
#include "stores/execution_store.h"
#include "stores/idempotency_store.h"
#include "stores/infra_config.h"
#include "stores/saga_store.h"
#include "stores/sql_pool_open.h"
#include "task_queue/sqlx_task_queue.h"

namespace rudivir::stores {

class InfraError {
 public:
  enum class Kind : std::uint8_t { Checkpoint, Database, InvalidConfig };
  static InfraError checkpoint(core::DurabilityError error) { return InfraError(Kind::Checkpoint, std::move(error), {}); }
  static InfraError database(std::string text) {
    return InfraError(Kind::Database, core::DurabilityError::storage({}), std::move(text));
  }
  static InfraError invalid_config(std::string text) {
    return InfraError(Kind::InvalidConfig, core::DurabilityError::storage({}), std::move(text));
  }
  Kind kind() const noexcept { return kind_; }
  // The checkpoint store's error (Checkpoint only).
  const core::DurabilityError& checkpoint_error() const noexcept { return checkpoint_; }
  // The text of Database and InvalidConfig.
  const std::string& text() const noexcept { return text_; }
  // "checkpoint store error: ...", "database error: ...", "invalid config: ...".
  std::string to_string() const;
  friend bool operator==(const InfraError&, const InfraError&) = default;

 private:
  InfraError(Kind kind, core::DurabilityError checkpoint, std::string text)
      : kind_(kind), checkpoint_(std::move(checkpoint)), text_(std::move(text)) {}
  Kind kind_;
  core::DurabilityError checkpoint_;
  std::string text_;
};

struct StoreSet {
  std::shared_ptr<CheckpointStore> checkpoint_store;
  std::shared_ptr<ExecutionStore> execution_store;
  std::shared_ptr<DeadLetterQueue> dead_letter_queue;
  std::shared_ptr<IdempotencyStore> idempotency_store;
  std::shared_ptr<SagaStore> saga_store;
};

struct ConfiguredStores {
  InfraLevel level = InfraLevel::InMemory;
  std::string worker_id;
  std::uint64_t workers = 1;
  // The two runtime settings the environment chooses; the rest stay defaults.
  CheckpointPolicyChoice checkpoint_policy = CheckpointPolicyChoice::Never;
  core::IdempotencyKeyStrategy idempotency = core::IdempotencyKeyStrategy::none();
  StoreSet stores;
  // Levels 1 and 2: the pool every SQL store shares.
  std::optional<sql::Pool> pool;
  // Level 2: the SQL task queue over the shared pool, its schema in place, with the
  // visibility time-out of RUDIVIR_VISIBILITY_TIMEOUT_SECS (default 1800).
  std::shared_ptr<task_queue::SqlxTaskQueue> task_queue;
};

inline constexpr std::size_t kInMemoryDlqCapacity = 1000;
inline constexpr std::size_t kSqlDlqCapacity = 10'000;
inline constexpr std::uint32_t kDefaultDbMaxConnections = kStorePoolMaxConnections;
inline constexpr std::uint64_t kDefaultVisibilityTimeoutSecs = 1800;

// Builds the stores of the configuration's level. `env` supplies
// RUDIVIR_DB_MAX_CONNECTIONS and RUDIVIR_VISIBILITY_TIMEOUT_SECS. Errors:
// Checkpoint (the SQLite file cannot be opened), Database (connection, schema,
// idempotency table, task queue tables), InvalidConfig. On failure everything built is released;
// tables already created stay.
boost::asio::awaitable<std::expected<ConfiguredStores, InfraError>> configure_stores(InfraConfig config, EnvLookup env);
// The same with the process environment.
boost::asio::awaitable<std::expected<ConfiguredStores, InfraError>> configure_stores(InfraConfig config);
// InfraConfig::from_env, then configure_stores.
boost::asio::awaitable<std::expected<ConfiguredStores, InfraError>> configure_stores_from_env();

// The stores of Level 0. Cannot fail.
StoreSet in_memory_stores();
// The file path of a "sqlite:" URL: the seven-byte prefix dropped, then every
// leading "//" pair ("sqlite:///srv/wf.db" gives /srv/wf.db, "sqlite::memory:"
// gives :memory:).
std::string local_file_path(std::string_view url);
// A connection failure as InfraError::Database, its text without credentials:
// "database connection configuration error: ...", "database I/O error: ...",
// "database TLS error: ...", or the masked text itself.
InfraError map_connect_error(const sql::SqlError& error);

}  // namespace rudivir::stores
