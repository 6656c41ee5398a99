// The express handle and the steps every operation shares.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/log.h"
#include "dudirar_evuvozaz/cache/in_memory.h"
#include "dudirar_evuvozaz/classification.h"
#include "dudirar_evuvozaz/connection.h"
#include "dudirar_evuvozaz/express/internal.h"
#include "dudirar_evuvozaz/migration.h"
#include "dudirar_evuvozaz/placeholder_translation.h"
#include "dudirar_evuvozaz/provenance/reservoir.h"
#include "dudirar_evuvozaz/row_decode.h"
#include "dudirar_evuvozaz/sql_cast_hints.h"
#include "dudirar_evuvozaz/tenancy.h"
#include "sql/log_safe_error.h"

namespace rudivir::dudirar_evuvozaz {

using namespace express_detail;

// Engine and options are moved into the shared state first, so the body reads both back from
// state_ and not from the parameters. Copies of the handle share this state, its cache included.
Express::Express(Vuzuvozu engine, ExpressOptions options, bool auto_migrate)
    : state_(std::make_shared<State>(std::move(engine), std::move(options))) {
  state_->auto_migrate = auto_migrate;
  state_->cache_namespace = database_identity_key(state_->engine.config().database_url);
  const VuzuvozuConfig& config = state_->engine.config();
  if (state_->options.enable_query_cache.value_or(config.enable_query_cache)) {
    const std::uint64_t ttl = state_->options.query_cache_ttl_secs.value_or(config.query_cache_ttl_secs);
    // The TTL is capped at INT64_MAX / 1000 seconds, so that converting it to milliseconds cannot
    // overflow a signed 64-bit count. A TTL of 0 passes through unchanged.
    state_->cache = std::make_shared<InMemoryCacheBackend>(
        std::chrono::seconds(
            static_cast<std::int64_t>(std::min<std::uint64_t>(ttl, std::numeric_limits<std::int64_t>::max() / 1000))),
        state_->options.query_cache_max_entries.value_or(config.query_cache_max_entries));
  }
}

std::expected<Express, VuzuvozuError> Express::from_config(VuzuvozuConfig config, bool auto_migrate,
                                                           ExpressOptions options) {
  auto engine = Vuzuvozu::connect(std::move(config));
  if (!engine) return std::unexpected(std::move(engine.error()));
  return Express(std::move(*engine), std::move(options), auto_migrate);
}

// Models registered on the core engine after this call are not in the snapshot and have to be
// registered on this handle as well.
Express Express::from_core(const Vuzuvozu& core, bool auto_migrate, ExpressOptions options) {
  return Express(core.share_with_model_snapshot(), std::move(options), auto_migrate);
}

std::expected<VuzuvozuTransaction, VuzuvozuError> Express::transaction(TransactionOptions options) {
  if (auto ok = reservoir_gate(*state_); !ok) return std::unexpected(std::move(ok.error()));
  return VuzuvozuTransaction::begin(state_->engine, options);
}

// Sets its pool and timeout values here, independent of any configuration the caller has;
// from_config is the way to choose them. The single-connection case needs the exact text
// "sqlite::memory:", so another spelling of an in-memory URL gets the automatic size.
std::expected<Express, VuzuvozuError> Express::connect(std::string_view database_url, bool auto_migrate,
                                                       ExpressOptions options) {
  VuzuvozuConfig config;
  config.database_url = std::string(database_url);
  config.min_connections = 1;
  config.connect_timeout_secs = 30;
  config.max_lifetime_secs = 1800;
  // Each in-memory SQLite connection is a database of its own: keep the migrated one.
  config.pool_size = auto_migrate && database_url == "sqlite::memory:" ? PoolSize::fixed(1) : PoolSize::automatic();
  config.test_mode = false;
  config.enable_pool_monitor = true;
  config.leak_detection_threshold_secs = 30;
  config.enable_lightweight_pool = true;
  config.mysql_ssl_policy = mysql_ssl_policy_from_env(config.mysql_ssl_policy);
  auto engine = Vuzuvozu::connect(std::move(config));
  if (!engine) return std::unexpected(std::move(engine.error()));
  return Express(std::move(*engine), std::move(options), auto_migrate);
}

Vuzuvozu& Express::engine() noexcept { return state_->engine; }
bool Express::pool_in_use() const noexcept { return state_->pool_in_use.load(); }
bool Express::auto_migrate() const noexcept { return state_->auto_migrate; }
std::expected<void, VuzuvozuError> Express::check_reservoir() const { return reservoir_gate(*state_); }
CacheBackend* Express::read_cache() const noexcept { return state_->cache.get(); }

std::expected<void, VuzuvozuError> Express::register_model(ModelDefinition model) {
  if (auto ok = state_->engine.register_model(std::move(model)); !ok) return ok;
  // Goes over all registered models, not just the new one, so registering a third model runs the
  // statements of three. If this fails, the model nevertheless stays registered on the engine.
  if (state_->auto_migrate) return create_tables();
  return {};
}

namespace {

// One connection, statements in order; the first failure is logged and ends the batch.
std::expected<void, VuzuvozuError> run_ddl(Vuzuvozu& engine, const std::vector<std::string>& statements,
                                           std::string_view prefix) {
  // With nothing to run, no connection is taken from the pool.
  if (statements.empty()) return {};
  EX_TRY(conn, engine.acquire_pool_connection());
  for (const auto& statement : statements) {
    const auto start = std::chrono::steady_clock::now();
    auto done = conn.execute(statement);
    if (done) continue;
    // The clock restarts for each statement, so this is the time of the failed one and not of the
    // batch.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RUDIVIR_LOG(core::LogLevel::Warn, "dudirar_evuvozaz::connection", "DDL statement failed in batch",
                {"event", "vuzuvozu.ddl_batch.statement_failed"}, {"duration_ms", ms.count()});
    // The driver's error goes through log_safe_error before it enters the message. Statements that
    // ran earlier in the batch are not undone here.
    return std::unexpected(
        VuzuvozuError::ddl_failed(fmt::format("{}{}", prefix, sql::log_safe_error(done.error())), std::nullopt));
  }
  return {};
}

}  // namespace

