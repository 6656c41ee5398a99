/*
 * Runs SQL work for three workflow nodes: one manages named connection pools, one runs a single
 * query, and one handles transactions. A pool opened by the connection node is registered under
 * its key, and the other two nodes look it up by that key, so `connect` has to come before them
 * unless something else registered the pool. Driver calls block, so each coroutine hands them to a
 * worker thread and awaits the outcome. Errors therefore arrive in two layers, one from the
 * asynchronous call and one from the database, and both are turned into a NodeError. Where a
 * waiter can leave a running statement behind, a shared StatementWatch lets it stop that statement
 * and has the connection discarded.
 */
#include "nodes/data/sql_nodes.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/async/blocking_pool.h"
#include "core/async/race.h"
#include "core/json.h"
#include "core/log.h"
#include "core/uuid.h"
#include "nodes/config_keys.h"
#include "nodes/data/params.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::data {

namespace {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;
using Kind = core::ParamType::Kind;
using Result = std::expected<ValueMap, NodeError>;

// The log targets are fixed strings, so log filters that name them depend on these exact
// spellings.
constexpr std::string_view kConnectionTarget = "rudivir_nodes::sql::database_connection";
constexpr std::string_view kTransactionTarget = "rudivir_nodes::sql::sql_transaction";

// Fractions are cut off, not rounded: 1.9 ms gives 1, and anything under a millisecond gives 0.
// Negative durations also give 0.
std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Shared by a blocking job that runs statements on a lease and the coroutine awaiting it.
// When the waiter gives up (time-out, cancellation) the statement in progress is stopped
// and the lease is discarded, as its connection is then in an unknown state.
class StatementWatch {
 public:
  // The job holds its lease; false when the waiter has already given up.
  bool arm(const sql::PooledConnection& lease) {
    // The lock makes arming and abandoning mutually exclusive. Either abandon() came first and the
    // job must not start its statement, or the canceller is stored here and a later abandon() will
    // find it.
    std::lock_guard guard(lock_);
    if (abandoned_) return false;
    cancel_ = lease.canceller();
    return true;
  }
  // The job's statements are done; true when the waiter gave up (discard the lease).
  bool finish() {
    std::lock_guard guard(lock_);
    // Dropping the canceller means a later abandon() has nothing to call, so it cannot hit a
    // statement of the connection's next borrower. If abandon() came first, its cancel request may
    // still be on the way, and the true returned here makes the job discard the connection instead
    // of lending it on.
    finished_ = true;
    cancel_ = nullptr;
    return abandoned_;
  }
  // The waiter gives up: a statement still running is cancelled off this thread (the
  // cancel request may wait on the network).
  void abandon() {
    // The canceller is moved out under the lock but submitted after the lock is released, so the
    // job's finish() is not held up by the submission.
    std::function<void()> cancel;
    {
      std::lock_guard guard(lock_);
      abandoned_ = true;
      // If the job has not armed yet, cancel_ is empty and nothing is submitted; the flag set
      // above makes the later arm() return false instead.
      if (!finished_) cancel = std::move(cancel_);
    }
    if (cancel) (void)core::async::BlockingPool::shared().submit(std::move(cancel));
  }

 private:
  // Guards the three fields below, which the job's thread and the waiter both touch.
  std::mutex lock_;
  bool abandoned_ = false;
  bool finished_ = false;
  // Set only between arm() and finish(), and emptied earlier if abandon() takes it.
  std::function<void()> cancel_;
};

// Gives the job a value to return when its waiter has already left; it uses the timeout kind even
// if the waiter left because of a cancellation.
sql::SqlError abandoned_error(const sql::PooledConnection& lease) {
  return sql::SqlError(sql::SqlErrorKind::Timeout, lease.backend(), "statement abandoned by its caller");
}

NodeError async_failure(const core::async::AsyncError& error, std::optional<std::chrono::milliseconds> limit) {
  // A time-out is reported as such only when the caller names the limit it had set. With no limit
  // passed, it falls through to the internal error at the end, as do all kinds other than
  // cancellation.
  if (error.kind() == core::async::AsyncError::Kind::TimedOut && limit) return NodeError::timeout(*limit);
  if (error.kind() == core::async::AsyncError::Kind::Cancelled) return NodeError::cancelled();
  return NodeError::internal(fmt::format("blocking call failed: {}", error.message()));
}

// ---------------------------------------------------------------------------------
// DatabaseConnectionNode

ValueMap connection_outputs(bool connected, std::string_view key, std::int64_t size, std::int64_t idle,
                            std::int64_t latency, std::string_view driver) {
  // Each action fills all six keys, using 0 or a fixed word where it has nothing to measure, so
  // downstream nodes can rely on the same shape whichever action ran.
  ValueMap out;
  out.insert("connected", Value(connected));
  out.insert("pool_key", Value(key));
  out.insert("pool_size", Value(size));
  out.insert("idle_connections", Value(idle));
  out.insert("latency_ms", Value(latency));
  out.insert("driver", Value(driver));
  return out;
}

std::vector<core::ParamDef> connection_inputs() {
  return {make_param("action", Kind::String, "One of: connect, ping, disconnect, pool_status", true)};
}

std::vector<core::ParamDef> connection_output_params() {
  return {make_param("connected", Kind::Boolean, "Whether the pool is active"),
          make_param("pool_key", Kind::String, "The registry key for this pool"),
          make_param("pool_size", Kind::Integer, "Total connections in the pool"),
          make_param("idle_connections", Kind::Integer, "Number of idle connections"),
          make_param("latency_ms", Kind::Integer, "Ping latency in milliseconds"),
          make_param("driver", Kind::String, "Detected database driver name")};
}

}  // namespace

