/*
 * Opens, drives and ends a database transaction, and runs tenant-aware reads and writes on it. An
 * open transaction lives in one of two handles: a client transaction, or a pinned connection on
 * which BEGIN, COMMIT and ROLLBACK are sent as plain text. Every statement passes through query or
 * run, which pick the handle that is set and fail once both are empty. Model operations first go
 * through prepare_model, which settles the model and its tenant, then build SQL, have its ?
 * placeholders translated and bind the values. finish and the destructor empty the handles, so a
 * transaction is ended once.
 */
#include "dudirar_evuvozaz/transaction.h"

#include <fmt/format.h>

#include <utility>

#include "core/async/blocking_pool.h"
#include "core/log.h"
#include "crypto/sha.h"
#include "dudirar_evuvozaz/classification.h"
#include "dudirar_evuvozaz/filter.h"
#include "dudirar_evuvozaz/model_rows.h"
#include "dudirar_evuvozaz/observability.h"
#include "dudirar_evuvozaz/placeholder_translation.h"
#include "dudirar_evuvozaz/query.h"
#include "dudirar_evuvozaz/tenancy.h"
#include "dudirar_evuvozaz/sql_cast_hints.h"
#include "sql/log_safe_error.h"
#include "utf8/utf8.h"

namespace rudivir::dudirar_evuvozaz {

namespace {

using Err = VuzuvozuError;
constexpr std::string_view kTarget = "dudirar_evuvozaz::transaction";

// Wraps a translation failure as a query-build error, so callers return before they bind or send
// anything. The translated text is owned by the result, which lets callers keep it past the life
// of the view they passed in.
std::expected<std::string, Err> translated(std::string_view sql, Dialect dialect) {
  auto text = translate_placeholders(sql, dialect);
  if (!text) return std::unexpected(Err::query_build(text.error().display()));
  return std::move(*text);
}

// Gives up a MySQL named lock the connection holds; a connection that may still hold it
// is discarded (its session ends, and the lock with it), never lent on.
void release_named_lock(sql::PooledConnection& conn, const std::optional<std::string>& name) {
  if (!name) return;
  if (!conn.query("SELECT RELEASE_LOCK(?)", {sql::SqlValue(std::string_view(*name))})) conn.discard();
}

// The ROLLBACK a pinned connection owes before it may go back to the pool; a connection
// whose ROLLBACK failed is discarded, never lent on with its transaction open.
void rollback_pinned(sql::PooledConnection conn, const std::optional<std::string>& named_lock) {
  // The rollback comes before the named lock is given up: releasing first would let a waiting
  // transaction start while this one's changes were still open.
  auto r = conn.execute_batch("ROLLBACK");
  if (!r) {
    RUDIVIR_LOG(core::LogLevel::Error, kTarget,
                fmt::format("failed to rollback dropped transaction: {}", sql::log_safe_error(r.error())));
    conn.discard();
    return;
  }
  release_named_lock(conn, named_lock);
}

// Waits for the MySQL named lock of `key` on `conn`, up to the server's lock wait timeout.
std::expected<std::string, Err> take_named_lock(sql::PooledConnection& conn, std::string_view key) {
  // The hashed name, not the key, goes to the server and back to the caller, since RELEASE_LOCK
  // must later be given exactly the same string.
  std::string name = exclusive_key_name(key);
  auto rows = conn.query("SELECT GET_LOCK(?, @@innodb_lock_wait_timeout)", {sql::SqlValue(std::string_view(name))});
  if (!rows) return std::unexpected(Err::transaction_begin_failed(sql::log_safe_error(rows.error())));
  // Stays empty when the server returns no row, a NULL or a value that cannot be read as an
  // integer. An empty optional compares unequal to 1, so all these cases take the same failure
  // path as a timeout's 0.
  std::optional<std::int64_t> got;
  if (!rows->empty()) {
    if (auto v = rows->front().get_opt_i64(std::size_t{0}); v && *v) got = **v;
  }
  if (got != 1) {
    // 0: timed out; NULL: the server refused it. Either way the lock is not held.
    return std::unexpected(Err::transaction_begin_failed(
        fmt::format("timed out waiting for the exclusive key '{}' another transaction holds", key)));
  }
  return name;
}

}  // namespace

// Examples: bound to "a" and asked for "b" fails; bound to "a" and asked for "a" or nothing gives
// "a"; unbound and asked for "b" gives "b"; unbound and asked for nothing gives an empty optional.
// Whether an empty result is acceptable depends on the model, and prepare_model decides that.
std::expected<std::optional<std::string>, Err> resolve_transaction_tenant(const std::optional<TenantBinding>& binding,
                                                                          const ModelDefinition& model,
                                                                          std::optional<std::string_view> requested) {
  // An empty binding means the transaction was not begun with begin_with_tenant, so each call may
  // name its own tenant.
  if (!binding) return requested ? std::optional<std::string>(std::string(*requested)) : std::nullopt;
  if (requested && *requested != binding->tenant_id) {
    return std::unexpected(Err::tenant_mismatch(model.name(), binding->tenant_id, std::string(*requested)));
  }
  return std::optional<std::string>(binding->tenant_id);
}

VuzuvozuTransaction::VuzuvozuTransaction(Vuzuvozu engine, TransactionOptions options) noexcept
    : engine_(std::move(engine)), options_(std::move(options)) {}

// The source must end up with no handle. A moved-from optional still counts as engaged, so without
// the explicit resets its destructor would try to roll back a transaction that now belongs to the
// new object. finished_ is copied before the source is marked finished, so a move keeps the state
// of the transaction.
VuzuvozuTransaction::VuzuvozuTransaction(VuzuvozuTransaction&& other) noexcept
    : engine_(other.engine_),
      options_(std::move(other.options_)),
      pinned_(std::move(other.pinned_)),
      tenant_(std::move(other.tenant_)),
      named_lock_(std::move(other.named_lock_)),
      finished_(other.finished_) {
  if (other.managed_) {
    managed_.emplace(std::move(*other.managed_));
    other.managed_.reset();
  }
  other.pinned_.reset();
  other.finished_ = true;
}

// Packs the first 8 digest bytes big-endian into 64 bits: a digest starting 01 02 followed by six
// zero bytes gives 0x0102000000000000. A first byte of 0x80 or more gives a negative number, which
// is still a valid bigint lock key. Processes must agree on this value to exclude each other, so
// changing the byte order or the hash breaks the exclusion between old and new builds running side
// by side.
std::int64_t exclusive_key_hash(std::string_view key) noexcept {
  const auto digest = crypto::sha256(key);
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < 8; ++i) h = (h << 8) | digest[i];
  return static_cast<std::int64_t>(h);
}

