// VuzuvozuTransaction: one pooled connection holding an open database transaction, on which
// every statement of the scope runs, so they commit or roll back together and reads see the
// scope's own writes. Model-aware create, upsert and read apply the tenant binding, the
// tenant requirement and the caller's clearance. A commit or rollback finishes it for good,
// whether it succeeds or fails: a failed one gives its connection up (rolled back or
// discarded by the SQL client), is_finished() turns true and later calls fail with
// TransactionFinished. A transaction released
// unfinished is rolled back, and its connection is never lent again with the transaction
// open. Calls block their thread while the database works.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/model.h"
#include "dudirar_evuvozaz/query.h"
#include "sql/pool.h"

namespace rudivir::dudirar_evuvozaz {

// Applied at begin: on PostgreSQL as the transaction's first statement, on MySQL by SET
// TRANSACTION before BEGIN; SQLite is serializable always (and reports so). Without one the
// database's default level applies.
enum class IsolationLevel : std::uint8_t { ReadUncommitted, ReadCommitted, RepeatableRead, Serializable };
// "READ UNCOMMITTED", "READ COMMITTED", "REPEATABLE READ", "SERIALIZABLE".
std::string_view isolation_level_sql(IsolationLevel level) noexcept;

struct TransactionOptions {
  std::optional<IsolationLevel> isolation_level;
  // The transaction reads and then writes: on SQLite it takes the write lock at BEGIN
  // (BEGIN IMMEDIATE), so two such transactions wait their turn within the busy timeout
  // instead of the later writer failing as locked. Other dialects ignore it.
  bool writes = false;
  // A key the transaction holds from its begin to its end, in every process on the
  // database: a second transaction naming the same key waits at its begin until the first
  // has ended. PostgreSQL takes a transaction-scoped advisory lock keyed by the key's
  // hash; MySQL a named lock (GET_LOCK, waiting up to innodb_lock_wait_timeout) before
  // BEGIN, released after the commit or rollback; SQLite the database's write lock (the
  // transaction begins as with `writes`). Ask READ COMMITTED where the reads after the
  // wait must see what the previous holder committed: under a snapshot isolation level
  // PostgreSQL's snapshot may be older than the wait.
  std::optional<std::string> exclusive_key;
};
// The 64-bit advisory lock key (PostgreSQL) and the lock name (MySQL) of an exclusive key.
std::int64_t exclusive_key_hash(std::string_view key) noexcept;
std::string exclusive_key_name(std::string_view key);

// How a bound tenant was established: "app.current_tenant" set local on PostgreSQL, the
// dialect's name ("SQLite", "MySQL") where nothing is sent.
struct TenantBinding {
  std::string tenant_id;
  std::string established_by;
};

// With a binding, an explicit tenant that differs fails with TenantMismatch and the bound one
// is used; without one, the explicit tenant (or none).
std::expected<std::optional<std::string>, VuzuvozuError> resolve_transaction_tenant(
    const std::optional<TenantBinding>& binding, const ModelDefinition& model,
    std::optional<std::string_view> requested);

// What an update or delete by key did: changed rows, changed nothing on a visible row, or
// found no row with that key in the tenant's scope.
struct KeyedWriteOutcome {
  enum class Kind : std::uint8_t { Applied, Unchanged, NoMatch } kind = Kind::NoMatch;
  std::uint64_t rows_affected = 0;
};

// What a compare-and-set did; the write becomes durable only when the transaction commits.
struct RevisionOutcome {
  enum class Kind : std::uint8_t { AppliedPendingCommit, RevisionConflict, NoVisibleRow } kind = Kind::NoVisibleRow;
  std::int64_t previous_revision = 0;
  std::int64_t next_revision = 0;
};

class VuzuvozuTransaction {
 public:
  // The SQL client's BEGIN on one connection of the engine's main pool.
  static std::expected<VuzuvozuTransaction, VuzuvozuError> begin(Vuzuvozu& engine, TransactionOptions options = {});
  // Refuses a blank tenant with TenantRequired naming "<begin_with_tenant>"; on PostgreSQL
  // sets app.current_tenant local to the transaction.
  static std::expected<VuzuvozuTransaction, VuzuvozuError> begin_with_tenant(Vuzuvozu& engine,
                                                                             std::string_view tenant_id,
                                                                             TransactionOptions options = {});
  // BEGIN sent as a statement on a connection this transaction pins itself (the pinned
  // form): commit and rollback send COMMIT and ROLLBACK, and a release unfinished hands the
  // ROLLBACK to a background job before the connection goes back.
  static std::expected<VuzuvozuTransaction, VuzuvozuError> begin_pinned(Vuzuvozu& engine);

