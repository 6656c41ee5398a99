// Vuzuvozu: one engine over one database. It owns the main pool (and, for server
// databases, an optional lightweight read pool), runs raw statements with ? placeholders
// and bound values, DDL batches and model tables, and converts every driver failure
// into a VuzuvozuError. Calls block their thread while the database works; callers on
// an event loop run them on a worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "dudirar_evuvozaz/connection.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/leak_detector.h"
#include "dudirar_evuvozaz/model.h"
#include "dudirar_evuvozaz/pool_monitor.h"
#include "dudirar_evuvozaz/query.h"
#include "dudirar_evuvozaz/validation.h"
#include "sql/pool.h"

namespace rudivir::dudirar_evuvozaz {

struct VuzuvozuConfig {
  std::string database_url;
  // A read replica; reads go there while it answers its health probe.
  std::optional<std::string> replica_url;
  PoolSize pool_size;
  std::uint32_t min_connections = 1;
  std::uint64_t connect_timeout_secs = 30;
  std::optional<std::uint64_t> idle_timeout_secs;  // absent: 600
  std::optional<std::uint64_t> max_lifetime_secs;  // absent: 1800
  bool test_mode = false;
  bool enable_lightweight_pool = true;
  std::uint8_t pg_type_mode = kPgAnyCompat;
  MysqlSslPolicy mysql_ssl_policy = MysqlSslPolicy::RequireTls;
  // Deployment classification policy and the models in the classification migration
  // window, applied to every registered model.
  std::map<std::pair<std::string, std::string>, PolicyEntry> classification_policy;
  std::set<std::string> migration_window;
  // When set, pools connect with the DSN it returns instead of database_url.
  CredentialProvider credential_provider;
  // Background tasks, started at connect and stopped by close(). The pool monitor and the
  // leak scan are skipped in test mode; a leak threshold of 0 disables the scan.
  bool enable_pool_monitor = true;
  std::uint64_t leak_detection_threshold_secs = 30;
  std::optional<double> credential_refresh_interval_secs;  // absent or 0: 300
  std::chrono::milliseconds pool_monitor_interval{5000};
  std::chrono::milliseconds leak_scan_interval{30000};
  std::chrono::milliseconds replica_probe_interval{30000};
  // The query cache's state is built at connect only when enabled.
  bool enable_query_cache = false;
  std::uint64_t query_cache_ttl_secs = 60;
  std::size_t query_cache_max_entries = 10000;
};

struct QueryCacheState;

// One result row: column name to value, in column order.
using RawRow = core::ValueMap;

struct DdlStatementOutcome {
  std::string statement;
  std::optional<std::string> error;  // log-safe driver text
  std::uint64_t duration_ms = 0;
  bool succeeded = false;
};

class Vuzuvozu {
 public:
  // Checks the URL and its transport security, sizes and opens the main pool (session
  // set-up included) and, when asked, the lightweight pool.
  static std::expected<Vuzuvozu, VuzuvozuError> connect(VuzuvozuConfig config);

  Dialect dialect() const noexcept;
  const VuzuvozuConfig& config() const noexcept;
  const std::string& identity_key() const noexcept;
  sql::Pool& main_pool() noexcept;
  bool has_lightweight_pool() const noexcept;
  bool has_replica_pool() const noexcept;
  // True while the replica answers its health probe.
  bool replica_healthy() const noexcept;
  // The pool reads use: the replica while it is healthy, else the main pool.
  sql::Pool& read_pool() noexcept;
  // One probe of the replica ("SELECT 1"), moving the health flag and logging a change.
  // False once the replica pool is closed (the probe schedule then ends).
  bool probe_replica();