// The prefix has 8 characters and the digest part 32, so a name is 40 characters whatever the
// length of the key. As with the hash, every process has to derive the same name for the lock to
// work.
std::string exclusive_key_name(std::string_view key) {
  // MySQL caps lock names at 64 characters.
  return "rudivir:" + crypto::sha256_hex(key).substr(0, 32);
}

// Serializable leaves the switch and shares the final return, so a value outside the enum also
// yields the strictest level.
std::string_view isolation_level_sql(IsolationLevel level) noexcept {
  switch (level) {
    case IsolationLevel::ReadUncommitted: return "READ UNCOMMITTED";
    case IsolationLevel::ReadCommitted: return "READ COMMITTED";
    case IsolationLevel::RepeatableRead: return "REPEATABLE READ";
    case IsolationLevel::Serializable: break;
  }
  return "SERIALIZABLE";
}

// Takes one of two routes. MySQL with a level or an exclusive key pins a connection, because
// statements must run on that session before BEGIN. Everything else, including MySQL with neither
// option, uses the client's own transaction and sends any setup inside it.
std::expected<VuzuvozuTransaction, Err> VuzuvozuTransaction::begin(Vuzuvozu& engine, TransactionOptions options) {
  const Dialect dialect = engine.dialect();
  // SQLite transactions are serializable whatever was asked; its write lock is every key's.
  if (dialect == Dialect::Sqlite) {
    // Stored so that isolation_level() reports what SQLite really gives, even if the caller asked
    // for another level or none.
    options.isolation_level = IsolationLevel::Serializable;
    if (options.exclusive_key) options.writes = true;
  }
  // Left empty for SQLite so that no SET TRANSACTION is sent there; from here on, level means a
  // level that still has to be sent.
  const std::optional<IsolationLevel> level = dialect == Dialect::Sqlite ? std::nullopt : options.isolation_level;
  if ((level || options.exclusive_key) && dialect == Dialect::MySql) {
    // MySQL applies SET TRANSACTION to the next transaction of the session, so it goes before
    // BEGIN on the connection the transaction then pins; so does the named lock, which is
    // the session's and must outlast the commit.
    auto conn = engine.main_pool().acquire();
    if (!conn) return std::unexpected(Err::transaction_begin_failed(sql::log_safe_error(conn.error())));
    std::optional<std::string> named;
    // The wait for the lock happens before BEGIN, so no transaction is open while this connection
    // waits for the previous holder.
    if (options.exclusive_key) {
      auto taken = take_named_lock(*conn, *options.exclusive_key);
      if (!taken) return std::unexpected(std::move(taken.error()));
      named = std::move(*taken);
    }
    // A default-constructed expected<void> holds success, so with no level to set the code goes
    // straight on to BEGIN, while a failed SET skips BEGIN.
    std::expected<void, sql::SqlError> set;
    if (level) set = conn->execute_batch(fmt::format("SET TRANSACTION ISOLATION LEVEL {}", isolation_level_sql(*level)));
    if (set) set = conn->execute_batch("BEGIN");
    if (!set) {
      // No transaction object owns the lock yet, so this path has to release it itself before the
      // connection leaves scope. Otherwise the session would return to the pool still holding the
      // key.
      std::string text = sql::log_safe_error(set.error());
      release_named_lock(*conn, named);
      return std::unexpected(Err::transaction_begin_failed(std::move(text)));
    }
    VuzuvozuTransaction out(engine, options);
    out.pinned_.emplace(std::move(*conn));
    // From here finish or the destructor owes the release. The name is set only together with a
    // pinned connection, which is why the client-transaction paths never look at it.
    out.named_lock_ = std::move(named);
    return out;
  }
  // Immediate makes SQLite take its write lock at BEGIN, which is also how an exclusive key is
  // honoured there, since the key turned writes on above.
  auto tx = engine.main_pool().begin(options.writes ? sql::TxMode::Immediate : sql::TxMode::Deferred);
  if (!tx) return std::unexpected(Err::transaction_begin_failed(sql::log_safe_error(tx.error())));
  VuzuvozuTransaction out(engine, options);
  out.managed_.emplace(std::move(*tx));
  if (level) {
    // PostgreSQL takes the level as the transaction's first statement.
    auto set = out.managed_->execute(fmt::format("SET TRANSACTION ISOLATION LEVEL {}", isolation_level_sql(*level)));
    // finish rolls back at once and empties the handle, so the destructor of out has nothing left
    // to do and logs no warning about a dropped transaction.
    if (!set) {
      const std::string text = sql::log_safe_error(set.error());
      (void)out.finish(false);
      return std::unexpected(Err::transaction_begin_failed(text));
    }
  }
  // Has to follow the isolation level, because PostgreSQL refuses to change the level once the
  // transaction has run a query. The server drops this lock itself at commit or rollback, so
  // named_lock_ stays empty and nothing is released by hand.
  if (options.exclusive_key && dialect == Dialect::Postgres) {
    auto locked = out.managed_->query("SELECT pg_advisory_xact_lock($1)",
                                      {sql::SqlValue(exclusive_key_hash(*options.exclusive_key))});
    if (!locked) {
      const std::string text = sql::log_safe_error(locked.error());
      (void)out.finish(false);
      return std::unexpected(Err::transaction_begin_failed(text));
    }
  }
  return out;
}