// Works in two passes: the SQL of all models is built before any of it runs, so a model whose SQL
// cannot be built stops the call while the database is still untouched.
std::expected<void, VuzuvozuError> Express::create_tables() {
  std::vector<std::string> statements;
  const auto models = state_->engine.registered_models();
  for (const auto& model : models) {
    EX_TRY(more, build_create_table_sql(*model));
    statements.insert(statements.end(), more.begin(), more.end());
  }
  // The connection used for the DDL is back in the pool when this returns, before the key upgrades
  // use the engine. With a pool of one connection, holding it longer would leave none for them.
  if (auto ok = run_ddl(state_->engine, statements, "create_tables failed: "); !ok) return ok;
  // Tables made before their key held within the tenant get that key.
  for (const auto& model : models) {
    EX_TRY(upgraded, upgrade_key_within_tenant(state_->engine, *model));
    (void)upgraded;
  }
  return {};
}

std::expected<void, VuzuvozuError> Express::create_table_for_model(const ModelDefinition& model) {
  // The SQL is built from the engine-bound copy, and the key upgrade uses the same copy, so both
  // work on one definition. The model does not have to be registered for this.
  const ModelDefinition bound = state_->engine.bind_model(model);
  EX_TRY(statements, build_create_table_sql(bound));
  if (auto ok = run_ddl(state_->engine, statements, fmt::format("failed to create table for model {}: ", model.name()));
      !ok) {
    return ok;
  }
  EX_TRY(upgraded, upgrade_key_within_tenant(state_->engine, bound));
  (void)upgraded;
  return {};
}

std::expected<std::shared_ptr<const ModelDefinition>, VuzuvozuError> Express::find_model(std::string_view name) const {
  return express_detail::find_model(*state_, name);
}