  // Schema statement without values; rows affected.
  std::expected<std::uint64_t, VuzuvozuError> execute_statement(std::string_view sql);
  std::expected<std::vector<RawRow>, VuzuvozuError> execute_raw(std::string_view sql,
                                                                std::span<const core::Value> values);
  std::expected<std::vector<RawRow>, VuzuvozuError> execute_lightweight(std::string_view sql,
                                                                        std::span<const core::Value> values);
  // The same for synchronous callers on any thread, with start and outcome events keyed
  // by the statement's fingerprint, never its text or values.
  std::expected<std::vector<RawRow>, VuzuvozuError> execute_raw_blocking(std::string_view sql,
                                                                         std::span<const core::Value> values);
  std::expected<std::vector<RawRow>, VuzuvozuError> execute_lightweight_blocking(std::string_view sql,
                                                                                 std::span<const core::Value> values);
  std::expected<std::uint64_t, VuzuvozuError> execute_raw_params_affected(std::string_view sql,
                                                                          std::span<const core::Value> values);
  std::expected<std::vector<DdlStatementOutcome>, VuzuvozuError> execute_ddl_batch(
      std::span<const std::string> statements);

  // Statements of the builders (? placeholders, cast hints of writes). Their leases go
  // back without a session reset: the builders' SELECT, INSERT, UPDATE and DELETE texts
  // cannot change a session. Text from elsewhere belongs in execute_raw.
  std::expected<std::vector<RawRow>, VuzuvozuError> fetch(const Statement& statement);
  // A write that answers rows (INSERT ... RETURNING), bound with its cast hints.
  std::expected<std::vector<RawRow>, VuzuvozuError> fetch(const WriteStatement& statement);
  std::expected<std::uint64_t, VuzuvozuError> run(const Statement& statement);
  std::expected<std::uint64_t, VuzuvozuError> run(const WriteStatement& statement);
  std::expected<std::uint64_t, VuzuvozuError> run(const DeleteStatement& statement);

  // Validates the model, checks it against the deployment policy, binds it to this
  // engine and appends it to the registered models.
  std::expected<void, VuzuvozuError> register_model(ModelDefinition model);
  // Checks a record against the value rules of a registered model; a failure is
  // ValidationFailed with the errors of classified fields masked.
  std::expected<void, VuzuvozuError> validate_record(const ModelDefinition& model, const core::ValueMap& record) const;
  const ValidationLayer& validation_layer() const noexcept;

  // A model derived from others (name and table): a refresh drops and re-creates its table,
  // so register_model refuses a model that would share its name or table.
  void add_derived_model(std::string name, std::string table);
  // Models whose automatic migration failed; the register path refuses them.
  void mark_schema_poisoned(std::string_view model);
  bool is_schema_poisoned(std::string_view model) const;
  // The declared classification of a registered model's field; none when the field has
  // none, does not exist, or the model is not registered.
  std::optional<DataClassification> field_classification(std::string_view model, std::string_view field) const;

  // The registered model of that name (the first registered), or none.
  std::shared_ptr<const ModelDefinition> registered_model(std::string_view name) const;
  std::vector<std::shared_ptr<const ModelDefinition>> registered_models() const;

  // The model bound to this engine's dialect and type mode.
  ModelDefinition bind_model(const ModelDefinition& model) const;
  // Creates the model's table and indexes if they do not exist (safe to race).
  std::expected<void, VuzuvozuError> create_table(const ModelDefinition& bound_model);

  // One main-pool connection, with the wait recorded in the pool's counters.
  std::expected<sql::PooledConnection, VuzuvozuError> acquire_pool_connection();

  // The server's connection capacity (SQLite: 5 without a query); a number that does not
  // read falls back to 100 (PostgreSQL) or 151 (MySQL) with a warning.
  std::expected<std::uint32_t, VuzuvozuError> read_server_max_connections();
  // The pool maximum the sizing strategy asks for, given the server's capacity.
  std::expected<std::uint32_t, VuzuvozuError> resolve_pool_size(std::optional<PoolSize> size = std::nullopt);

  // One credential refresh: asks the provider for a fresh DSN and installs it on the
  // pools for the connections they open from now on; failures keep the previous
  // credentials and are logged without any part of the DSN. False once the main pool is
  // closed (the refresh schedule then ends).
  bool refresh_credentials();

  // The main pool's latest sample while the pool monitor runs; none without one.
  std::optional<PoolMetrics> pool_metrics() const;
  // The detector the leak scan reports from; none when detection is off.
  std::shared_ptr<LeakDetector> leak_detector() const noexcept;
  // The query cache's shared state; none unless the configuration enables the cache.
  std::shared_ptr<QueryCacheState> query_cache_state() const noexcept;