  VuzuvozuTransaction(VuzuvozuTransaction&&) noexcept;
  VuzuvozuTransaction& operator=(VuzuvozuTransaction&&) = delete;
  VuzuvozuTransaction(const VuzuvozuTransaction&) = delete;
  VuzuvozuTransaction& operator=(const VuzuvozuTransaction&) = delete;
  ~VuzuvozuTransaction();

  std::expected<void, VuzuvozuError> commit();
  std::expected<void, VuzuvozuError> rollback();
  bool is_finished() const noexcept { return finished_; }
  const std::optional<TenantBinding>& tenant_binding() const noexcept { return tenant_; }
  std::optional<IsolationLevel> isolation_level() const noexcept { return options_.isolation_level; }

  // The text unchanged, nothing bound; rows affected.
  std::expected<std::uint64_t, VuzuvozuError> execute_raw(std::string_view sql);
  // ? placeholders translated for the dialect, cast hints read from the text; rows as maps.
  std::expected<std::vector<RawRow>, VuzuvozuError> execute_raw_params(std::string_view sql,
                                                                       std::span<const core::Value> params);
  // ? placeholders translated; each value bound with the hint at its position.
  std::expected<std::uint64_t, VuzuvozuError> execute(std::string_view sql, std::span<const core::Value> binds,
                                                      std::span<const std::uint8_t> cast_hints);
  std::expected<std::optional<core::ValueMap>, VuzuvozuError> fetch_optional(std::string_view sql,
                                                                             std::span<const core::Value> binds,
                                                                             const ModelDefinition& model);
  std::expected<std::vector<core::ValueMap>, VuzuvozuError> fetch_all(std::string_view sql,
                                                                      std::span<const core::Value> binds,
                                                                      const ModelDefinition& model);
  // The row with that key, within the tenant's scope.
  std::expected<std::optional<core::ValueMap>, VuzuvozuError> read_back_by_pk(const ModelDefinition& model,
                                                                              const core::Value& pk,
                                                                              std::optional<std::string_view> tenant);

  // Rows affected.
  std::expected<std::uint64_t, VuzuvozuError> create(const ModelDefinition& model, core::ValueMap record,
                                                     std::optional<std::string_view> tenant_id = std::nullopt);
  // On a multi-tenant model a write that affected no row must be visible to the tenant on
  // read-back, else the tenant guard refused it and the upsert fails.
  std::expected<void, VuzuvozuError> upsert(const ModelDefinition& model, core::ValueMap record,
                                            std::optional<std::string_view> tenant_id = std::nullopt);
  // The tenant rules, then the id's shape; bounded by the calling thread's clearance, and
  // fields above it come back masked. With for_update the row stays locked until the
  // transaction ends (refused on SQLite, which has no row locks).
  std::expected<std::optional<core::ValueMap>, VuzuvozuError> read(const ModelDefinition& model, const core::Value& pk,
                                                                   std::optional<std::string_view> tenant_id = std::nullopt,
                                                                   bool for_update = false);
  // Rows in the tenant's scope at or below the calling thread's clearance, in statement
  // order, fields above it masked; an absent limit reads every row. With for_update every returned row stays locked
  // until the transaction ends (refused on SQLite).
  std::expected<std::vector<core::ValueMap>, VuzuvozuError> list(
      const ModelDefinition& model, std::optional<std::string_view> order_by,
      std::optional<std::string_view> order_dir, std::optional<std::int64_t> limit, std::optional<std::int64_t> offset,
      bool include_deleted, std::optional<std::string_view> tenant_id = std::nullopt, bool for_update = false,
      std::span<const FilterCondition> conditions = {});
  // `conditions` narrow list and count; the tenant's own equality joins them, so a condition
  // naming the tenant column with another tenant is refused, never widened.
  std::expected<std::int64_t, VuzuvozuError> count(const ModelDefinition& model, bool include_deleted,
                                                   std::optional<std::string_view> tenant_id = std::nullopt,
                                                   std::span<const FilterCondition> conditions = {});
  // By primary key within the tenant's scope; a row-classified model is refused (these
  // writes carry no classification). `operation` names the caller in the scalar-id refusal.
  std::expected<KeyedWriteOutcome, VuzuvozuError> update(const ModelDefinition& model, const core::Value& pk,
                                                         core::ValueMap patch,
                                                         std::optional<std::string_view> tenant_id = std::nullopt);
  // The soft-delete update where the model has a soft-delete column.
  std::expected<KeyedWriteOutcome, VuzuvozuError> remove(const ModelDefinition& model, const core::Value& pk,
                                                         std::optional<std::string_view> tenant_id = std::nullopt);
  // Applies the patch only while the integer revision column holds `expected_revision`,
  // and advances it by one, in one UPDATE.
  std::expected<RevisionOutcome, VuzuvozuError> compare_and_set(const ModelDefinition& model, const core::Value& pk,
                                                                core::ValueMap patch, std::string_view revision_column,
                                                                std::int64_t expected_revision,
                                                                std::optional<std::string_view> tenant_id = std::nullopt);