core::NodeMetadata DatabaseConnectionNode::metadata() {
  // The metadata and the constructor build their lists from the same two functions, so a change to
  // a parameter reaches both the registered type and the node instance.
  return library_metadata("DatabaseConnectionNode", "Manages database connection pools with lifecycle operations",
                          "sql", connection_inputs(), connection_output_params(),
                          {"sql", "database", "connection", "pool"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> DatabaseConnectionNode::create(ValueMap config) {
  // The connection string is not resolved here but when `connect` runs, so a node can be created
  // before the string is available.
  return std::make_unique<DatabaseConnectionNode>(read_pool_settings(config));
}

DatabaseConnectionNode::DatabaseConnectionNode(PoolSettings settings)
    : AsyncLibraryNode(connection_inputs(), connection_output_params()), settings_(std::move(settings)) {}

boost::asio::awaitable<Result> DatabaseConnectionNode::execute_async(const core::ExecutionContext& ctx,
                                                                     ValueMap inputs) const {
  auto registry = resolve_pool_registry(ctx);
  std::optional<std::string> action = text_of(inputs.get("action"));
  // text_of gives nothing for a non-string as well, so an action of 5 is reported as a missing
  // input, while an unknown string gets the invalid-input error at the end.
  if (!action) co_return std::unexpected(NodeError::missing_input("action"));
  const std::string& key = settings_.pool_key;

  if (*action == "connect") {
    auto cs = resolve_connection_string(settings_);
    if (!cs) co_return std::unexpected(std::move(cs.error()));
    // The driver name has to be taken here, because the string is moved into the job below.
    const std::string_view driver = detect_driver(*cs);
    const auto limit = settings_.connect_timeout;
    auto pending = core::async::with_timeout(
        core::async::run_blocking([settings = settings_, cs = std::move(*cs)] { return open_pool(settings, cs); }),
        limit);
    auto opened = co_await std::move(pending);
    if (!opened) {
      // The time-out is told apart first so that it gives the same general connect message to the
      // caller, with the reason going to the debug log only. Other asynchronous failures are
      // passed on through async_failure.
      if (opened.error().kind() == core::async::AsyncError::Kind::TimedOut) {
        RUDIVIR_LOG(core::LogLevel::Debug, kConnectionTarget, "Database connection failed",
                    {"error", "connect time-out reached"});
        co_return std::unexpected(NodeError::execution_failed(std::string(kConnectFailedMessage)));
      }
      co_return std::unexpected(async_failure(opened.error(), std::nullopt));
    }
    // The outer result only says that the job ran; this inner one says whether the pool could be
    // opened.
    if (!*opened) co_return std::unexpected(std::move(opened->error()));
    PoolHandle pool = std::move(**opened);
    // Registration comes last, so a connect that timed out or failed does not reach the registry.
    // A refused registration fails the whole action even though the pool was opened.
    auto registered = register_pool(registry, settings_, pool, resolve_resource_registry(ctx).get());
    if (!registered) co_return std::unexpected(std::move(registered.error()));
    // The size is the configured maximum, and idle count and latency are plain zeros; `ping` and
    // `pool_status` read the live numbers from the pool instead.
    co_return connection_outputs(true, key, settings_.max_connections, 0, 0, driver);
  }

  if (*action == "ping") {
    PoolHandle pool = registry->get(key);
    if (!pool) co_return std::unexpected(NodeError::execution_failed(no_pool_message(key)));
    // The clock starts before the job is queued, so the latency includes any wait for a worker
    // thread as well as the database's reply.
    const auto start = std::chrono::steady_clock::now();
    auto pending = core::async::run_blocking([pool] { return pool->query("SELECT 1"); });
    auto ran = co_await std::move(pending);
    if (!ran) co_return std::unexpected(async_failure(ran.error(), std::nullopt));
    if (!*ran) {
      // The driver's text goes to the log after safe_text, and the caller sees only the fixed
      // message.
      RUDIVIR_LOG(core::LogLevel::Debug, kConnectionTarget, "Database ping failed", {"error", safe_text(ran->error())});
      co_return std::unexpected(NodeError::execution_failed("database ping failed"));
    }
    const std::int64_t latency = whole_ms(std::chrono::steady_clock::now() - start);
    co_return connection_outputs(true, key, static_cast<std::int64_t>(pool->size()),
                                 static_cast<std::int64_t>(pool->idle()), latency, "detected");
  }

  if (*action == "disconnect") {
    // The same outputs follow whether or not the key had a pool, so disconnecting twice is not
    // reported as an error by this node.
    unregister_pool(*registry, key, resolve_resource_registry(ctx).get());
    co_return connection_outputs(false, key, 0, 0, 0, "none");
  }

  if (*action == "pool_status") {
    // Asking for the status of an unknown key is a normal question and answers connected = false,
    // whereas `ping` treats the same situation as a failure.
    if (PoolHandle pool = registry->get(key))
      co_return connection_outputs(true, key, static_cast<std::int64_t>(pool->size()),
                                   static_cast<std::int64_t>(pool->idle()), 0, "detected");
    co_return connection_outputs(false, key, 0, 0, 0, "none");
  }

  co_return std::unexpected(
      NodeError::invalid_input("action", "one of: connect, ping, disconnect, pool_status", *action));
}

// ---------------------------------------------------------------------------------
// Parameters and values

bool has_named_params(std::string_view sql) noexcept {
  // The bound keeps the look-ahead to i + 1 inside the text, so an empty string and a lone
  // trailing colon both give false.
  for (std::size_t i = 0; i + 1 < sql.size(); ++i) {
    if (sql[i] != ':') continue;
    const char next = sql[i + 1];
    const bool starts = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '_';
    // The test on the preceding character keeps PostgreSQL casts out. In `x::int` the first colon
    // is followed by a colon and the second is preceded by one, so neither counts, while the colon
    // in `id = :id` does.
    if (starts && (i == 0 || sql[i - 1] != ':')) return true;
  }
  return false;
}

std::expected<RewrittenStatement, NodeError> rewrite_named_params(std::string_view sql, const ValueMap* params,
                                                                  bool question_marks) {
  // Copies the text while replacing each `:name`, and adds one value per occurrence, even for a
  // repeated name. With $ placeholders, `a = :x OR b = :x` becomes `a = $1 OR b = $2` with x
  // listed twice; with question marks both become `?`. The order of the values must therefore
  // match the order of the placeholders.
  RewrittenStatement out;
  out.sql.reserve(sql.size());
  auto is_start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  auto is_part = [&](char c) { return is_start(c) || (c >= '0' && c <= '9'); };
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    // This must accept the same starts as has_named_params, or Auto mode could choose named
    // binding for a text in which nothing is then replaced.
    if (c == ':' && i + 1 < sql.size() && is_start(sql[i + 1]) && (i == 0 || sql[i - 1] != ':')) {
      std::size_t end = i + 1;
      while (end < sql.size() && is_part(sql[end])) ++end;
      const std::string_view name = sql.substr(i + 1, end - i - 1);
      // With no params object at all, each name counts as missing, so the first placeholder ends
      // the rewrite with an error that names it.
      const Value* value = params ? params->get(name) : nullptr;
      if (!value)
        return std::unexpected(NodeError::invalid_input("params", fmt::format("object with key '{}'", name),
                                                        fmt::format("missing key '{}'", name)));
      // The value goes in before the number is written, so size() is already the 1-based position:
      // the first placeholder gets $1. It is cloned because the params object is only borrowed.
      out.values.push_back(value->clone());
      if (question_marks) {
        out.sql += '?';
      } else {
        out.sql += '$';
        out.sql += std::to_string(out.values.size());
      }
      // Jumps past the whole name, so its characters are not copied into the output; for `:id2`
      // the next character read is the one after the 2.
      i = end;
      continue;
    }
    out.sql += c;
    ++i;
  }
  return out;
}

void bind_sql_param(std::vector<sql::SqlValue>& out, const Value& value) {
  // Adds exactly one entry whatever the kind, null included, so positions in the list stay aligned
  // with the placeholders.
  switch (value.kind()) {
    case core::ValueKind::Null: out.emplace_back(); break;
    case core::ValueKind::Bool: out.emplace_back(value.bool_unchecked()); break;
    case core::ValueKind::Integer: out.emplace_back(value.integer_unchecked()); break;
    case core::ValueKind::Float: out.emplace_back(value.float_unchecked()); break;
    case core::ValueKind::String: out.emplace_back(value.string_unchecked().view()); break;
    case core::ValueKind::Bytes: {
      const auto bytes = value.bytes_unchecked().span();
      out.emplace_back(sql::Blob(bytes.begin(), bytes.end()));
      break;
    }
    case core::ValueKind::Array:
    // Arrays and objects are sent as their JSON text. sql_to_value does not reverse this: a text
    // column comes back as a String, which the workflow has to parse itself.
    case core::ValueKind::Object: out.emplace_back(core::to_json(value)); break;
  }
}

Value sql_to_value(const sql::SqlValue& value) {
  // The type is tested before each dereference, as the if_ accessors return something that must
  // hold a value of that type. The return after the switch covers a type outside the listed ones
  // and gives null.
  switch (value.type()) {
    case sql::SqlType::Null: return Value();
    case sql::SqlType::Bool: return Value(*value.if_bool());
    case sql::SqlType::Int: return Value(*value.if_int());
    case sql::SqlType::Double: return Value(*value.if_double());
    case sql::SqlType::Text: return Value(std::string_view(*value.if_text()));
    case sql::SqlType::Blob: return Value::from_bytes(std::span<const std::uint8_t>(*value.if_blob()));
  }
  return Value();
}

// ---------------------------------------------------------------------------------
// SQLQueryNode

namespace {

// The `own` flag changes only the descriptions: true gives the fuller wording of a node instance,
// false the shorter one of the registered metadata. Names, kinds and required flags are the same
// in both.
std::vector<core::ParamDef> query_inputs(bool own) {
  return {make_param("pool", Kind::String, "Pool registry key", true),
          make_param("query", Kind::String, "SQL query (overrides config)"),
          make_param("params", Kind::Any,
                     own ? "Query parameters (Array for positional, Object for named)" : "Query parameters")};
}

std::vector<core::ParamDef> query_outputs(bool own) {
  return {make_param("rows", ParamType::array_of(Kind::Object), "Query result rows"),
          make_param("row_count", Kind::Integer, "Number of rows returned"),
          make_param("columns", ParamType::array_of(Kind::String), own ? "Column names in result set" : "Column names"),
          make_param("elapsed_ms", Kind::Integer,
                     own ? "Query execution time in milliseconds" : "Execution time in ms")};
}

// The keys and kinds that validate_config_keys checks a query node's configuration against; a
// setting newly read in read_config needs its entry here too.
constexpr DeclaredKey kQueryKeys[] = {{"query", ConfigKind::String},
                                      {"param_style", ConfigKind::String},
                                      {"max_rows", ConfigKind::Integer},
                                      {"timeout_ms", ConfigKind::Integer}};

}  // namespace

core::NodeMetadata SQLQueryNode::metadata() {
  return library_metadata("SQLQueryNode", "Executes parameterized SQL queries with safe parameter binding", "sql",
                          query_inputs(false), query_outputs(false), {"sql", "query", "database", "select"});
}

std::expected<SQLQueryNode::Config, NodeError> SQLQueryNode::read_config(const ValueMap& config) {
  if (auto ok = validate_config_keys("SQLQueryNode", config, kQueryKeys); !ok) return std::unexpected(ok.error());
  Config c;
  if (const Value* v = config.get("query"); v && v->is_string()) c.query = std::string(*v->as_str());
  // The view points either at this literal or into config, and both outlive the comparisons below.
  // Just the two listed spellings of each style are accepted, so `AUTO` is refused.
  std::string_view style = "auto";
  if (const Value* v = config.get("param_style"); v && v->is_string()) style = *v->as_str();
  if (style == "positional" || style == "Positional") c.param_style = ParamStyle::Positional;
  else if (style == "named" || style == "Named") c.param_style = ParamStyle::Named;
  else if (style == "auto" || style == "Auto") c.param_style = ParamStyle::Auto;
  else return std::unexpected(NodeError::invalid_input("param_style", "one of: positional, named, auto", std::string(style)));
  // Both limits are stored as given, negative numbers included; execute_async decides what a
  // negative one means.
  if (const Value* v = config.get("max_rows")) c.max_rows = v->as_integer();
  if (const Value* v = config.get("timeout_ms")) c.timeout_ms = v->as_integer();
  return c;
}

std::expected<std::unique_ptr<core::Node>, NodeError> SQLQueryNode::create(ValueMap config) {
  auto c = read_config(config);
  if (!c) return std::unexpected(std::move(c.error()));
  return std::make_unique<SQLQueryNode>(std::move(*c));
}

SQLQueryNode::SQLQueryNode(Config config)
    : AsyncLibraryNode(query_inputs(true), query_outputs(true)), config_(std::move(config)) {}

boost::asio::awaitable<Result> SQLQueryNode::execute_async(const core::ExecutionContext& ctx, ValueMap inputs) const {
  auto registry = resolve_pool_registry(ctx);
  std::optional<std::string> key = text_of(inputs.get("pool"));
  if (!key) co_return std::unexpected(NodeError::missing_input("pool"));
  PoolHandle pool = registry->get(*key);
  if (!pool) co_return std::unexpected(NodeError::execution_failed(no_pool_message(*key)));

  std::string statement;
  // A query given as input wins over the configured one. An input that is not a string counts as
  // absent, so the configured query is used then.
  if (auto q = text_of(inputs.get("query"))) statement = std::move(*q);
  else if (config_.query) statement = *config_.query;
  else co_return std::unexpected(NodeError::missing_input("query"));
  const Value* params = inputs.get("params");

  // Started before parameters are bound, so elapsed_ms covers rewriting, waiting for a thread and
  // a connection, and the query itself, but not the conversion of the rows further down.
  const auto start = std::chrono::steady_clock::now();
  // Auto decides from the statement text and not from the kind of params: one `:name` in the text
  // is enough to require an object.
  const bool named = config_.param_style == ParamStyle::Named ||
                     (config_.param_style == ParamStyle::Auto && has_named_params(statement));
  std::vector<sql::SqlValue> bound;
  if (named) {
    // MariaDB knows only '?' placeholders; the values are listed per occurrence either way.
    auto rewritten = rewrite_named_params(statement, params ? params->as_object() : nullptr,
                                          pool->backend() == sql::Backend::MySql);
    // An array passed to a named statement also ends up here, since as_object() then yields no
    // object and the first name is reported as missing.
    if (!rewritten) co_return std::unexpected(std::move(rewritten.error()));
    statement = std::move(rewritten->sql);
    bound.reserve(rewritten->values.size());
    for (const Value& v : rewritten->values) bind_sql_param(bound, v);
  } else if (const core::ValueArray* list = params ? params->as_array() : nullptr) {
    // Elements bind in array order, the first to the first placeholder, and the text stays as
    // written, so it must already use the placeholders of the back-end.
    bound.reserve(list->size());
    for (const Value& v : *list) bind_sql_param(bound, v);
  }

  // A negative limit is a practical "no limit".
  std::optional<std::chrono::milliseconds> limit;
  if (config_.timeout_ms && *config_.timeout_ms >= 0) limit = std::chrono::milliseconds(*config_.timeout_ms);
  // Shared ownership is needed because the job may still be using the watch after this coroutine
  // has given up and returned.
  auto watch = std::make_shared<StatementWatch>();
  // The job owns its statement and values and holds its own reference to the pool, so it can
  // finish without touching the node or the inputs.
  auto job = [pool, statement = std::move(statement), bound = std::move(bound), limit, watch]() {
    using Out = std::expected<sql::Rows, sql::SqlError>;
    // The same limit is applied twice: here to the wait for a connection, and below to the job as
    // a whole. A limit of 500 ms therefore does not become 1000 ms for the caller.
    auto lease = limit ? pool->acquire(*limit) : pool->acquire();
    if (!lease) return Out(std::unexpected(std::move(lease.error())));
    // The time-out may have struck while the job was queued or waiting for a connection; the
    // statement is then not started at all.
    if (!watch->arm(*lease)) {
      lease->discard();
      return Out(std::unexpected(abandoned_error(*lease)));
    }
    Out rows = lease->query(statement, bound);
    // finish() must be called while the lease is still held. Once the connection has gone back, a
    // late cancel could strike another borrower's statement.
    if (watch->finish()) lease->discard();
    return rows;
  };
  // The outer layer holds time-out, cancellation or a failed job, the inner one the database's
  // answer; they are tested in that order below.
  std::expected<std::expected<sql::Rows, sql::SqlError>, core::async::AsyncError> ran;
  if (limit) {
    auto pending = core::async::with_timeout(core::async::run_blocking(std::move(job)), *limit);
    ran = co_await std::move(pending);
  } else {
    auto pending = core::async::run_blocking(std::move(job));
    ran = co_await std::move(pending);
  }
  if (!ran) {
    // Any asynchronous failure abandons the job, not only a time-out. If the job had already
    // finished, this does no more than set a flag.
    watch->abandon();
    co_return std::unexpected(async_failure(ran.error(), limit));
  }
  if (!*ran) co_return std::unexpected(driver_failure("query execution failed: ", ran->error()));
  const sql::Rows& rows = **ran;
  const std::int64_t elapsed = whole_ms(std::chrono::steady_clock::now() - start);

  core::ValueArray columns;
  // Column names are reported only when there is at least one row; an empty result gives an empty
  // list.
  if (!rows.empty()) {
    columns.reserve(rows.columns().size());
    for (const std::string& name : rows.columns()) columns.emplace_back(std::string_view(name));
  }
  std::uint64_t n = rows.size();
  // The cap is applied after the rows have been fetched, so it limits the output and not the
  // database's work. A cap of 3 on 10 rows gives 3, and a negative cap turns into a huge unsigned
  // number, so all rows stay.
  if (config_.max_rows) n = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(*config_.max_rows));
  core::ValueArray out_rows;
  out_rows.reserve(n);
  // The keys are built once per query and used again for each row's object, so no new key text is
  // made for each cell.
  std::vector<core::SharedText> names;
  names.reserve(rows.columns().size());
  for (const std::string& name : rows.columns()) names.emplace_back(std::string_view(name));
  for (std::uint64_t r = 0; r < n; ++r) {
    ValueMap object;
    const sql::Row row = rows[r];
    for (std::size_t c = 0; c < names.size(); ++c) object.insert(names[c], sql_to_value(row[c]));
    out_rows.emplace_back(std::move(object));
  }
  ValueMap out;
  out.insert("rows", Value(std::move(out_rows)));
  // Counts the rows actually returned, after the cap, not those the database produced.
  out.insert("row_count", Value(n));
  out.insert("columns", Value(std::move(columns)));
  out.insert("elapsed_ms", Value(elapsed));
  co_return out;
}

// ---------------------------------------------------------------------------------
// SQLTransactionNode

namespace {

// Used for the error text only; it has to be kept in step with the chain of comparisons in
// execute_async.
constexpr std::string_view kActions =
    "one of: begin, commit, rollback, begin_and_execute, savepoint, release_savepoint, rollback_to_savepoint";

std::vector<core::ParamDef> transaction_inputs(bool own) {
  return {make_param("pool", Kind::String, "Pool registry key", true),
          make_param("action", Kind::String,
                     own ? "Transaction action: begin, commit, rollback, begin_and_execute, savepoint, "
                           "release_savepoint, rollback_to_savepoint"
                         : "Transaction action",
                     true),
          make_param("transaction_id", Kind::String, own ? "ID of existing transaction" : "Transaction ID"),
          make_param("queries", ParamType::array_of(Kind::Object),
                     own ? "Array of {query, params} objects" : "Queries to execute"),
          make_param("savepoint_name", Kind::String, "Savepoint name")};
}

std::vector<core::ParamDef> transaction_outputs(bool own) {
  return {make_param("transaction_id", Kind::String, own ? "Transaction identifier" : "Transaction ID"),
          make_param("status", Kind::String,
                     own ? "Transaction status (begun, committed, rolled_back, etc.)" : "Transaction status"),
          make_param("rows_affected", Kind::Integer, "Total rows affected"),
          make_param("results", ParamType::array_of(Kind::Object),
                     own ? "Results from each executed query" : "Query results")};
}

ValueMap transaction_outputs_map(std::string_view id, std::string_view status, std::int64_t rows,
                                 core::ValueArray results) {
  ValueMap out;
  out.insert("transaction_id", Value(id));
  out.insert("status", Value(status));
  out.insert("rows_affected", Value(rows));
  out.insert("results", Value(std::move(results)));
  return out;
}

// Makes a label for the outputs; nothing here stores it or uses it to find a connection.
std::string new_transaction_id() {
  std::string id = "txn_";
  if (auto uuid = core::Uuid::new_v4()) uuid->append_hyphenated(id);
  return id;
}

// One statement of a list, read from its element; an error names what is wrong.
struct Statement {
  std::string sql;
  std::vector<sql::SqlValue> params;
};

// The index is passed in only for the messages: a missing text in the third element is reported as
// `queries[2].query`.
std::expected<Statement, NodeError> read_statement(const Value& element, std::size_t index) {
  const ValueMap* object = element.as_object();
  if (!object)
    return std::unexpected(NodeError::invalid_input("queries", "array of objects with 'query' key",
                                                    fmt::format("non-object at index {}", index)));
  const Value* query = object->get("query");
  if (!query || !query->is_string())
    return std::unexpected(
        NodeError::invalid_input(fmt::format("queries[{}].query", index), "string", "missing or non-string"));
  Statement s{std::string(*query->as_str()), {}};
  // Only an array is bound, in order. rewrite_named_params is not used on this path, so statements
  // in a list need the back-end's own placeholders.
  if (const Value* p = object->get("params"); p && p->is_array()) {
    s.params.reserve(p->array_unchecked().size());
    for (const Value& v : p->array_unchecked()) bind_sql_param(s.params, v);
  }
  return s;
}

// The SQL name of a level, as PostgreSQL and MySQL spell it.
std::string_view isolation_sql(IsolationLevel level) {
  switch (level) {
    case IsolationLevel::ReadCommitted: return "READ COMMITTED";
    case IsolationLevel::RepeatableRead: return "REPEATABLE READ";
    case IsolationLevel::Serializable: return "SERIALIZABLE";
  }
  return "READ COMMITTED";
}

// The statement that opens a transaction at the configured level. PostgreSQL takes the
// level on BEGIN; MySQL takes it for the session, which the lease's release resets;
// SQLite's transactions are serializable whatever is asked, which satisfies every
// level, so it needs none.
std::string begin_statement(sql::Backend backend, IsolationLevel level) {
  // Only the separate `begin` action uses this text; run_statement_list sets the level in steps of
  // its own.
  switch (backend) {
    case sql::Backend::Postgres: return fmt::format("BEGIN ISOLATION LEVEL {}", isolation_sql(level));
    case sql::Backend::MySql:
      return fmt::format("SET SESSION TRANSACTION ISOLATION LEVEL {}; BEGIN", isolation_sql(level));
    case sql::Backend::Sqlite: break;
  }
  return "BEGIN";
}

struct ListOutcome {
  // The sum over all statements: two that change 2 and 3 rows give 5.
  std::int64_t total = 0;
  // One entry per statement, in list order.
  core::ValueArray results;
};

// The whole list on one connection inside one transaction; any failure rolls back.
std::expected<ListOutcome, NodeError> run_statement_list(const PoolHandle& pool, const std::string& key,
                                                        IsolationLevel level, const std::vector<Value>& queries,
                                                        StatementWatch& watch) {
  // No limit is passed for the wait, and SQLTransactionNode sets no time-out around the job
  // either.
  auto lease = pool->acquire();
  if (!lease) return std::unexpected(driver_failure(fmt::format("failed to acquire connection from pool '{}': ", key), lease.error()));
  if (!watch.arm(*lease)) {
    lease->discard();
    return std::unexpected(NodeError::cancelled());
  }
  // On every way out: a lease whose waiter gave up is discarded (the server then ends
  // the transaction with the connection).
  struct Finish {
    StatementWatch& watch;
    sql::PooledConnection& lease;
    // Locals are destroyed in reverse order: first the transaction, if begun, then this, then the
    // lease. The transaction thus ends while the watch is still armed, and the discard happens
    // before the lease gives the connection back.
    ~Finish() {
      if (watch.finish()) lease.discard();
    }
  } finish{watch, *lease};
  // MySQL takes the level before the transaction starts, for the session: the lease's
  // release resets the session, so the next borrower finds the server default again.
  if (lease->backend() == sql::Backend::MySql) {
    if (auto set = lease->execute_batch(fmt::format("SET SESSION TRANSACTION ISOLATION LEVEL {}", isolation_sql(level))); !set)
      return std::unexpected(driver_failure("failed to begin transaction: ", set.error()));
  }
  auto tx = lease->begin();
  if (!tx) return std::unexpected(driver_failure("failed to begin transaction: ", tx.error()));
  // PostgreSQL takes it as the transaction's first statement.
  if (lease->backend() == sql::Backend::Postgres) {
    if (auto set = tx->execute(fmt::format("SET TRANSACTION ISOLATION LEVEL {}", isolation_sql(level))); !set)
      return std::unexpected(driver_failure("failed to begin transaction: ", set.error()));
  }
  ListOutcome out;
  out.results.reserve(queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    // Elements are checked one at a time inside the open transaction, not beforehand. If the third
    // is malformed, the first two have already run and are undone by the rollback.
    auto statement = read_statement(queries[i], i);
    if (!statement) {
      (void)tx->rollback();
      return std::unexpected(std::move(statement.error()));
    }
    auto affected = tx->execute(statement->sql, statement->params);
    if (!affected) {
      (void)tx->rollback();
      // The message is put together after the rollback, and the index in it counts from 0,
      // matching query_index in the results.
      return std::unexpected(driver_failure(fmt::format("transaction query {} failed (rolled back): ", i), affected.error()));
    }
    out.total += static_cast<std::int64_t>(*affected);
    ValueMap result;
    result.insert("query_index", Value(i));
    result.insert("rows_affected", Value(*affected));
    result.insert("status", Value("ok"));
    out.results.emplace_back(std::move(result));
  }
  // The results leave this function only once the commit has succeeded; if it fails, the collected
  // counts are dropped and the caller gets just the error.
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(driver_failure("failed to commit transaction: ", committed.error()));
  return out;
}

void warn_pool_spread(std::string_view message, std::string_view key) {
  RUDIVIR_LOG(core::LogLevel::Warn, kTransactionTarget, message, {"pool_key", key});
}

}  // namespace

std::expected<void, NodeError> validate_savepoint_name(std::string_view name) {
  // A savepoint name is an identifier and cannot be bound as a parameter, so it is pasted into the
  // statement. Letters, digits and underscores pass, which keeps quotes, spaces and semicolons
  // out: `step_1` is accepted, `step-1` and an empty name are refused.
  bool ok = !name.empty();
  for (char c : name)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  if (!ok)
    return std::unexpected(NodeError::invalid_input("savepoint_name", "non-empty alphanumeric characters and underscores",
                                                    std::string(name)));
  return {};
}

core::NodeMetadata SQLTransactionNode::metadata() {
  return library_metadata("SQLTransactionNode", "Manages database transactions with begin/commit/rollback and savepoints",
                          "sql", transaction_inputs(false), transaction_outputs(false),
                          {"sql", "transaction", "database", "acid"});
}

std::expected<SQLTransactionNode::Config, NodeError> SQLTransactionNode::read_config(const ValueMap& config) {
  Config c;
  // Read committed applies when the key is absent or not a string; a string that matches no listed
  // spelling is an error, not a fallback.
  std::string_view level = "read_committed";
  if (const Value* v = config.get("isolation_level"); v && v->is_string()) level = *v->as_str();
  if (level == "read_committed" || level == "ReadCommitted") c.isolation_level = IsolationLevel::ReadCommitted;
  else if (level == "repeatable_read" || level == "RepeatableRead") c.isolation_level = IsolationLevel::RepeatableRead;
  else if (level == "serializable" || level == "Serializable") c.isolation_level = IsolationLevel::Serializable;
  else
    return std::unexpected(NodeError::invalid_input(
        "isolation_level", "one of: read_committed, repeatable_read, serializable", std::string(level)));
  // The name is stored unchecked. execute_async validates whichever name it ends up using, so a
  // bad one shows up when a savepoint action runs.
  if (const Value* v = config.get("savepoint_name"); v && v->is_string()) c.savepoint_name = std::string(*v->as_str());
  return c;
}

std::expected<std::unique_ptr<core::Node>, NodeError> SQLTransactionNode::create(ValueMap config) {
  auto c = read_config(config);
  if (!c) return std::unexpected(std::move(c.error()));
  return std::make_unique<SQLTransactionNode>(std::move(*c));
}

SQLTransactionNode::SQLTransactionNode(Config config)
    : AsyncLibraryNode(transaction_inputs(true), transaction_outputs(true)), config_(std::move(config)) {}

boost::asio::awaitable<Result> SQLTransactionNode::execute_async(const core::ExecutionContext& ctx,
                                                                 ValueMap inputs) const {
  auto registry = resolve_pool_registry(ctx);
  std::optional<std::string> key = text_of(inputs.get("pool"));
  std::optional<std::string> action = text_of(inputs.get("action"));
  std::optional<std::string> txn = text_of(inputs.get("transaction_id"));
  std::optional<std::string> savepoint = text_of(inputs.get("savepoint_name"));
  std::vector<Value> queries;
  // The statements are moved out of the inputs instead of copied. This has to happen before
  // clear() on the next line, after which no pointer into inputs may be used.
  if (Value* q = inputs.get("queries"); q && q->is_array()) queries = std::move(q->array_unchecked());
  inputs.clear();

  if (!key) co_return std::unexpected(NodeError::missing_input("pool"));
  if (!action) co_return std::unexpected(NodeError::missing_input("action"));

  enum class A { Begin, Commit, Rollback, List, Savepoint, Release, RollbackTo };
  A a;
  // Turning the text into an enum here means an unknown action is refused before a pool is looked
  // up or a job started.
  if (*action == "begin") a = A::Begin;
  else if (*action == "commit") a = A::Commit;
  else if (*action == "rollback") a = A::Rollback;
  else if (*action == "begin_and_execute") a = A::List;
  else if (*action == "savepoint") a = A::Savepoint;
  else if (*action == "release_savepoint") a = A::Release;
  else if (*action == "rollback_to_savepoint") a = A::RollbackTo;
  else co_return std::unexpected(NodeError::invalid_input("action", std::string(kActions), *action));

  std::string id;
  std::string name;
  if (a == A::Commit || a == A::Rollback) {
    if (!txn) co_return std::unexpected(NodeError::missing_input("transaction_id"));
    // The id is required but only handed back in the outputs; the statement that runs does not
    // contain it.
    id = *txn;
  } else if (a == A::Savepoint || a == A::Release || a == A::RollbackTo) {
    // For savepoint actions the id is optional, and the outputs show `none` when it was not given.
    id = txn.value_or("none");
    // The input name wins over the configured one, and validation follows the choice, so both
    // sources go through the same check.
    if (savepoint) name = *savepoint;
    else if (config_.savepoint_name) name = *config_.savepoint_name;
    else co_return std::unexpected(NodeError::missing_input("savepoint_name"));
    if (auto ok = validate_savepoint_name(name); !ok) co_return std::unexpected(std::move(ok.error()));
  }

  if (a == A::Begin)
    warn_pool_spread("Using deprecated separate `begin` action — transaction operations may execute on different "
                     "connections when max_connections > 1. Prefer `begin_and_execute` for correct transaction "
                     "semantics.",
                     *key);
  // Looked up after the inputs are checked, so a wrong action or name is reported ahead of an
  // unknown pool.
  PoolHandle pool = registry->get(*key);
  if (!pool) co_return std::unexpected(NodeError::execution_failed(no_pool_message(*key)));
  if (a == A::Savepoint)
    warn_pool_spread("Savepoint operations via pool may execute on different connections when max_connections > 1. "
                     "Consider using begin_and_execute instead.",
                     *key);

  if (a == A::List) {
    id = new_transaction_id();
    // An empty list counts as committed without borrowing a connection, though the pool must still
    // exist.
    if (queries.empty()) co_return transaction_outputs_map(id, "committed", 0, {});
    // No time-out is set for the list, so the watch serves the case where the awaiting side is
    // cancelled or the job itself fails.
    auto watch = std::make_shared<StatementWatch>();
    auto pending = core::async::run_blocking([pool, key = *key, level = config_.isolation_level,
                                              queries = std::move(queries), watch] {
      return run_statement_list(pool, key, level, queries, *watch);
    });
    auto ran = co_await std::move(pending);
    if (!ran) {
      watch->abandon();
      co_return std::unexpected(async_failure(ran.error(), std::nullopt));
    }
    if (!*ran) co_return std::unexpected(std::move(ran->error()));
    // The status can be fixed here because run_statement_list returns a value only after a
    // successful commit.
    co_return transaction_outputs_map(id, "committed", (*ran)->total, std::move((*ran)->results));
  }

  std::string statement;
  std::string failure;
  // The view refers to string literals, so it stays valid across the suspension below.
  std::string_view status;
  switch (a) {
    case A::Begin:
      id = new_transaction_id();
      statement = begin_statement(pool->backend(), config_.isolation_level);
      failure = "failed to begin transaction: ";
      status = "begun";
      break;
    case A::Commit:
      statement = "COMMIT";
      failure = "failed to commit transaction: ";
      status = "committed";
      break;
    case A::Rollback:
      statement = "ROLLBACK";
      failure = "failed to rollback transaction: ";
      status = "rolled_back";
      break;
    case A::Savepoint:
      statement = "SAVEPOINT ";
      // The name has passed validate_savepoint_name above, which this concatenation depends on,
      // here and in the two cases that follow.
      statement += name;
      failure = fmt::format("failed to create savepoint '{}': ", name);
      status = "savepoint_created";
      break;
    case A::Release:
      statement = "RELEASE SAVEPOINT ";
      statement += name;
      failure = fmt::format("failed to release savepoint '{}': ", name);
      status = "savepoint_released";
      break;
    case A::RollbackTo:
      statement = "ROLLBACK TO SAVEPOINT ";
      statement += name;
      failure = fmt::format("failed to rollback to savepoint '{}': ", name);
      status = "rolled_back_to_savepoint";
      break;
    // Handled and returned above; the case is listed so that the switch names every action.
    case A::List: break;
  }
  // Through execute_batch: the client then sees the transaction state change, and a
  // connection given back inside a transaction is rolled back, never lent on open.
  auto pending = core::async::run_blocking([pool, statement = std::move(statement)] {
    auto lease = pool->acquire();
    if (!lease) return std::expected<void, sql::SqlError>(std::unexpected(std::move(lease.error())));
    return lease->execute_batch(statement);
  });
  auto ran = co_await std::move(pending);
  if (!ran) co_return std::unexpected(async_failure(ran.error(), std::nullopt));
  // The prefix chosen in the switch tells the caller which step failed, such as `failed to release
  // savepoint 'a': `, followed by the driver's part.
  if (!*ran) co_return std::unexpected(driver_failure(failure, ran->error()));
  // These actions run no listed statements, so they report 0 rows and an empty result list.
  co_return transaction_outputs_map(id, status, 0, {});
}

}  // namespace rudivir::nodes::data