  // Stops the background tasks (waiting for a round in progress, except on an executor
  // thread, where they end on their own), then closes the pools; later calls fail with the
  // pool's closed error. A snapshot handle has no tasks and leaves the pools it shares open.
  void close();

  // A handle over the same pools, pool monitor, leak detector, replica probe and query
  // cache, with its own copy of the configuration and of the registered models (and their
  // validation rules) as they stand now: models registered on either side afterwards stay
  // on that side. Its close() leaves the shared pools to the engine they came from.
  Vuzuvozu share_with_model_snapshot() const;

 // Internal state, shared by the engine's copies.
  struct State;

 private:
  explicit Vuzuvozu(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void start_background_tasks();
  std::expected<std::uint64_t, VuzuvozuError> run_built(std::string_view sql, std::span<const core::Value> values,
                                                        std::span<const std::uint8_t> hints);
  std::shared_ptr<State> state_;
};

// Policy entries of the model must name its fields and may lower a field's classification
// only when they acknowledge it.
std::expected<void, VuzuvozuError> check_deployment_policy(
    const ModelDefinition& model, const std::map<std::pair<std::string, std::string>, PolicyEntry>& policy);

// What an operation on a registered model would run, built by the executing builders.
struct Explanation {
  std::string sql;
  std::vector<std::string> params;  // NULL, 5, 'text', <3 bytes>, [2 items], {3 keys}
  std::uint64_t estimated_rows = 1;
};
struct DryRunResult {
  std::optional<Explanation> explanation;
  std::vector<std::string> warnings;
  bool valid = false;
};
// Operations: "insert"/"create", "select"/"read", "update", "delete".
std::expected<Explanation, VuzuvozuError> explain_query(const Vuzuvozu& engine, std::string_view model,
                                                        std::string_view operation, const core::ValueMap* data,
                                                        std::optional<std::string_view> tenant_id);
std::expected<DryRunResult, VuzuvozuError> dry_run(const Vuzuvozu& engine, std::string_view model,
                                                   std::string_view operation, const core::ValueMap* data,
                                                   std::optional<std::string_view> tenant_id);

// DdlFailed "auto_migrate failed for model '{}': {}" carrying the failing statement's
// log-safe driver text (database failures) or the inner DDL statement.
VuzuvozuError auto_migrate_error(std::string_view model, const VuzuvozuError& failure);

// Each name must be a field of the model; the first that is not is reported by
// position and fingerprint.
std::expected<void, VuzuvozuError> check_required_field_names(const ModelDefinition& model,
                                                              std::span<const std::string> names);

// Reads the server's answer to the capacity query: optional "+", digits, nothing else,
// within 32 bits after trimming; none otherwise.
std::optional<std::uint32_t> parse_server_capacity(std::string_view text);

// Asks a MySQL server whether the session is encrypted and reports the answer as log
// events (negotiated, plaintext or unknown); never fails the caller.
void verify_mysql_session_tls(sql::Pool& pool, std::string_view role);
// The exact collation of a MySQL-dialect server by its VERSION() text: MariaDB,
// MySQL 8.0.17 and later, or an older or unreadable one.
ExactCollation exact_collation_for_version(std::string_view version);
ExactCollation mysql_exact_collation(sql::Pool& pool);

// The outcome of one bulk operation; logged when built.
struct BulkResult {
  std::string model;
  std::optional<std::string> first_error;  // redacted, at most 256 characters
  std::string_view operation;              // "bulk_create", "bulk_update", "bulk_delete", "bulk_upsert"
  std::int64_t attempted = 0;
  std::int64_t succeeded = 0;
  std::int64_t failed = 0;
};
BulkResult bulk_result_event(std::string_view operation, std::string_view model, std::int64_t attempted,
                             std::int64_t succeeded, std::int64_t failed, std::optional<std::string_view> first_error);

// Converts a result of the SQL client to rows of values: each cell by its own kind, binary
// as bytes (the raw statement rows and row streams).
std::vector<RawRow> rows_to_values(const sql::Rows& rows);
core::Value raw_cell_to_value(const sql::SqlValue& cell);

}  // namespace rudivir::dudirar_evuvozaz