std::expected<VuzuvozuTransaction, Err> VuzuvozuTransaction::begin_with_tenant(Vuzuvozu& engine,
                                                                               std::string_view tenant_id,
                                                                               TransactionOptions options) {
  // Checked before begin, so a blank tenant such as "  " fails without taking a connection or
  // waiting for a lock.
  if (utf8::trim_white_space(tenant_id).empty()) return std::unexpected(Err::tenant_required("<begin_with_tenant>"));
  auto out = begin(engine, options);
  if (!out) return out;
  if (engine.dialect() == Dialect::Postgres) {
    // The third argument, true, makes the setting end with the transaction, so the next user of
    // the pooled connection does not inherit this tenant. begin gives PostgreSQL a client
    // transaction in every case, so managed_ is set here.
    auto set = out->managed_->query("SELECT set_config($1, $2, true)",
                                    {sql::SqlValue("app.current_tenant"), sql::SqlValue(tenant_id)});
    if (!set) {
      const std::string text = sql::log_safe_error(set.error());
      (void)out->finish(false);
      return std::unexpected(Err::transaction_begin_failed(text));
    }
    out->tenant_ = TenantBinding{std::string(tenant_id), "app.current_tenant"};
  } else {
    // Nothing is sent to the database on these dialects: the tenant is enforced only by the checks
    // and predicates that the model operations apply.
    out->tenant_ = TenantBinding{std::string(tenant_id), std::string(dialect_label(engine.dialect()))};
  }
  return out;
}