// Reports a failed invalidation to the caller, unlike invalidate_after_write, which logs it. An
// unregistered model is an error even when the cache is off.
std::expected<void, VuzuvozuError> Express::invalidate_cache_for_model(std::string_view model,
                                                                       std::optional<std::string_view> tenant_id) {
  EX_TRY(m, express_detail::find_model(*state_, model));
  return invalidate_model_cache(*state_, *m, tenant_id);
}

void Express::close() { state_->engine.close(); }

// The SQL is passed on as written: no tenant condition or clearance ceiling is added here, so
// whatever the caller needs has to be in the statement already.
std::expected<RowStream, VuzuvozuError> Express::stream(std::string_view sql, std::span<const core::Value> params,
                                                        std::uint32_t batch_size) {
  if (auto ok = reservoir_gate(*state_); !ok) return std::unexpected(std::move(ok.error()));
  return RowStream::open(state_->engine.main_pool(), state_->engine.dialect(), sql, params, batch_size);
}

std::expected<RowStream, VuzuvozuError> Express::stream_keyset(std::string_view sql, std::string_view key_column,
                                                               std::span<const core::Value> params,
                                                               std::uint32_t batch_size) {
  if (auto ok = reservoir_gate(*state_); !ok) return std::unexpected(std::move(ok.error()));
  // Differs from stream in the last argument alone: with a key column given, RowStream pages by
  // that key.
  return RowStream::open(state_->engine.main_pool(), state_->engine.dialect(), sql, params, batch_size, key_column);
}

// For MySQL, "INSERT INTO t (a) VALUES (?)" becomes "INSERT IGNORE INTO t (a) VALUES (?)"; the
// other dialects get the conflict clause at the end. That clause has to precede RETURNING, so
// insert_sql must not carry a RETURNING yet.
std::string insert_ignore_form(Dialect dialect, std::string_view insert_sql) {
  if (dialect == Dialect::MySql) {
    const std::size_t at = insert_sql.find("INSERT INTO");
    // The search is case-sensitive; a statement without the upper-case words comes back unchanged
    // and keeps failing on duplicates.
    if (at == std::string_view::npos) return std::string(insert_sql);
    std::string out(insert_sql);
    // 11 is the length of "INSERT INTO".
    out.replace(at, 11, "INSERT IGNORE INTO");
    return out;
  }
  return fmt::format("{} ON CONFLICT DO NOTHING", insert_sql);
}