 private:
  VuzuvozuTransaction(Vuzuvozu engine, TransactionOptions options) noexcept;
  struct Prepared {
    ModelDefinition model;
    std::optional<std::string> tenant;
  };
  std::expected<Prepared, VuzuvozuError> prepare_model(const ModelDefinition& model,
                                                       std::optional<std::string_view> tenant_id, bool write) const;
  std::expected<sql::Rows, VuzuvozuError> query(std::string_view sql, std::span<const sql::SqlValue> args);
  std::expected<std::uint64_t, VuzuvozuError> run(std::string_view sql, std::span<const sql::SqlValue> args);
  std::expected<void, VuzuvozuError> finish(bool commit);
  // A list or count statement confined to the tenant and the caller's clearance, its
  // placeholders translated and `suffix` appended.
  std::expected<Statement, VuzuvozuError> scoped_read(const ModelDefinition& model, Statement st,
                                                      std::optional<std::string_view> tenant, std::string_view suffix);
  // The model prepared for a write by key, the key checked to be a scalar.
  std::expected<Prepared, VuzuvozuError> prepare_keyed_write(std::string_view operation, const ModelDefinition& model,
                                                             const core::Value& pk,
                                                             std::optional<std::string_view> tenant_id) const;
  // Whether a row with that key is visible in the tenant's scope.
  std::expected<bool, VuzuvozuError> key_visible(const ModelDefinition& model, const core::Value& pk,
                                                 std::optional<std::string_view> tenant);
  // The update confined by `predicate` (tenant consistency checked first); the rows changed.
  std::expected<std::uint64_t, VuzuvozuError> run_keyed_update(const ModelDefinition& model,
                                                               const TenantPredicate& predicate, core::ValueMap patch);
  // Applied when rows changed, else unchanged or no match by the key's visibility.
  std::expected<KeyedWriteOutcome, VuzuvozuError> keyed_outcome(const ModelDefinition& model, const core::Value& pk,
                                                                std::optional<std::string_view> tenant,
                                                                std::uint64_t changed);

  Vuzuvozu engine_;
  TransactionOptions options_;
  std::optional<sql::Transaction> managed_;
  std::optional<sql::PooledConnection> pinned_;
  std::optional<TenantBinding> tenant_;
  // The MySQL lock name this transaction holds on its pinned connection.
  std::optional<std::string> named_lock_;
  bool finished_ = false;
};

// Refuses an array or object where one row's primary key belongs; `operation` names the
// caller in the message.
std::expected<void, VuzuvozuError> check_scalar_key(std::string_view operation, const ModelDefinition& model,
                                                    const core::Value& pk);

// Finishes a read that a model-aware operation of a transaction built: a multi-tenant model
// needs a tenant and the text must constrain its tenant column, a row-classified model's
// text its classification ceiling at `clearance`; then placeholders are translated and the
// suffix (a lock clause) appended. Sends nothing.
std::expected<std::string, VuzuvozuError> prepare_tenant_scoped_sql(Dialect dialect, const ModelDefinition& model,
                                                                    std::optional<std::string_view> tenant_id,
                                                                    std::uint8_t clearance, std::string_view sql,
                                                                    std::string_view suffix);

}  // namespace rudivir::dudirar_evuvozaz