// Takes no options: the database's default isolation level applies and no exclusive key is held.
std::expected<VuzuvozuTransaction, Err> VuzuvozuTransaction::begin_pinned(Vuzuvozu& engine) {
  auto conn = engine.main_pool().acquire();
  if (!conn) return std::unexpected(Err::transaction_begin_failed(sql::log_safe_error(conn.error())));
  if (auto r = conn->execute_batch("BEGIN"); !r) {
    return std::unexpected(Err::transaction_begin_failed(sql::log_safe_error(r.error())));
  }
  VuzuvozuTransaction out(engine, {});
  out.pinned_.emplace(std::move(*conn));
  return out;
}

// Both handles are empty after finish or a move, so the destructor acts only on a transaction that
// was really left open.
VuzuvozuTransaction::~VuzuvozuTransaction() {
  if (managed_) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
                "VuzuvozuTransaction dropped without commit or rollback -- implicit rollback will occur");
    managed_.reset();  // the SQL client rolls back, or discards a connection it cannot
  }
  if (pinned_) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
                "VuzuvozuTransaction (raw) dropped without commit or rollback -- scheduling ROLLBACK");
    // Off the releasing thread; the connection is owned by the job until it was rolled back.
    auto conn = std::make_shared<std::optional<sql::PooledConnection>>(std::move(*pinned_));
    pinned_.reset();
    // The lock name is copied, not moved, because the fallback below needs it when the job is not
    // queued.
    const bool queued = core::async::BlockingPool::shared().submit([conn, named = named_lock_] {
      if (*conn) rollback_pinned(std::move(**conn), named);
    });
    // When the pool does not accept the job, the rollback runs here and blocks the releasing
    // thread, rather than letting the connection go back with its transaction open.
    if (!queued && *conn) rollback_pinned(std::move(**conn), named_lock_);
  }
}

std::expected<void, Err> VuzuvozuTransaction::finish(bool commit) {
  if (managed_) {
    // The handle is moved to a local and the member emptied before the attempt, so a second commit
    // or rollback gets the transaction-finished error even when this one fails.
    sql::Transaction tx = std::move(*managed_);
    managed_.reset();
    // Finished by the attempt, whatever its outcome.
    finished_ = true;
    auto r = commit ? tx.commit() : tx.rollback();
    // A failed commit leaves the client's transaction open: releasing `tx` rolls it back.
    if (!r) return std::unexpected(Err::from_driver(std::move(r.error())));
    return {};
  }
  if (pinned_) {
    sql::PooledConnection conn = std::move(*pinned_);
    pinned_.reset();
    finished_ = true;
    auto r = conn.execute_batch(commit ? "COMMIT" : "ROLLBACK");
    if (!r) {
      // The outcome is unknown after a failed COMMIT or ROLLBACK, so the session is ended instead
      // of reused. A named lock goes with it, so there is no separate release on this path.
      conn.discard();
      return std::unexpected(Err::from_driver(std::move(r.error())));
    }
    // Released only after COMMIT or ROLLBACK has succeeded, so the next holder of the key starts
    // when this transaction's changes are already settled.
    release_named_lock(conn, named_lock_);
    return {};
  }
  return std::unexpected(Err::transaction_finished());
}