namespace express_detail {

std::uint8_t captured_clearance() noexcept { return current_clearance_verdict().resolved_rank(); }

Result<void> reservoir_gate(const Express::State& state) {
  // The caller's gate replaces the digest check and is not combined with it, so its verdict alone
  // decides.
  if (state.options.reservoir_gate) return state.options.reservoir_gate();
  return provenance::verify_reservoir_digest(state.options.reservoir);
}

// Returns a shared pointer, so an operation can go on using the definition for as long as it holds
// the result.
Result<ModelPtr> find_model(const Express::State& state, std::string_view name) {
  if (auto m = state.engine.registered_model(name)) return m;
  return std::unexpected(Err::not_found(fmt::format("model not registered: {}", name)));
}

// The order matters for what a refused caller sees: the reservoir gate answers first, so a caller
// from another reservoir gets that error whether or not the model exists. The tenant rule comes
// last because it needs the model.
Result<ModelPtr> admit(const Express::State& state, std::string_view model, std::optional<std::string_view> tenant) {
  if (auto ok = reservoir_gate(state); !ok) return std::unexpected(std::move(ok.error()));
  EX_TRY(m, find_model(state, model));
  if (auto ok = require_tenant(*m, tenant); !ok) return std::unexpected(std::move(ok.error()));
  return m;
}

Result<void> require_classification(const ModelDefinition& model, const WriteScope& scope) {
  // A missing level is refused and not replaced by a default, so a row cannot be stored under a
  // level nobody declared.
  if (model.is_row_classified() && !scope.classification) {
    return std::unexpected(Err::row_classification_required(model.name()));
  }
  return {};
}

// The scope wins over the record: a tenant or level the caller put into the data is replaced by
// the declared one. Without a declared value the record's own entry is left as it is, so the
// checks for required scope belong before this step.
void merge_scope(const ModelDefinition& model, core::ValueMap& record, const WriteScope& scope) {
  if (model.is_multi_tenant() && scope.tenant_id) {
    record.insert(model.tenant_column(), core::Value(std::string_view(*scope.tenant_id)));
  }
  if (model.is_row_classified() && scope.classification) {
    record.insert(model.row_classification_column(), core::Value(static_cast<std::int64_t>(*scope.classification)));
  }
}

Result<void> validate(const Express::State& state, const ModelDefinition& model, const core::ValueMap& record) {
  // Models without rules skip the validation call altogether.
  if (!state.engine.validation_layer().has_rules(model.name())) return {};
  return state.engine.validate_record(model, record);
}

// Brings an id into the type of the key column, so that "42" and 42 find the same row. For an
// integer key "+42" gives 42, while "", "42a" and a number beyond 64 bits are refused. Other
// combinations, such as a string for a Uuid key, pass through for the database to judge.
Result<core::Value> coerce_primary_key(const ModelDefinition& model, const core::Value& id) {
  const FieldDef* pk = model.primary_key_field();
  // A null id is passed on unchanged, as is any id of a model without a primary key field.
  if (!pk || id.is_null()) return id;
  switch (pk->field_type.base().kind()) {
    case FieldType::Kind::Integer:
      if (const auto* s = id.as_string()) {
        std::string_view text = s->view();
        std::string_view digits = text;
        // from_chars accepts a leading minus but no plus, so one plus is removed by hand.
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::int64_t value = 0;
        const char* end = digits.data() + digits.size();
        const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
        // "+-5" and "++5" are not numbers.
        const bool sign_once = !(text.starts_with('+') && digits.starts_with('-'));
        // ptr != end catches trailing characters, since from_chars stops at the first non-digit
        // and still reports success; ec covers overflow and text without digits.
        if (digits.empty() || ec != std::errc() || ptr != end || !sign_once) {
          return std::unexpected(Err::query_build(fmt::format(
              "primary key '{}' expects Integer but received string '{}' which cannot be parsed as i64 (model: '{}')",
              pk->name, text, model.name())));
        }
        return core::Value(value);
      }
      return id;
    case FieldType::Kind::Text:
      // The integer 42 becomes the text "42", because a text column compared with a bound integer
      // may fail or match nothing, depending on the database.
      if (id.is_integer()) return core::Value(std::to_string(id.integer_unchecked()));
      return id;
    case FieldType::Kind::Uuid:
      if (id.is_integer()) {
        return std::unexpected(Err::query_build(fmt::format(
            "primary key '{}' is Uuid and cannot accept an integer id (model: '{}')", pk->name, model.name())));
      }
      return id;
    default: return id;
  }
}

Result<void> invalidate_model_cache(const Express::State& state, const ModelDefinition& model,
                                    std::optional<std::string_view> tenant) {
  if (!state.cache) return {};
  std::optional<std::string> escaped;
  // The tenant narrows the invalidation on a multi-tenant model alone. Otherwise escaped stays
  // empty and the call names just the model.
  if (model.is_multi_tenant() && tenant) escaped = cache_component(*tenant);
  auto removed = state.cache->invalidate_model(model.name(), escaped);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

// The write has already happened when this runs, so a cache failure is logged and swallowed;
// returning it would make a stored write look failed and invite a repeat.
void invalidate_after_write(const Express::State& state, const ModelDefinition& model,
                            std::optional<std::string_view> tenant) {
  if (auto ok = invalidate_model_cache(state, model, tenant); !ok) {
    RUDIVIR_LOG(core::LogLevel::Warn, "dudirar_evuvozaz::cache", "read cache invalidation failed after a write",
                {"event", "vuzuvozu.cache.invalidate_failed"}, {"model", std::string_view(model.name())},
                {"error", ok.error().display()});
  }
}

// Turns the builders' placeholders into the dialect's form. It has to run after the last splice,
// because the numbering depends on the final order of the placeholders.
Result<std::string> translate(Dialect dialect, std::string_view sql) {
  auto text = translate_placeholders(sql, dialect);
  if (!text) return std::unexpected(Err::query_build(text.error().display()));
  return std::move(*text);
}

// True when some condition pins the key to given values by Eq or In. Ranges, Like and IsNull do
// not count, because they do not name the keys to look up.
bool constrains_primary_key(const ModelDefinition& model, const std::vector<FilterCondition>* filters) {
  if (!filters) return false;
  const std::string_view key = model.primary_key_name();
  return std::any_of(filters->begin(), filters->end(), [&](const FilterCondition& c) {
    return c.column == key && (c.op == FilterOp::Eq || c.op == FilterOp::In);
  });
}

// Puts the tenant condition in front of the existing one: "SELECT * FROM t WHERE a = ? OR b = ?
// LIMIT 5" becomes "SELECT * FROM t WHERE tenant = ? AND (a = ? OR b = ?) LIMIT 5". With
// positional placeholders the tenant's value therefore has to be bound before the values of the
// old condition.
Result<std::string> splice_tenant_predicate(std::string_view sql, const ModelDefinition& model, bool keyed) {
  EX_TRY(column, checked_quote(model.tenant_column(), model.dialect()));
  const std::string_view placeholder = model.comparison_placeholder(model.tenant_column());
  // Without statistics SQLite and PostgreSQL both take the tenant index for a list of keys
  // (they guess a few rows per tenant), so a tenant's read of a few keys walks every row
  // of the tenant. Written as a truth test the tenant comparison holds for exactly the same
  // rows but is no index condition, and the key drives the search.
  const std::string tenant =
      keyed ? fmt::format("({} = {}) IS TRUE", column, placeholder) : fmt::format("{} = {}", column, placeholder);
  auto clause_at = [&](std::size_t from) {
    // npos is the largest size_t, so std::min keeps the earliest clause found and leaves npos when
    // there is none.
    std::size_t at = std::string_view::npos;
    for (std::string_view clause : {" GROUP BY ", " ORDER BY ", " LIMIT "}) at = std::min(at, sql.find(clause, from));
    return at;
  };
  // A plain text search for upper-case keywords with single spaces around them. It fits statements
  // whose first WHERE is the outer one.
  if (const std::size_t where = sql.find(" WHERE "); where != std::string_view::npos) {
    // The old condition goes in parentheses, so nothing in it can reach past the tenant.
    const std::size_t at = where + 7;
    // Without a following clause the condition runs to the end of the text, and std::min turns
    // npos into that length.
    const std::size_t end = std::min(clause_at(at), sql.size());
    return fmt::format("{}{} AND ({}){}", sql.substr(0, at), tenant, sql.substr(at, end - at), sql.substr(end));
  }
  // Without a WHERE the new one goes ahead of the first GROUP BY, ORDER BY or LIMIT, since SQL
  // does not allow it after them.
  const std::size_t at = clause_at(0);
  if (at != std::string_view::npos) {
    return fmt::format("{} WHERE {}{}", sql.substr(0, at), tenant, sql.substr(at));
  }
  return fmt::format("{} WHERE {}", sql, tenant);
}

namespace {

std::vector<sql::SqlValue> bound(std::span<const core::Value> values, std::span<const std::uint8_t> hints) {
  std::vector<sql::SqlValue> args;
  bind_values(args, values, hints);
  return args;
}

}  // namespace

// Runs on a connection the caller already holds. Steps that depend on one session, such as an
// insert and its generated key, have to use this form and not query_primary.
Result<sql::Rows> query_on(sql::PooledConnection& conn, std::string_view text, std::span<const core::Value> values,
                           std::span<const std::uint8_t> hints) {
  auto rows = conn.query(text, bound(values, hints));
  if (!rows) return std::unexpected(Err::from_driver(std::move(rows.error())));
  return std::move(*rows);
}

Result<std::uint64_t> execute_on(sql::PooledConnection& conn, std::string_view text,
                                 std::span<const core::Value> values, std::span<const std::uint8_t> hints) {
  auto n = conn.execute(text, bound(values, hints));
  if (!n) return std::unexpected(Err::from_driver(std::move(n.error())));
  return *n;
}

Result<sql::PooledConnection> acquire(Express::State& state) {
  // Raised before the pool is asked, so the flag is set even if no connection can be had.
  state.pool_in_use.store(true);
  auto conn = state.engine.acquire_pool_connection();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The express statements are builder statements: they cannot change a session.
  conn->keep_session();
  return std::move(*conn);
}

// Borrows a connection for this one statement and gives it back on return, so two calls in a row
// may run on different connections.
Result<sql::Rows> query_primary(Express::State& state, std::string_view text, std::span<const core::Value> values,
                                std::span<const std::uint8_t> hints) {
  EX_TRY(conn, acquire(state));
  return query_on(conn, text, values, hints);
}

Result<std::uint64_t> execute_primary(Express::State& state, std::string_view text,
                                      std::span<const core::Value> values, std::span<const std::uint8_t> hints) {
  EX_TRY(conn, acquire(state));
  return execute_on(conn, text, values, hints);
}

Result<sql::Rows> query_for_read(Express::State& state, std::string_view text, std::span<const core::Value> values) {
  // The replica serves the read when it exists and is healthy; otherwise the primary does. A
  // failed acquire on the replica is returned as an error and does not fall back. Reads served by
  // the replica leave pool_in_use alone.
  if (state.engine.has_replica_pool() && state.engine.replica_healthy()) {
    auto conn = state.engine.read_pool().acquire();
    if (!conn) return std::unexpected(Err::from_driver(std::move(conn.error())));
    conn->keep_session();
    return query_on(*conn, text, values);
  }
  return query_primary(state, text, values);
}

// Looks up each column's field once, so decoding many rows does not repeat the search by name.
// keys_ and fields_ run in parallel, and a column the model does not know, such as an aggregate's
// alias, gets a null field. The model has to outlive the decoder, which keeps pointers to its
// fields.
RecordDecoder::RecordDecoder(const sql::Rows& rows, const ModelDefinition& model) : rows_(rows) {
  const auto& columns = rows.columns();
  keys_.reserve(columns.size());
  fields_.reserve(columns.size());
  for (const auto& c : columns) {
    keys_.emplace_back(c);
    fields_.push_back(model.field_by_name(c));
  }
}

Record RecordDecoder::operator()(std::size_t index) const {
  Record out;
  const sql::Row row = rows_[index];
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    // A known field is decoded by its declared type; any other column takes its value from the
    // cell itself.
    out.insert(keys_[i], fields_[i] ? decode_typed_cell(row[i], fields_[i]->field_type) : cell_to_value(row[i]));
  }
  return out;
}

Record row_to_record(const sql::Rows& rows, std::size_t index, const ModelDefinition& model) {
  // Builds a decoder for a single row. For a loop over rows, make one RecordDecoder and reuse it.
  return RecordDecoder(rows, model)(index);
}

Record mask_result(const ModelDefinition& model, Record record) {
  // Without classified fields there is nothing to mask, and the clearance is not looked up.
  if (!model_has_classified_fields(model)) return record;
  return mask_record_for_clearance(model.name(), model.fields(), std::move(record), captured_clearance());
}

// All three functions report the last generated id of the current session, so the query has to run
// on the connection that did the insert. The alias id is the column name written_key reads.
std::string_view last_id_sql(Dialect dialect) noexcept {
  switch (dialect) {
    case Dialect::Postgres: return "SELECT lastval() as id";
    case Dialect::MySql: return "SELECT LAST_INSERT_ID() as id";
    default: return "SELECT last_insert_rowid() as id";
  }
}

// A key present in the record wins, and the database is asked only when it is missing or null. The
// question has to come right after the insert on the same connection, because a later insert there
// would change the answer. With no row or no id column the result is a null value.
Result<core::Value> written_key(sql::PooledConnection& conn, const ModelDefinition& model, const Record& record) {
  if (const core::Value* v = record.get(model.primary_key_name()); v && !v->is_null()) return *v;
  EX_TRY(rows, query_on(conn, last_id_sql(model.dialect()), {}));
  if (rows.empty()) return core::Value();
  auto cell = rows.front().at("id");
  return cell ? cell_to_value(**cell) : core::Value();
}

// Adds the clearance ceiling, translates the placeholders and then checks the finished text, so
// the proof covers the very SQL that will run. A null tenant_scope skips the tenant check; a
// pointer to an empty optional still runs it.
Result<ProvenRead> prove_read(const ModelDefinition& model, Statement st, std::uint8_t clearance,
                              const std::optional<TenantScope>* tenant_scope) {
  EX_TRY(ceiling, splice_row_classification_predicate(model, std::move(st), clearance));
  EX_TRY(text, translate(model.dialect(), ceiling.sql));
  if (auto ok = TenantScope::check_row_classification(model, clearance, text, ScopeProof::SqlText); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (tenant_scope) {
    if (auto ok = TenantScope::admits(model.name(), model.is_multi_tenant(), *tenant_scope, text, ScopeProof::SqlText,
                                      model.dialect());
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  // The parameters come from the statement after the ceiling was added, so they match its
  // placeholders.
  return ProvenRead{std::move(text), std::move(ceiling.params)};
}

Result<Statement> by_key_statement(const ModelDefinition& model, const core::Value& key, bool include_deleted,
                                   std::optional<std::string_view> tenant) {
  EX_TRY(select, build_read_by_pk_sql(model, key, include_deleted));
  // The tenant condition is added when the model is multi-tenant and a tenant was given; otherwise
  // the key alone selects the row.
  if (!model.is_multi_tenant() || !tenant) return std::move(select);
  return append_tenant_predicate(model, std::move(select), tenant);
}

// Reads a row on the connection that wrote it, so it also sees changes not yet committed there. An
// empty result means that no such row is visible under this tenant and clearance, not that the
// write failed. The record is not masked here, so callers have to do that before they return it.
Result<std::optional<Record>> read_back(sql::PooledConnection& conn, const ModelDefinition& model,
                                        const core::Value& key, std::optional<std::string_view> tenant,
                                        std::uint8_t clearance) {
  // true includes soft-deleted rows, so a row written in a deleted state can still be read back.
  EX_TRY(st, by_key_statement(model, key, true, tenant));
  EX_TRY(read, prove_read(model, std::move(st), clearance, nullptr));
  EX_TRY(rows, query_on(conn, read.text, read.params));
  if (rows.empty()) return std::optional<Record>();
  return std::optional<Record>(row_to_record(rows, 0, model));
}

// Splits the patch by name without looking at the values. With a public title, a classified salary
// and a name the model lacks, names holds title and classified is 2.
ChangedFields changed_fields(const ModelDefinition& model, const core::ValueMap& patch) {
  ChangedFields out;
  for (const auto& [key, value] : patch) {
    // An unknown field counts as classified, so its name is not listed either.
    const FieldDef* f = model.field_by_name(key.view());
    if (f && effective_field_level(*f) == DataClassification::Public) out.names.emplace_back(key.view());
    else ++out.classified;
  }
  return out;
}

// Carries the public names alone; the number of classified fields is left for the caller to
// report.
core::Value changed_fields_array(const ChangedFields& changed) {
  core::ValueArray names;
  for (const auto& n : changed.names) names.emplace_back(std::string_view(n));
  return core::Value(std::move(names));
}

}  // namespace express_detail
}  // namespace rudivir::dudirar_evuvozaz