std::expected<void, Err> VuzuvozuTransaction::commit() { return finish(true); }
std::expected<void, Err> VuzuvozuTransaction::rollback() { return finish(false); }

std::expected<sql::Rows, Err> VuzuvozuTransaction::query(std::string_view sql, std::span<const sql::SqlValue> args) {
  // Both handles empty means committed, rolled back or moved from; run makes the same test, so no
  // statement can reach a connection that was given up.
  if (!managed_ && !pinned_) return std::unexpected(Err::transaction_finished());
  auto r = managed_ ? managed_->query(sql, args) : pinned_->query(sql, args);
  if (!r) return std::unexpected(Err::from_driver(std::move(r.error())));
  return std::move(*r);
}

std::expected<std::uint64_t, Err> VuzuvozuTransaction::run(std::string_view sql, std::span<const sql::SqlValue> args) {
  if (!managed_ && !pinned_) return std::unexpected(Err::transaction_finished());
  auto r = managed_ ? managed_->execute(sql, args) : pinned_->execute(sql, args);
  if (!r) return std::unexpected(Err::from_driver(std::move(r.error())));
  return *r;
}

std::expected<std::uint64_t, Err> VuzuvozuTransaction::execute_raw(std::string_view sql) { return run(sql, {}); }

std::expected<std::vector<RawRow>, Err> VuzuvozuTransaction::execute_raw_params(std::string_view sql,
                                                                               std::span<const core::Value> params) {
  auto text = translated(sql, engine_.dialect());
  if (!text) return std::unexpected(std::move(text.error()));
  std::vector<sql::SqlValue> args;
  // Cast hints are read from the translated text, so the translation has to come before the
  // binding.
  bind_values_with_hints(args, *text, params);
  auto rows = query(*text, args);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows_to_values(*rows);
}

std::expected<std::uint64_t, Err> VuzuvozuTransaction::execute(std::string_view sql, std::span<const core::Value> binds,
                                                               std::span<const std::uint8_t> cast_hints) {
  auto text = translated(sql, engine_.dialect());
  if (!text) return std::unexpected(std::move(text.error()));
  std::vector<sql::SqlValue> args;
  // Unlike execute_raw_params, the hints come from the caller, matched to the binds by position;
  // the insert and upsert builders supply them with their statements.
  bind_values(args, binds, cast_hints);
  return run(*text, args);
}

std::expected<std::optional<core::ValueMap>, Err> VuzuvozuTransaction::fetch_optional(
    std::string_view sql, std::span<const core::Value> binds, const ModelDefinition& model) {
  auto text = translated(sql, engine_.dialect());
  if (!text) return std::unexpected(std::move(text.error()));
  std::vector<sql::SqlValue> args;
  bind_values(args, binds, {});
  auto rows = query(*text, args);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto values = rows_to_values(*rows);
  // No row is a normal result and gives an empty optional, not an error. If several rows come
  // back, the first is returned and the rest are dropped.
  if (values.empty()) return std::optional<core::ValueMap>();
  return std::optional<core::ValueMap>(row_to_value_map(model, values.front()));
}

// Sends the text exactly as given, without translating placeholders as fetch_optional does. read
// depends on this, since its text has already been translated with the lock clause appended.
std::expected<std::vector<core::ValueMap>, Err> VuzuvozuTransaction::fetch_all(std::string_view sql,
                                                                              std::span<const core::Value> binds,
                                                                              const ModelDefinition& model) {
  std::vector<sql::SqlValue> args;
  bind_values(args, binds, {});
  auto rows = query(sql, args);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto values = rows_to_values(*rows);
  std::vector<core::ValueMap> out;
  out.reserve(values.size());
  for (const auto& row : values) out.push_back(row_to_value_map(model, row));
  return out;
}

// Confined by the tenant alone: neither the caller's clearance nor masking is applied here, unlike
// in read. upsert uses it to prove a write, where only the row's visibility to the tenant matters.
std::expected<std::optional<core::ValueMap>, Err> VuzuvozuTransaction::read_back_by_pk(
    const ModelDefinition& model, const core::Value& pk, std::optional<std::string_view> tenant) {
  auto st = build_read_by_pk_sql(model, pk, true);
  if (!st) return std::unexpected(std::move(st.error()));
  auto scoped = append_tenant_predicate(model, std::move(*st), tenant);
  if (!scoped) return std::unexpected(std::move(scoped.error()));
  return fetch_optional(scoped->sql, scoped->params, model);
}

// The order of the checks decides which error a caller sees: model validity, then a tenant that
// conflicts with the binding, then a missing tenant, then row classification.
std::expected<VuzuvozuTransaction::Prepared, Err> VuzuvozuTransaction::prepare_model(
    const ModelDefinition& model, std::optional<std::string_view> tenant_id, bool write) const {
  // Callers go on with this bound copy rather than the model they passed in; create, upsert and
  // read take all their later decisions from it.
  Prepared out{engine_.bind_model(model), std::nullopt};
  if (auto ok = out.model.validate(); !ok) return std::unexpected(std::move(ok.error()));
  auto tenant = resolve_transaction_tenant(tenant_, out.model, tenant_id);
  if (!tenant) return std::unexpected(std::move(tenant.error()));
  // Blank counts as missing, so "" and "  " are refused like no tenant at all. A model that is not
  // multi-tenant passes with an empty tenant.
  if (out.model.is_multi_tenant() && (!*tenant || utf8::trim_white_space(**tenant).empty())) {
    return std::unexpected(Err::tenant_required(out.model.name()));
  }
  // Writes here carry no row classification: refused rather than guessed, after the tenant.
  if (write && out.model.is_row_classified()) return std::unexpected(Err::row_classification_required(out.model.name()));
  out.tenant = std::move(*tenant);
  return out;
}

std::expected<std::uint64_t, Err> VuzuvozuTransaction::create(const ModelDefinition& model, core::ValueMap record,
                                                              std::optional<std::string_view> tenant_id) {
  auto prepared = prepare_model(model, tenant_id, true);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const ModelDefinition& m = prepared->model;
  core::Value row(std::move(record));
  // Runs before the statement is built, so the insert is made from the row as it stands after the
  // tenant was applied.
  inject_tenant_value(m, row, prepared->tenant);
  auto st = build_insert_sql(m, row);
  if (!st) return std::unexpected(std::move(st.error()));
  return execute(st->sql, st->params, st->bind_hints);
}

std::expected<void, Err> VuzuvozuTransaction::upsert(const ModelDefinition& model, core::ValueMap record,
                                                     std::optional<std::string_view> tenant_id) {
  auto prepared = prepare_model(model, tenant_id, true);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const ModelDefinition& m = prepared->model;
  core::Value row(std::move(record));
  // The merged result feeds the consistency check, and the guard that check returns goes into the
  // statement, so a conflict with another tenant's row is refused by the database itself.
  const auto merged = inject_tenant_value(m, row, prepared->tenant);
  auto guard = check_upsert_tenant_consistency(m, merged);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto st = build_upsert_sql(m, row, *guard);
  if (!st) return std::unexpected(std::move(st.error()));
  const core::Value* pk_value = row.object_unchecked().get(m.primary_key_name());
  std::optional<core::Value> pk;
  // A null key is treated like an absent one, because it could not identify the row on read-back.
  if (pk_value && !pk_value->is_null()) pk = *pk_value;
  auto affected = execute(st->sql, st->params, st->bind_hints);
  if (!affected) return std::unexpected(std::move(affected.error()));
  if (!m.is_multi_tenant()) return {};
  // MySQL counts a row the tenant guard left untouched as found, so a multi-tenant upsert
  // with a key is always proven by reading it back within the tenant's scope.
  if (!pk && *affected > 0) return {};
  // Without a key, a count above 0 is accepted as proof and 0 is an error, since there is nothing
  // to look the row up by. With a key the count is ignored: even an affected count of 1 fails
  // below if the tenant cannot see the row.
  if (!pk) {
    return std::unexpected(Err::query_build(fmt::format(
        "upsert on model '{}' affected no rows and carries no primary key to verify against; cannot establish whether "
        "the write was refused",
        m.name())));
  }
  auto back = read_back_by_pk(m, *pk, prepared->tenant);
  if (!back) return std::unexpected(std::move(back.error()));
  if (*back) return {};
  return std::unexpected(Err::not_found(fmt::format(
      "failed to read back upserted record with pk={} \u2014 no row with that primary key is visible under this "
      "tenant's scope, so the conflict guard refused the write and nothing was created or updated",
      format_record_id_for_event(m, &*pk))));
}

std::expected<std::optional<core::ValueMap>, Err> VuzuvozuTransaction::read(const ModelDefinition& model,
                                                                           const core::Value& pk,
                                                                           std::optional<std::string_view> tenant_id,
                                                                           bool for_update) {
  // A thread with no clearance set reads at Public, the value used for the predicate, the proof
  // and the masking of fields.
  const auto clearance = static_cast<std::uint8_t>(current_caller_clearance().value_or(DataClassification::Public));
  auto prepared = prepare_model(model, tenant_id, false);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const ModelDefinition& m = prepared->model;
  // The id's shape is looked at once the tenant rules have passed.
  if (auto ok = check_scalar_key("read_one", m, pk); !ok) return std::unexpected(std::move(ok.error()));
  // Refused before any SQL is built, so a caller never gets back a row that it wrongly believes to
  // be locked.
  if (for_update && engine_.dialect() == Dialect::Sqlite) {
    return std::unexpected(Err::row_lock_unsupported(m.name(), "FOR UPDATE", "SQLite"));
  }
  auto st = build_read_by_pk_sql(m, pk, false);
  if (!st) return std::unexpected(std::move(st.error()));
  auto scoped = append_tenant_predicate(m, std::move(*st), prepared->tenant);
  if (!scoped) return std::unexpected(std::move(scoped.error()));
  // Both predicates must be in the text before prepare_tenant_scoped_sql, which only checks that
  // they are there and does not add them.
  auto spliced = splice_row_classification_predicate(m, std::move(*scoped), clearance);
  if (!spliced) return std::unexpected(std::move(spliced.error()));
  auto text = prepare_tenant_scoped_sql(engine_.dialect(), m, prepared->tenant, clearance, spliced->sql,
                                        for_update ? " FOR UPDATE" : "");
  if (!text) return std::unexpected(std::move(text.error()));
  // The values come from the spliced statement, not from the earlier ones, because each step that
  // adds a predicate may add parameters too.
  auto rows = fetch_all(*text, spliced->params, m);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A missing row, another tenant's row and a row above the caller's clearance all look the same
  // here: an empty result.
  if (rows->empty()) return std::optional<core::ValueMap>();
  // Fields above the caller's clearance are masked, as on every read surface.
  return std::optional<core::ValueMap>(mask_row_for_caller(m, std::move(rows->front()), {}));
}

std::expected<std::string, Err> prepare_tenant_scoped_sql(Dialect dialect, const ModelDefinition& model,
                                                          std::optional<std::string_view> tenant_id,
                                                          std::uint8_t clearance, std::string_view sql,
                                                          std::string_view suffix) {
  // The statement must visibly carry the tenant equality and the row-classification ceiling
  // the model requires before anything is sent.
  auto scope = TenantScope::for_model(model, tenant_id);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The proof reads the text as built, before placeholders are translated, so a builder that left
  // out the tenant predicate causes an error instead of a read across tenants.
  if (auto ok = TenantScope::admits(model.name(), model.is_multi_tenant(), *scope, sql, ScopeProof::SqlText, dialect);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = TenantScope::check_row_classification(model, clearance, sql, ScopeProof::SqlText); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The suffix is added after both translation and proof, so it is sent verbatim and unchecked;
  // read passes only " FOR UPDATE" or nothing.
  auto text = translated(sql, dialect);
  if (!text) return std::unexpected(std::move(text.error()));
  *text += suffix;
  return std::move(*text);
}

}  // namespace rudivir::dudirar_evuvozaz
