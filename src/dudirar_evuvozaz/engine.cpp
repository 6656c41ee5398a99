/*
 * Opens and runs the connection pools behind an engine, registers models, executes statements, and
 * explains operations without running them. connect checks transport security and pool limits,
 * opens the main pool, adds the optional lightweight and replica pools, then moves the
 * configuration into the State and starts the periodic tasks. Parameterised statements go through
 * placeholder translation and value binding to a pool, and rows come back as value maps. Tasks
 * that need the State reach it through weak pointers and report whether to run again. close()
 * cancels the tasks before it closes the pools; a snapshot handle leaves both alone.
 */
#include "dudirar_evuvozaz/engine.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "dudirar_evuvozaz/bind_preview.h"
#include "dudirar_evuvozaz/identifier.h"
#include "dudirar_evuvozaz/migration.h"
#include "dudirar_evuvozaz/observability.h"
#include "dudirar_evuvozaz/placeholder_translation.h"
#include "dudirar_evuvozaz/query_engine.h"
#include "dudirar_evuvozaz/sql_cast_hints.h"
#include "core/float_format.h"
#include "core/async/blocking_pool.h"
#include "core/async/cancellation_token.h"
#include "core/async/executor_host.h"
#include "core/async/race.h"
#include "core/async/sleep.h"
#include "core/log.h"
#include "core/unicode_case.h"
#include "dudirar_evuvozaz/filter.h"
#include "redact/driver_error_redact.h"
#include "redact/url_mask.h"
#include "sql/log_safe_error.h"
#include "sql/schema_statement.h"

namespace rudivir::dudirar_evuvozaz {

namespace {

// The periodic tasks of one engine: one cancellation for all, and a count of those still
// running so close() can wait for them.
struct BackgroundTasks {
  // Checked by run_periodically after a sleep and after a round, so a round in progress is left to
  // finish.
  core::async::CancellationToken stop;
  std::mutex mu;
  std::condition_variable idle;
  // Guarded by mu once the tasks are spawned; start_background_tasks sets it before that. A task
  // takes itself off as it ends and then notifies idle.
  int running = 0;
};

}  // namespace

struct Vuzuvozu::State {
  // An engine dropped without close() still ends its tasks at their next wake-up.
  ~State() {
    if (background) background->stop.cancel();
  }
  // The tasks hold this object through their own shared pointers, so it can outlive the State. It
  // is null when nothing periodic runs and in snapshot handles, which is why the destructor and
  // close() test it.
  std::shared_ptr<BackgroundTasks> background;
  std::shared_ptr<PoolMonitor> monitor;
  std::shared_ptr<LeakDetector> leaks;
  VuzuvozuConfig config;
  Dialect dialect = Dialect::Sqlite;
  // Stays Bin unless connect asks a MySQL server for its version.
  ExactCollation exact_collation = ExactCollation::Bin;
  std::string identity_key;
  std::optional<sql::Pool> main;
  // Empty when not wanted or not openable; execute_lightweight then uses the main pool.
  std::optional<sql::Pool> lightweight;
  std::optional<sql::Pool> replica;
  // Shared with the handles of share_with_model_snapshot, which read the probe's verdict.
  std::shared_ptr<std::atomic<bool>> replica_healthy = std::make_shared<std::atomic<bool>>(false);
  // The base into which refresh_credentials splices fresh user information. Set together with the
  // replica pool.
  std::optional<std::string> replica_url;
  // False on a snapshot handle: the pools belong to the engine it was taken from.
  bool owns_pools = true;
  // Guards models and derived_models, and validation while rules are added. validate_record reads
  // validation without this lock, so registration has to be finished before other threads
  // validate.
  mutable std::mutex models_mu;
  // Filled while models register, read by validations afterwards.
  ValidationLayer validation;
  // Definitions already bound to this engine's dialect and policy. They are const and shared, so a
  // pointer handed out by registered_model stays usable after the lock is released.
  std::vector<std::shared_ptr<const ModelDefinition>> models;
  std::shared_ptr<QueryCacheState> query_cache;
  std::vector<std::pair<std::string, std::string>> derived_models;  // name, table
  mutable std::mutex poisoned_mu;
  // std::less<> lets is_schema_poisoned look up a string_view without building a string.
  std::set<std::string, std::less<>> poisoned;
};

namespace {

using Err = VuzuvozuError;

std::chrono::milliseconds seconds(std::uint64_t s) {
  // Clamps before multiplying: more seconds than the int64 maximum divided by 1000 would overflow
  // once turned into milliseconds.
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(s, kMax)) * 1000);
}

constexpr std::string_view kConnection = "dudirar_evuvozaz::connection";

// Runs `round` every `period` (first run one period after the start) on a blocking-pool
// thread, until it returns false or the engine stops its tasks. Rounds hold the engine's
// state only while they run, so a dropped engine is not kept alive by its tasks.
boost::asio::awaitable<void> run_periodically(std::shared_ptr<BackgroundTasks> tasks,
                                              std::chrono::steady_clock::duration period,
                                              std::function<bool()> round) {
  // Counts the task off when the coroutine ends, by whichever co_return or exception. Without it
  // close() would wait for a count that never reaches 0. The reference stays valid because the
  // tasks parameter outlives the locals.
  struct Finished {
    BackgroundTasks& tasks;
    ~Finished() {
      std::lock_guard lock(tasks.mu);
      --tasks.running;
      tasks.idle.notify_all();
    }
  } finished{*tasks};
  for (;;) {
    // The period is counted from the end of the previous round, so rounds of one task do not
    // overlap: a 30 second period with a 5 second round starts about every 35 seconds.
    auto wait = core::async::with_cancellation(core::async::sleep_for(period), tasks->stop);
    auto woke = co_await std::move(wait);
    if (!woke || tasks->stop.is_cancelled()) co_return;
    auto pending = core::async::run_blocking(round);
    auto again = co_await std::move(pending);
    // The loop ends when the blocking call yields no result, when the round returns false, or when
    // the engine stopped its tasks during the round.
    if (!again || !*again || tasks->stop.is_cancelled()) co_return;
  }
}

// Opens the replica pool; every failure is a warning and reads stay on the main pool.
void open_replica(Vuzuvozu::State& state, VuzuvozuConfig& config, const SecretText* dsn, std::uint32_t max,
                  std::chrono::milliseconds acquire_timeout) {
  // A reference, so the TLS mode added below is written back into config, which connect stores in
  // the State after this call.
  std::string& url = *config.replica_url;
  if (url.starts_with("sqlite:")) {
    RUDIVIR_LOG(core::LogLevel::Warn, kConnection, "Replica URL is SQLite \u2014 ignoring (SQLite has no replication)");
    return;
  }
  // An unrecognised scheme counts as not MySQL here and is left for Pool::open to judge.
  const bool mysql = detect_dialect(url).value_or(Dialect::Sqlite) == Dialect::MySql;
  if (mysql) {
    auto mode = mysql_ssl_mode_from_url(url);
    if (!mode) {
      RUDIVIR_LOG(core::LogLevel::Warn, kConnection,
                  "Failed to create read replica pool, reads will use primary: " + mode.error().display());
      return;
    }
    // The outer result succeeded; the inner optional is empty when the URL names no mode, and only
    // then may the policy add one.
    if (!*mode) url = require_mysql_tls(url, config.mysql_ssl_policy);
  }
  std::optional<SecretText> spliced;
  if (dsn) {
    // The credentials are spliced into the replica URL, then the combined text goes through the
    // same checks as a primary DSN. checked takes over a splice error, so both failures end in the
    // one warning below.
    auto s = splice_replica_credentials(url, dsn->view());
    auto checked = s ? connect_options_from_dsn(s->view(), config.mysql_ssl_policy) : std::unexpected(s.error());
    if (!checked) {
      // Nothing about the DSN reaches the log.
      RUDIVIR_LOG(core::LogLevel::Warn, kConnection,
                  "Failed to create read replica pool, reads will use primary: pool timed out while waiting for an "
                  "open connection");
      return;
    }
    spliced.emplace(std::move(*checked));
  }
  sql::PoolOptions options;
  // Half of the main pool's size, at least 2: a maximum of 10 gives 5 and a maximum of 3 gives 2.
  // min_connections is lowered to fit, where connect refuses the same conflict for the main pool.
  options.max_connections = std::max<std::size_t>(max / 2, 2);
  options.min_connections = std::min<std::size_t>(options.max_connections, config.min_connections);
  options.acquire_timeout = acquire_timeout;
  auto pool = sql::Pool::open(spliced ? std::string_view(spliced->view()) : std::string_view(url), options);
  if (!pool) {
    RUDIVIR_LOG(core::LogLevel::Warn, kConnection,
                "Failed to create read replica pool, reads will use primary: " +
                    redact::mask_url_credentials(pool.error().message()));
    return;
  }
  state.replica.emplace(std::move(*pool));
  // Keeps the URL without the spliced DSN credentials; a refresh puts new user information into it
  // again.
  state.replica_url = url;
  // The pool is kept even when this first query fails: read_pool stays on the main pool until
  // probe_replica sees the replica answer.
  const bool healthy = state.replica->query("SELECT 1").has_value();
  state.replica_healthy->store(healthy);
  if (mysql) verify_mysql_session_tls(*state.replica, "replica");
  if (healthy) RUDIVIR_LOG(core::LogLevel::Info, kConnection, "Read replica connected and healthy");
  else RUDIVIR_LOG(core::LogLevel::Warn, kConnection, "Read replica connected but initial health check failed");
}

// The driver's message may quote the URL, so credentials are masked before the text becomes part
// of an error.
Err primary_pool_error(const sql::SqlError& e) {
  return Err::config("failed to create primary connection pool: " + redact::mask_url_credentials(e.message()));
}

// A database of one private connection ("sqlite::memory:" and similar): the pool keeps
// exactly one connection for its whole life.
bool connection_private_sqlite(std::string_view url) {
  std::string_view rest = url;
  if (rest.starts_with("sqlite://")) rest.remove_prefix(9);
  else if (rest.starts_with("sqlite:")) rest.remove_prefix(7);
  rest = rest.substr(0, rest.find('?'));
  return rest.empty() || rest == ":memory:";
}

}  // namespace

// The switch on the cell's type picks the one accessor that holds a value, so the dereferences
// depend on it. Null leaves the switch and becomes the empty value at the end.
core::Value raw_cell_to_value(const sql::SqlValue& cell) {
  switch (cell.type()) {
    case sql::SqlType::Null: break;
    case sql::SqlType::Bool: return core::Value(*cell.if_bool());
    case sql::SqlType::Int: return core::Value(*cell.if_int());
    case sql::SqlType::Double: return core::Value(*cell.if_double());
    case sql::SqlType::Text: return core::Value(std::string_view(*cell.if_text()));
    case sql::SqlType::Blob: return core::Value::from_bytes(*cell.if_blob());
  }
  return core::Value();
}

// Column names become shared keys once and are reused for the rows, which avoids building a key
// for each cell. Keys and cells are matched by position.
std::vector<RawRow> rows_to_values(const sql::Rows& rows) {
  std::vector<RawRow> out;
  out.reserve(rows.size());
  const auto& columns = rows.columns();
  std::vector<core::SharedText> keys;
  keys.reserve(columns.size());
  for (const auto& c : columns) keys.emplace_back(c);
  for (const sql::Row row : rows) {
    RawRow map;
    const auto cells = row.values();
    for (std::size_t i = 0; i < cells.size(); ++i) map.insert(keys[i], raw_cell_to_value(cells[i]));
    out.push_back(std::move(map));
  }
  return out;
}

std::expected<Vuzuvozu, Err> Vuzuvozu::connect(VuzuvozuConfig config) {
  auto dialect = detect_dialect(config.database_url);
  if (!dialect) return std::unexpected(std::move(dialect.error()));
  // Transport security before anything connects.
  if (*dialect == Dialect::Postgres) {
    if (auto mode = postgres_sslmode_from_url(config.database_url); !mode) return std::unexpected(mode.error());
  } else if (*dialect == Dialect::MySql) {
    auto mode = mysql_ssl_mode_from_url(config.database_url);
    if (!mode) return std::unexpected(mode.error());
    // Written back into config so that the pool and the stored configuration use the same URL. The
    // identity key drops the query, so the added mode does not change it.
    if (!*mode) config.database_url = require_mysql_tls(config.database_url, config.mysql_ssl_policy);
  }
  const std::uint32_t max = resolve_open_pool_size(config.pool_size, *dialect);
  // A Fixed size of 0 is what gets here: PerWorker yields at least 1, and Auto comes from a
  // non-zero setting or a default.
  if (max == 0) return std::unexpected(Err::pool_config("pool size must be at least 1"));
  sql::PoolOptions options;
  options.max_connections = max;
  options.min_connections = config.min_connections;
  options.acquire_timeout = seconds(config.connect_timeout_secs);
  options.idle_timeout = seconds(config.idle_timeout_secs.value_or(600));
  options.max_lifetime = seconds(config.max_lifetime_secs.value_or(1800));
  // A second connection to such a database would see its own empty storage, so one connection has
  // to serve the whole engine. The timeouts of 0 belong to that rule: replacing the connection
  // would lose the data. A min_connections of 0 or 1 is accepted.
  if (*dialect == Dialect::Sqlite && connection_private_sqlite(config.database_url)) {
    if (config.min_connections > 1) {
      return std::unexpected(Err::pool_config("connection-private SQLite storage requires min_connections <= 1"));
    }
    options.max_connections = 1;
    options.idle_timeout = std::chrono::milliseconds(0);
    options.max_lifetime = std::chrono::milliseconds(0);
  }
  // Compared after the private SQLite case has lowered the maximum to 1, so the test sees the
  // final limits.
  if (options.min_connections > options.max_connections) {
    return std::unexpected(Err::pool_config(fmt::format("min_connections ({}) must not exceed the pool maximum ({})",
                                                        options.min_connections, options.max_connections)));
  }
  // Run on connecting because SQLite keeps busy_timeout, synchronous, foreign_keys and mmap_size
  // per connection; setting them once would cover a single connection. The busy timeout is in
  // milliseconds, and 268435456 is 256 * 1024 * 1024 bytes.
  if (*dialect == Dialect::Sqlite) {
    // Reads of up to 256 MiB of the file go through a memory map rather than a copy per
    // page: large scans (every embedding of a space) spend far less time in the kernel.
    options.after_connect = {"PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=5000", "PRAGMA synchronous=NORMAL",
                             "PRAGMA foreign_keys=ON", "PRAGMA mmap_size=268435456"};
  } else if (*dialect == Dialect::MySql) {
    options.after_connect = {"SET NAMES utf8mb4"};
  }
  std::optional<SecretText> dsn;
  if (config.credential_provider) {
    // Three outcomes: an error ends the open, an empty optional keeps the configured URL, and a
    // DSN is checked and used in its place.
    auto provided = config.credential_provider();
    // The provider's own text: the adapters write it without DSN material.
    if (!provided) return std::unexpected(Err::config(std::move(provided.error())));
    if (*provided) {
      auto checked = connect_options_from_dsn((*provided)->view(), config.mysql_ssl_policy);
      if (!checked) return std::unexpected(std::move(checked.error()));
      dsn.emplace(std::move(*checked));
    }
  }
  // A view into dsn or config. Neither may be changed or moved until the main and lightweight
  // pools are open, which is why config goes into the State only further down.
  const std::string_view connect_url = dsn ? std::string_view(dsn->view()) : std::string_view(config.database_url);
  auto main = sql::Pool::open(connect_url, options);
  if (!main) return std::unexpected(primary_pool_error(main.error()));

  auto state = std::make_shared<State>();
  state->dialect = *dialect;
  // Taken from the configured URL and not from the provider's DSN, so rotating credentials leave
  // the engine's identity as it was.
  state->identity_key = database_identity_key(config.database_url);
  state->main.emplace(std::move(*main));
  if (config.enable_lightweight_pool && *dialect != Dialect::Sqlite && !config.test_mode) {
    sql::PoolOptions light;
    // A quarter of the resolved size, at least 2: 32 gives 8 and 10 gives 2. SQLite and test mode
    // do without this pool.
    light.max_connections = std::max<std::size_t>(max / 4, 2);
    light.min_connections = 1;
    light.acquire_timeout = options.acquire_timeout;
    // A lightweight pool that cannot open leaves reads on the main pool.
    if (auto pool = sql::Pool::open(connect_url, light)) state->lightweight.emplace(std::move(*pool));
  }
  // Reports a MySQL session that fell back to plain text; never fails the open.
  if (*dialect == Dialect::MySql) {
    verify_mysql_session_tls(*state->main, "primary");
    // Chosen once per engine, before a model can be registered, because bind_model passes it on to
    // the definitions.
    state->exact_collation = mysql_exact_collation(*state->main);
  }
  // Has to run before config is moved, since it may rewrite the replica URL. It returns nothing: a
  // replica that cannot be opened does not fail connect.
  if (config.replica_url) open_replica(*state, config, dsn ? &*dsn : nullptr, max, options.acquire_timeout);
  if (config.enable_query_cache) {
    // The lifetime is capped at 2^40 seconds before the cast to a signed count, so a huge setting
    // cannot turn negative.
    state->query_cache = std::make_shared<QueryCacheState>(
        config.query_cache_max_entries,
        std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(config.query_cache_ttl_secs, 1ULL << 40))));
  }
  // The move comes before the engine starts its tasks, because start_background_tasks reads the
  // intervals and the provider from the stored configuration.
  state->config = std::move(config);
  Vuzuvozu engine(std::move(state));
  engine.start_background_tasks();
  return engine;
}

void Vuzuvozu::start_background_tasks() {
  const VuzuvozuConfig& config = state_->config;
  // Rounds are collected first and spawned together at the end, because the number of running
  // tasks must be known before one of them can finish.
  std::vector<std::pair<std::chrono::steady_clock::duration, std::function<bool()>>> rounds;
  if (config.enable_pool_monitor && !config.test_mode) {
    state_->monitor = std::make_shared<PoolMonitor>(*state_->main);
    // The round owns the monitor and not the State. The leak scan below does the same with its
    // detector, so neither keeps a dropped engine's State alive.
    rounds.emplace_back(config.pool_monitor_interval, [monitor = state_->monitor] { return monitor->tick(); });
  }
  // A threshold of 0 turns leak detection off, and leak_detector() then returns null.
  if (config.leak_detection_threshold_secs != 0 && !config.test_mode) {
    state_->leaks = std::make_shared<LeakDetector>(seconds(config.leak_detection_threshold_secs));
    rounds.emplace_back(config.leak_scan_interval, [leaks = state_->leaks] {
      (void)leaks->scan();
      return true;
    });
  }
  // A strong pointer here would keep the State alive through its own tasks, and its destructor is
  // what cancels them. A round that finds the State gone returns false, which ends its task.
  const std::weak_ptr<State> weak = state_;
  if (state_->replica) {
    rounds.emplace_back(config.replica_probe_interval, [weak] {
      auto state = weak.lock();
      return state && Vuzuvozu(std::move(state)).probe_replica();
    });
  }
  if (config.credential_provider) {
    const double secs = config.credential_refresh_interval_secs.value_or(0.0);
    std::chrono::steady_clock::duration period = std::chrono::seconds(300);
    // Past a century the refresh never comes; keep the duration within range.
    if (std::isfinite(secs) && secs > 0.0) {
      // Zero, negative, NaN and infinite intervals keep the 300 second default. The cap of 3.2e9
      // seconds is 3.2e18 nanoseconds, below the int64 limit of about 9.22e18.
      period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(std::min(secs, 3.2e9)));
    }
    rounds.emplace_back(period, [weak] {
      auto state = weak.lock();
      return state && Vuzuvozu(std::move(state)).refresh_credentials();
    });
  }
  if (rounds.empty()) return;
  state_->background = std::make_shared<BackgroundTasks>();
  // Set before the first spawn: a task that ends early must count down from the full number, and
  // close() must not see 0 while tasks are still to start.
  state_->background->running = static_cast<int>(rounds.size());
  auto& host = core::async::ThreadPoolHost::shared();
  for (auto& [period, round] : rounds) host.spawn(run_periodically(state_->background, period, std::move(round)));
}

// Gives nothing when the monitor was not started, which is the case in test mode or with
// enable_pool_monitor off.
std::optional<PoolMetrics> Vuzuvozu::pool_metrics() const {
  if (!state_->monitor) return std::nullopt;
  return state_->monitor->metrics();
}

std::shared_ptr<LeakDetector> Vuzuvozu::leak_detector() const noexcept { return state_->leaks; }
std::shared_ptr<QueryCacheState> Vuzuvozu::query_cache_state() const noexcept { return state_->query_cache; }

Dialect Vuzuvozu::dialect() const noexcept { return state_->dialect; }
const VuzuvozuConfig& Vuzuvozu::config() const noexcept { return state_->config; }
const std::string& Vuzuvozu::identity_key() const noexcept { return state_->identity_key; }
sql::Pool& Vuzuvozu::main_pool() noexcept { return *state_->main; }
bool Vuzuvozu::has_lightweight_pool() const noexcept { return state_->lightweight.has_value(); }
bool Vuzuvozu::has_replica_pool() const noexcept { return state_->replica.has_value(); }
bool Vuzuvozu::replica_healthy() const noexcept { return state_->replica_healthy->load(std::memory_order_acquire); }

// The health flag changes while the engine runs, so the choice is made anew on each call. A caller
// that keeps the reference stays with the pool chosen at that moment.
sql::Pool& Vuzuvozu::read_pool() noexcept {
  return state_->replica && replica_healthy() ? *state_->replica : *state_->main;
}

// The result tells run_periodically whether to go on, not whether the replica is healthy. A
// failing replica still returns true, so that a later round can notice its recovery; false means
// there is no replica or its pool is closed.
bool Vuzuvozu::probe_replica() {
  if (!state_->replica || state_->replica->closed()) return false;
  const bool before = state_->replica_healthy->load(std::memory_order_acquire);
  const bool ok = state_->replica->query("SELECT 1").has_value();
  state_->replica_healthy->store(ok);
  // Logs on a change of state alone, so an outage that spans many probes gives one warning and one
  // recovery message.
  if (ok && !before) {
    RUDIVIR_LOG(core::LogLevel::Info, kConnection, "Read replica recovered \u2014 routing reads to replica");
  } else if (!ok && before) {
    RUDIVIR_LOG(core::LogLevel::Warn, kConnection, "Read replica became unhealthy \u2014 falling back to primary");
  }
  return true;
}

std::expected<sql::PooledConnection, Err> Vuzuvozu::acquire_pool_connection() {
  const auto start = std::chrono::steady_clock::now();
  auto conn = state_->main->acquire();
  const auto now = std::chrono::steady_clock::now();
  // Recorded before the error return, so failed acquisitions are counted with their waiting time
  // too.
  record_pool_acquire(now > start ? now - start : std::chrono::nanoseconds(0), conn.has_value());
  if (!conn) return std::unexpected(Err::from_driver(std::move(conn.error())));
  return std::move(*conn);
}

namespace {

// Gives a placeholder problem the query_build kind, which keeps it apart from errors the driver
// reports.
std::expected<std::string, Err> translated(std::string_view sql, Dialect dialect) {
  auto text = translate_placeholders(sql, dialect);
  if (!text) return std::unexpected(Err::query_build(text.error().display()));
  return std::move(*text);
}

std::expected<std::vector<RawRow>, Err> fetch_on(sql::Pool& pool, std::string_view text,
                                                 std::span<const core::Value> values,
                                                 std::span<const std::uint8_t> hints, bool read_hints) {
  std::vector<sql::SqlValue> args;
  // With read_hints set, binding works from the SQL text and the hints argument is unused;
  // otherwise the caller's hints apply. The text has to be translated already, because it is sent
  // as it stands.
  if (read_hints) bind_values_with_hints(args, text, values);
  else bind_values(args, values, hints);
  auto rows = pool.query(text, args);
  if (!rows) return std::unexpected(Err::from_driver(std::move(rows.error())));
  return rows_to_values(*rows);
}

}  // namespace

// Sends the text to the main pool without placeholder translation or values, so it has to be
// written for the engine's dialect.
std::expected<std::uint64_t, Err> Vuzuvozu::execute_statement(std::string_view sql) {
  auto r = state_->main->execute(sql);
  if (!r) return std::unexpected(Err::from_driver(std::move(r.error())));
  return *r;
}

// Uses the main pool for reads as well, so a row just written is found whatever the state of the
// replica.
std::expected<std::vector<RawRow>, Err> Vuzuvozu::execute_raw(std::string_view sql,
                                                              std::span<const core::Value> values) {
  auto text = translated(sql, state_->dialect);
  if (!text) return std::unexpected(std::move(text.error()));
  return fetch_on(*state_->main, *text, values, {}, true);
}

std::expected<std::vector<RawRow>, Err> Vuzuvozu::execute_lightweight(std::string_view sql,
                                                                      std::span<const core::Value> values) {
  auto text = translated(sql, state_->dialect);
  if (!text) return std::unexpected(std::move(text.error()));
  sql::Pool& pool = state_->lightweight ? *state_->lightweight : *state_->main;
  return fetch_on(pool, *text, values, {}, true);
}

namespace {

// Wraps one call with a start event and an ok or error event, and returns the call's result
// unchanged. The fingerprint is computed once and repeated in the events, so they can be matched
// to each other.
template <typename Run>
std::expected<std::vector<RawRow>, Err> logged_blocking(std::string_view name, std::string_view sql,
                                                        std::size_t param_count, Run&& run) {
  const std::string fingerprint = sql_fingerprint(sql);
  const auto start = std::chrono::steady_clock::now();
  RUDIVIR_LOG(core::LogLevel::Debug, kConnection, fmt::format("vuzuvozu.{}.start", name),
              {"sql_fingerprint", fingerprint}, {"param_count", param_count});
  auto result = run();
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t latency_us =
      now > start ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count())
                  : 0;
  if (result) {
    RUDIVIR_LOG(core::LogLevel::Debug, kConnection, fmt::format("vuzuvozu.{}.ok", name),
                {"sql_fingerprint", fingerprint}, {"param_count", param_count}, {"rows_returned", result->size()},
                {"latency_us", latency_us});
  } else {
    RUDIVIR_LOG(core::LogLevel::Error, kConnection, fmt::format("vuzuvozu.{}.error", name),
                {"sql_fingerprint", fingerprint}, {"param_count", param_count}, {"latency_us", latency_us},
                {"error", result.error().display()});
  }
  return result;
}

}  // namespace

std::expected<std::vector<RawRow>, Err> Vuzuvozu::execute_raw_blocking(std::string_view sql,
                                                                       std::span<const core::Value> values) {
  return logged_blocking("execute_raw_blocking", sql, values.size(), [&] { return execute_raw(sql, values); });
}

std::expected<std::vector<RawRow>, Err> Vuzuvozu::execute_lightweight_blocking(std::string_view sql,
                                                                               std::span<const core::Value> values) {
  return logged_blocking("execute_lightweight_blocking", sql, values.size(),
                         [&] { return execute_lightweight(sql, values); });
}

// Returns the affected count instead of rows. The hints are read from the translated text, the one
// that is also sent to the driver.
std::expected<std::uint64_t, Err> Vuzuvozu::execute_raw_params_affected(std::string_view sql,
                                                                        std::span<const core::Value> values) {
  auto text = translated(sql, state_->dialect);
  if (!text) return std::unexpected(std::move(text.error()));
  std::vector<sql::SqlValue> args;
  bind_values_with_hints(args, *text, values);
  auto r = state_->main->execute(*text, args);
  if (!r) return std::unexpected(Err::from_driver(std::move(r.error())));
  return *r;
}

namespace {

// The builders' verbs; anything else gets the session reset as usual.
bool builder_verb(std::string_view sql) noexcept {
  // Upper case and the trailing space are part of the match: "select 1", " SELECT 1" and "WITH x
  // AS" give false. False is the cautious answer, since the connection then gets its normal reset.
  for (std::string_view verb : {"SELECT ", "INSERT ", "UPDATE ", "DELETE "}) {
    if (sql.starts_with(verb)) return true;
  }
  return false;
}

}  // namespace

namespace {

// A built statement on one connection of the pool; the builders' own statements keep the
// session for the next borrower.
std::expected<std::vector<RawRow>, Err> fetch_built(sql::Pool& pool, Dialect dialect, std::string_view sql,
                                                    std::span<const core::Value> params,
                                                    std::span<const std::uint8_t> hints) {
  auto text = translated(sql, dialect);
  if (!text) return std::unexpected(std::move(text.error()));
  std::vector<sql::SqlValue> args;
  bind_values(args, params, hints);
  // The connection is taken explicitly because keep_session() has to be called on the very
  // connection that ran the statement.
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(Err::from_driver(std::move(conn.error())));
  auto rows = conn->query(*text, args);
  if (!rows) return std::unexpected(Err::from_driver(std::move(rows.error())));
  // Reached after success alone: a failed statement has returned above, and its connection goes
  // back with the normal reset. The verb is tested on the builder's own text, before translation.
  if (builder_verb(sql)) conn->keep_session();
  return rows_to_values(*rows);
}

}  // namespace

// A read statement has no bind hints, while the overload for writes passes its own. Both run on
// the main pool.
std::expected<std::vector<RawRow>, Err> Vuzuvozu::fetch(const Statement& statement) {
  return fetch_built(*state_->main, state_->dialect, statement.sql, statement.params, {});
}

std::expected<std::vector<RawRow>, Err> Vuzuvozu::fetch(const WriteStatement& statement) {
  return fetch_built(*state_->main, state_->dialect, statement.sql, statement.params, statement.bind_hints);
}

// The counterpart of fetch_built for statements that return a count: same translation, binding and
// session rule, with execute in place of query and the main pool fixed. The three run overloads
// differ only in the hints they pass.
std::expected<std::uint64_t, Err> Vuzuvozu::run_built(std::string_view sql, std::span<const core::Value> values,
                                                      std::span<const std::uint8_t> hints) {
  auto text = translated(sql, state_->dialect);
  if (!text) return std::unexpected(std::move(text.error()));
  std::vector<sql::SqlValue> args;
  bind_values(args, values, hints);
  auto conn = state_->main->acquire();
  if (!conn) return std::unexpected(Err::from_driver(std::move(conn.error())));
  auto r = conn->execute(*text, args);
  if (!r) return std::unexpected(Err::from_driver(std::move(r.error())));
  if (builder_verb(sql)) conn->keep_session();
  return *r;
}

std::expected<std::uint64_t, Err> Vuzuvozu::run(const Statement& st) { return run_built(st.sql, st.params, {}); }
std::expected<std::uint64_t, Err> Vuzuvozu::run(const WriteStatement& st) {
  return run_built(st.sql, st.params, st.bind_hints);
}
std::expected<std::uint64_t, Err> Vuzuvozu::run(const DeleteStatement& st) { return run_built(st.sql, st.params, {}); }

// One connection runs the list in order, so a session setting made by one statement holds for the
// next. A failing statement is recorded and the loop goes on, so the caller has to read the
// outcomes one by one. The outer error means that no connection could be had.
std::expected<std::vector<DdlStatementOutcome>, Err> Vuzuvozu::execute_ddl_batch(
    std::span<const std::string> statements) {
  auto conn = acquire_pool_connection();
  if (!conn) return std::unexpected(std::move(conn.error()));
  std::vector<DdlStatementOutcome> out;
  out.reserve(statements.size());
  for (const auto& statement : statements) {
    const auto start = std::chrono::steady_clock::now();
    auto r = conn->execute(statement);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    DdlStatementOutcome outcome;
    outcome.statement = statement;
    // Clamped at 0 before the cast to unsigned. Fractions are cut, so a statement that took 0.9 ms
    // reports 0.
    outcome.duration_ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    outcome.succeeded = r.has_value();
    if (!r) outcome.error = sql::log_safe_error(r.error());
    out.push_back(std::move(outcome));
  }
  return out;
}

// Returns a copy resolved for this engine and leaves the registry alone. register_model stores
// such a copy, and create_table takes one.
ModelDefinition Vuzuvozu::bind_model(const ModelDefinition& model) const {
  return model.apply_dialect({.dialect = state_->dialect,
                              .pg_type_mode = state_->config.pg_type_mode,
                              .policy = state_->config.classification_policy,
                              .migration_window = state_->config.migration_window,
                              .exact_collation = state_->exact_collation});
}

// Looks at the entries for this model and passes over the others. A lowering needs an
// acknowledgement; an equal or higher level does not. An undeclared ordinary field counts as
// HighlyConfidential, so an entry of Public without acknowledge_lowering is refused.
std::expected<void, Err> check_deployment_policy(
    const ModelDefinition& model, const std::map<std::pair<std::string, std::string>, PolicyEntry>& policy) {
  for (const auto& [key, entry] : policy) {
    if (key.first != model.name()) continue;
    const FieldDef* f = model.field_by_name(key.second);
    if (!f) {
      // The entry's field name goes into the error as a fingerprint and not as written.
      return std::unexpected(Err::deployment_classification_unknown_field(model.name(), classified_fingerprint(key.second)));
    }
    // A key or auto-managed field without a declared level has nothing to be lowered from, so an
    // entry for it needs no acknowledgement.
    if (!f->classification && (f->primary_key || f->auto_managed)) continue;
    const DataClassification declared =
        f->classification ? *f->classification
                          : (f->soft_delete ? DataClassification::Public : DataClassification::HighlyConfidential);
    if (entry.level < declared && !entry.acknowledge_lowering) {
      return std::unexpected(Err::deployment_classification_lowered(model.name(), f->name, declared, entry.level));
    }
  }
  return {};
}

// The definition, its names and the deployment policy are checked before anything is stored, so a
// refused model leaves no validation rules behind. The bound copy is appended last, and from then
// on lookups can find it.
std::expected<void, Err> Vuzuvozu::register_model(ModelDefinition model) {
  if (auto ok = model.validate(); !ok) return ok;
  {
    std::lock_guard lock(state_->models_mu);
    for (const auto& [name, table] : state_->derived_models) {
      if (name == model.name()) {
        return std::unexpected(Err::model_definition(fmt::format(
            "model '{}' would shadow the registered derived model of the same name; give it a distinct name", name)));
      }
    }
    for (const auto& [name, table] : state_->derived_models) {
      // Table names are compared without regard to case, so "Orders" and "orders" clash; the model
      // name test above is exact.
      if (core::ascii_to_lower(table) == core::ascii_to_lower(model.table())) {
        return std::unexpected(Err::model_definition(
            fmt::format("model '{}' would use table '{}', already used by derived model '{}'; a refresh DROPs and "
                        "re-creates that table",
                        model.name(), model.table(), name)));
      }
    }
  }
  if (auto ok = check_deployment_policy(model, state_->config.classification_policy); !ok) return ok;
  {
    std::lock_guard lock(state_->models_mu);
    // Rules are filed under the model's name, the same key validate_record uses to find them.
    for (const auto& [field, rule] : model.validation_rules()) state_->validation.add_rule(model.name(), field, rule);
    for (const auto& rule : model.cross_field_rules()) state_->validation.add_cross_field_rule(model.name(), rule);
  }
  // Levels are compared before and after binding. A model that had a field above Public and has
  // none afterwards gets a warning but is still registered; one that was Public from the start
  // stays silent.
  bool classified = false;
  for (const auto& f : model.fields()) {
    if (model.effective_classification(f) > DataClassification::Public) classified = true;
  }
  auto bound = std::make_shared<const ModelDefinition>(bind_model(model));
  bool all_public = true;
  for (const auto& f : bound->fields()) {
    if (bound->effective_classification(f) > DataClassification::Public) all_public = false;
  }
  if (classified && all_public) {
    RUDIVIR_LOG(core::LogLevel::Warn, "dudirar_evuvozaz::connection",
                "vuzuvozu.classification.enforcement_disengaged: the deployment classification policy resolved every "
                "field of this model to Public, so classification enforcement is now OFF for it \u2014 reads apply no "
                "redaction and the column guard permits every reference. This is the net effect of the acknowledged "
                "lowerings in the policy; if it was not intended, remove the acknowledgment from the fields that are "
                "genuinely sensitive",
                {"model", bound->name()});
  }
  // The conditions leave the fields that the window itself discloses. A declared level, a policy
  // level or a role that is Public anyway would settle the matter without the window.
  for (const auto& f : bound->fields()) {
    if (f.migration_window && !f.classification && !f.policy_classification && !f.primary_key && !f.auto_managed &&
        !f.soft_delete) {
      const std::string text = fmt::format(
          "model {} field {} is DISCLOSED IN PLAINTEXT by the classification migration window \u2014 its value is "
          "returned unredacted to every caller regardless of clearance. This escape is removed in {}: declare "
          "`.classification(DataClassification::Public)` on this field if it is genuinely public, or a real "
          "classification if it is not, then drop the model from the window",
          bound->name(), f.name, "4.49.0");
      RUDIVIR_LOG(core::LogLevel::Warn, "vuzuvozu.classification.migration_window_disclosure", text,
                  {"model", bound->name()}, {"field", f.name}, {"expires_in", "4.49.0"});
    }
  }
  std::lock_guard lock(state_->models_mu);
  state_->models.push_back(std::move(bound));
  return {};
}

// The report is masked before it becomes an error, because error text can travel further than the
// record did. Masking needs the model to know which fields are classified.
std::expected<void, Err> Vuzuvozu::validate_record(const ModelDefinition& model, const core::ValueMap& record) const {
  auto r = state_->validation.validate(model.name(), record);
  if (r) return {};
  ValidationErrors report = std::move(r.error());
  mask_classified_validation_errors(model, report);
  return std::unexpected(Err::validation_failed(std::move(report)));
}

const ValidationLayer& Vuzuvozu::validation_layer() const noexcept { return state_->validation; }

// Scans in registration order, so of two models with the same name the earlier one is returned. An
// unknown name gives null, which callers have to test.
std::shared_ptr<const ModelDefinition> Vuzuvozu::registered_model(std::string_view name) const {
  std::lock_guard lock(state_->models_mu);
  for (const auto& m : state_->models) {
    if (m->name() == name) return m;
  }
  return nullptr;
}

// Entries made here affect later register_model calls, which refuse a model that would take the
// name or the table.
void Vuzuvozu::add_derived_model(std::string name, std::string table) {
  std::lock_guard lock(state_->models_mu);
  state_->derived_models.emplace_back(std::move(name), std::move(table));
}

// A mark stays for the life of the State, since nothing removes it. A snapshot handle copies the
// marks made so far and does not see later ones.
void Vuzuvozu::mark_schema_poisoned(std::string_view model) {
  std::lock_guard lock(state_->poisoned_mu);
  state_->poisoned.emplace(model);
}

bool Vuzuvozu::is_schema_poisoned(std::string_view model) const {
  std::lock_guard lock(state_->poisoned_mu);
  return state_->poisoned.contains(model);
}

// Reads the field's own classification and does not consult policy_classification. An unknown
// model, an unknown field and a field without a declaration all give nothing, so the caller cannot
// tell them apart.
std::optional<DataClassification> Vuzuvozu::field_classification(std::string_view model, std::string_view field) const {
  const auto m = registered_model(model);
  if (!m) return std::nullopt;
  const FieldDef* f = m->field_by_name(field);
  return f ? f->classification : std::nullopt;
}

// Wraps a migration failure so that the message names the model. The second part of the error is
// the driver error's log-safe text if there is one, else the statement of an inner DdlFailed;
// other failures leave it empty.
VuzuvozuError auto_migrate_error(std::string_view model, const VuzuvozuError& failure) {
  std::optional<std::string> statement;
  if (failure.driver_error()) {
    std::string text = sql::log_safe_error(*failure.driver_error());
    if (!text.empty()) statement = std::move(text);
  } else if (failure.kind() == ErrorKind::DdlFailed) {
    statement = failure.ddl_sql();
  }
  return VuzuvozuError::ddl_failed(fmt::format("auto_migrate failed for model '{}': {}", model, failure.display()),
                                   std::move(statement));
}

// Copies the pointers under the lock, so the caller can walk the list while other models are being
// registered.
std::vector<std::shared_ptr<const ModelDefinition>> Vuzuvozu::registered_models() const {
  std::lock_guard lock(state_->models_mu);
  return state_->models;
}

namespace {

Explanation explanation_of(std::string sql, const std::vector<core::Value>& params) {
  Explanation out;
  out.sql = std::move(sql);
  out.params.reserve(params.size());
  for (const auto& p : params) out.params.push_back(render_bind_value(p));
  return out;
}

Err not_registered(std::string_view model) {
  return Err::config(fmt::format("model '{}' is not registered with this Vuzuvozu instance", model));
}

}  // namespace

// Builds the SQL of an operation and renders its parameters. The engine is asked only for the
// registered model, so no statement is run. Operation names are matched with their case; "create"
// stands for "insert" and "read" for "select".
std::expected<Explanation, Err> explain_query(const Vuzuvozu& engine, std::string_view name,
                                              std::string_view operation, const core::ValueMap* data,
                                              std::optional<std::string_view> tenant_id) {
  const auto model_ptr = engine.registered_model(name);
  if (!model_ptr) return std::unexpected(not_registered(name));
  const ModelDefinition& m = *model_ptr;
  if (m.is_multi_tenant()) {
    // A blank tenant counts as missing, so two spaces are refused like no tenant at all. The
    // trimmed view serves this test alone; the builders receive tenant_id as it was passed.
    std::string_view t = tenant_id.value_or("");
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n')) t.remove_suffix(1);
    if (t.empty()) return std::unexpected(Err::tenant_required(m.name()));
  }
  const core::ValueMap empty;
  const core::ValueMap& fields = data ? *data : empty;
  const std::string_view pk = m.primary_key_name();
  // When data has no key the id is an empty value, and the select, update and delete builders get
  // that value.
  const core::Value id = fields.get(pk) ? *fields.get(pk) : core::Value();
  if (operation == "insert" || operation == "create") {
    core::Value record{core::ValueMap(fields)};
    // Injected into a copy of the data before the INSERT is built, so the tenant value takes part
    // in the statement and the caller's map stays unchanged.
    inject_tenant_value(m, record, tenant_id);
    auto st = build_insert_sql(m, record);
    if (!st) return std::unexpected(std::move(st.error()));
    return explanation_of(std::move(st->sql), st->params);
  }
  if (operation == "select" || operation == "read") {
    auto st = build_read_by_pk_sql(m, id, false);
    if (!st) return std::unexpected(std::move(st.error()));
    // Conditions are added in sequence to the read by key: the tenant first, then the row
    // classification. Each step consumes the statement of the one before and can fail.
    auto scoped = append_tenant_predicate(m, std::move(*st), tenant_id);
    if (!scoped) return std::unexpected(std::move(scoped.error()));
    // A thread without a clearance counts as Public, so the explained SQL can differ between
    // callers.
    const auto clearance = current_caller_clearance().value_or(DataClassification::Public);
    auto spliced = splice_row_classification_predicate(m, std::move(*scoped), static_cast<std::uint8_t>(clearance));
    if (!spliced) return std::unexpected(std::move(spliced.error()));
    return explanation_of(std::move(spliced->sql), spliced->params);
  }
  if (operation == "update") {
    auto pred = update_tenant_predicate(m, pk, id, tenant_id);
    core::ValueMap patch(fields);
    // The key selects the row through the predicate, so it is taken out of the values to set.
    patch.remove(pk);
    // build_update_sql takes the result of this check as an argument, so the check cannot be left
    // out or moved behind it.
    auto guard = check_update_tenant_consistency(m, pred.tenant_column);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto st = build_update_sql(m, &pred.filter, core::Value(std::move(patch)), *guard);
    if (!st) return std::unexpected(std::move(st.error()));
    return explanation_of(std::move(st->sql), st->params);
  }
  if (operation == "delete") {
    auto st = build_delete_sql(m, id);
    if (!st) return std::unexpected(std::move(st.error()));
    // Repackaged because append_tenant_predicate works on a Statement and the builder returns its
    // own delete type.
    auto scoped = append_tenant_predicate(m, Statement{std::move(st->sql), std::move(st->params)}, tenant_id);
    if (!scoped) return std::unexpected(std::move(scoped.error()));
    return explanation_of(std::move(scoped->sql), scoped->params);
  }
  return std::unexpected(Err::config(fmt::format(
      "unknown operation '{}': valid operations are 'insert', 'select', 'update', 'delete'", operation)));
}

// Collects problems as warnings where explain_query stops at the first. An unregistered model is
// the one error returned; a failed build becomes a warning, so callers have to look at valid.
std::expected<DryRunResult, Err> dry_run(const Vuzuvozu& engine, std::string_view name, std::string_view operation,
                                         const core::ValueMap* data, std::optional<std::string_view> tenant_id) {
  const auto model_ptr = engine.registered_model(name);
  if (!model_ptr) return std::unexpected(not_registered(name));
  const ModelDefinition& m = *model_ptr;
  DryRunResult out;
  if (data) {
    for (const auto& [key, value] : *data) {
      if (!m.field_by_name(key.view())) {
        out.warnings.push_back(fmt::format("unknown field '{}' not in model '{}'", key.view(), m.name()));
      }
    }
  }
  if (operation == "insert" || operation == "create") {
    for (const auto& f : m.fields()) {
      if (!f.required || f.primary_key || f.auto_managed) continue;
      // With a tenant passed, the tenant column is not reported as missing, because explain_query
      // injects its value.
      if (m.is_multi_tenant() && tenant_id && f.name == m.tenant_column()) continue;
      if (!data || !data->contains(f.name)) out.warnings.push_back(fmt::format("required field '{}' is missing", f.name));
    }
  }
  auto explained = explain_query(engine, name, operation, data, tenant_id);
  if (explained) {
    out.explanation = std::move(*explained);
    // Valid needs both a built statement and an empty warning list: an unknown field makes the
    // result invalid even though its SQL is there to read.
    out.valid = out.warnings.empty();
  } else {
    out.warnings.push_back("query build failed: " + explained.error().display());
  }
  return out;
}

// Statements run one after another on the main pool and stop at the first failure. No transaction
// is opened here, so the error names the failed statement to show how far the work got. The key
// upgrade comes last because it needs the table to exist.
std::expected<void, Err> Vuzuvozu::create_table(const ModelDefinition& bound_model) {
  auto statements = build_create_table_sql(bound_model);
  if (!statements) return std::unexpected(std::move(statements.error()));
  for (const auto& statement : *statements) {
    if (auto r = sql::execute_schema_statement(*state_->main, statement); !r) {
      return std::unexpected(Err::ddl_failed(sql::log_safe_error(r.error()), statement));
    }
  }
  // A table made before its key held within the tenant gets that key.
  if (auto upgraded = upgrade_key_within_tenant(*this, bound_model); !upgraded) {
    return std::unexpected(std::move(upgraded.error()));
  }
  return {};
}

// Reads server answers and, through accepted_number, environment settings. from_chars takes no
// leading "+", so one is removed by hand: " +151 " gives 151, while "++5", "-1", "1.5" and an
// empty text give nothing.
std::optional<std::uint32_t> parse_server_capacity(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone do not mean the number fits: "4294967296" is out of range and gives nothing
  // instead of a wrapped value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::expected<std::uint32_t, Err> Vuzuvozu::read_server_max_connections() {
  const Dialect d = state_->dialect;
  // SQLite has no server to ask; 5 is also the Auto default in resolve_open_pool_size.
  if (d == Dialect::Sqlite) return 5;
  const bool pg = d == Dialect::Postgres;
  auto rows = state_->main->query(pg ? "SHOW max_connections" : "SHOW VARIABLES LIKE 'max_connections'");
  if (!rows) return std::unexpected(Err::from_driver(std::move(rows.error())));
  if (rows->empty()) return std::unexpected(Err::database(sql::SqlError(sql::SqlErrorKind::Decode, main_pool().backend(),
                                                                      "the capacity query returned no row")));
  // PostgreSQL answers with the value as its single column, MySQL with the variable's name and
  // then its value.
  auto text = rows->front().get_text(std::size_t{pg ? 0u : 1u});
  if (!text) return std::unexpected(Err::from_driver(std::move(text.error())));
  if (auto n = parse_server_capacity(*text)) return *n;
  // An answer that is no number is not an error: the fallback is returned after a warning, and the
  // trimming here only tidies the logged text.
  std::string_view trimmed = *text;
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
  RUDIVIR_LOG(core::LogLevel::Warn, "dudirar_evuvozaz::connection",
              pg ? "failed to parse max_connections from PostgreSQL, falling back to 100"
                 : "failed to parse max_connections from MySQL, falling back to 151",
              {"raw_value", trimmed});
  return pg ? 100u : 151u;
}

// Computes a size and leaves the open pools as they are. Fixed and PerWorker do not depend on the
// server, so it is not asked and the 0 passed as capacity goes unused. Auto costs one query: 151
// connections with 1 worker give 105.7, so 105.
std::expected<std::uint32_t, Err> Vuzuvozu::resolve_pool_size(std::optional<PoolSize> size) {
  const PoolSize strategy = size.value_or(state_->config.pool_size);
  if (strategy.kind != PoolSize::Kind::Auto) return pool_size_for_capacity(strategy, 0);
  auto capacity = read_server_max_connections();
  if (!capacity) return std::unexpected(std::move(capacity.error()));
  return pool_size_for_capacity(strategy, *capacity);
}

ExactCollation exact_collation_for_version(std::string_view version) {
  // Tested by name before a number is read: MariaDB versions such as 10.11 would otherwise pass
  // the MySQL comparison below.
  if (version.find("MariaDB") != std::string_view::npos) return ExactCollation::NopadBin;
  unsigned major = 0, minor = 0, patch = 0;
  const char* p = version.data();
  const char* end = p + version.size();
  // from_chars stops at the first non-digit, so "8.0.36-log" yields patch 36 and the suffix is
  // ignored. p moves on success alone.
  auto number = [&](unsigned& out) {
    auto [next, ec] = std::from_chars(p, end, out);
    if (ec != std::errc()) return false;
    p = next;
    return true;
  };
  auto dot = [&] {
    if (p == end || *p != '.') return false;
    ++p;
    return true;
  };
  if (!number(major) || !dot() || !number(minor) || !dot() || !number(patch)) return ExactCollation::Bin;
  // "8.0.16" gives Bin, while "8.0.17" and "8.4.0" give Bin0900. A text without three numbers,
  // such as "8.0", has already returned Bin.
  const bool no_pad = major > 8 || (major == 8 && (minor > 0 || patch >= 17));
  return no_pad ? ExactCollation::Bin0900 : ExactCollation::Bin;
}

ExactCollation mysql_exact_collation(sql::Pool& pool) {
  // A version that cannot be read keeps utf8mb4_bin, which every server has; the
  // comparisons stay binary, only trailing spaces go unseen.
  auto rows = pool.query("SELECT VERSION()");
  if (!rows || rows->empty()) return ExactCollation::Bin;
  auto version = rows->front().get_text(std::size_t{0});
  return version ? exact_collation_for_version(*version) : ExactCollation::Bin;
}

// Reports and does not decide: no outcome closes the pool or reaches the caller. The query goes
// through the pool, so the answer describes the one session that served it. role tells the primary
// and the replica apart in the log.
void verify_mysql_session_tls(sql::Pool& pool, std::string_view role) {
  constexpr std::string_view kTarget = "dudirar_evuvozaz::connection";
  auto rows = pool.query("SHOW STATUS LIKE 'Ssl_cipher'");
  if (!rows) {
    const std::string text = "mysql.connection.tls.unknown: could not determine whether the session is encrypted: " +
                             redact::mask_url_credentials(rows.error().message());
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, text, {"role", role});
    return;
  }
  if (rows->empty()) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
                "mysql.connection.tls.unknown: `SHOW STATUS LIKE 'Ssl_cipher'` returned no row; the session's "
                "encryption state was not determined",
                {"role", role});
    return;
  }
  // Column 0 holds the variable's name, column 1 its value.
  auto cipher = rows->front().get_text(std::size_t{1});
  if (!cipher) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
                "mysql.connection.tls.unknown: the `Ssl_cipher` status value could not be decoded; the session's "
                "encryption state was NOT determined (this is not a report that the session is unencrypted)",
                {"role", role}, {"error", cipher.error().message()});
    return;
  }
  // An empty cipher name is the server's way of saying that the session has no TLS. It is kept
  // apart from the three cases above, where the state is unknown.
  if (cipher->empty()) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
                "mysql.connection.tls.plaintext: the MySQL session is NOT encrypted \u2014 credentials and query data "
                "cross the network in the clear. Set `ssl-mode=REQUIRED` (or stricter) in the connection URL, or "
                "VUZUVOZU_MYSQL_SSL_POLICY=require-tls, to refuse this connection instead.",
                {"tls", false}, {"role", role});
    return;
  }
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "mysql.connection.tls.negotiated", {"tls", true}, {"role", role},
              {"cipher", *cipher});
}

// Builds the result and logs it in one step from the same numbers. The counts are taken as passed
// and not checked against each other. The warning depends on failed alone, so it can appear
// without an error text and then says "unknown".
BulkResult bulk_result_event(std::string_view operation, std::string_view model, std::int64_t attempted,
                             std::int64_t succeeded, std::int64_t failed, std::optional<std::string_view> first_error) {
  BulkResult out;
  out.model = std::string(model);
  out.operation = operation;
  out.attempted = attempted;
  out.succeeded = succeeded;
  out.failed = failed;
  if (first_error) {
    // Redaction sees the whole text before the cut; cutting first could leave half of a value that
    // redaction no longer recognises.
    std::string text = redact::redact_driver_error(*first_error);
    // At most 256 characters, never cutting one in half.
    std::size_t chars = 0, i = 0;
    while (i < text.size() && chars < 256) {
      const auto lead = static_cast<unsigned char>(text[i]);
      // Steps by the length the lead byte announces: below 0x80 one byte, below 0xE0 two, below
      // 0xF0 three, else four. A text of 300 two-byte characters is cut at byte 512, after 256
      // characters.
      i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      ++chars;
    }
    // i can pass the end when the last sequence is incomplete; the text is then left whole instead
    // of being lengthened.
    if (i < text.size()) text.resize(i);
    out.first_error = std::move(text);
  }
  constexpr std::string_view kTarget = "dudirar_evuvozaz::nodes::bulk";
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "vuzuvozu.bulk.complete", {"operation", operation}, {"model", model},
              {"attempted", attempted}, {"succeeded", succeeded}, {"failed", failed});
  if (failed > 0) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "vuzuvozu.bulk.partial_failure", {"operation", operation},
                {"model", model}, {"attempted", attempted}, {"failed", failed},
                {"first_error", out.first_error ? std::string_view(*out.first_error) : std::string_view("unknown")});
  }
  return out;
}

// Puts fresh credentials into the open pools. The result tells the periodic task whether to go on:
// failures are logged and return true, so the next round tries again, and a closed main pool is
// the one case that returns false.
bool Vuzuvozu::refresh_credentials() {
  constexpr std::string_view kTarget = "dudirar_evuvozaz::connection";
  if (state_->main->closed()) return false;
  const auto& provider = state_->config.credential_provider;
  if (!provider) return true;
  // Starts as an error so that the variable exists outside the try block, which then has to
  // enclose nothing but the provider call.
  std::expected<std::optional<SecretText>, std::string> provided = std::unexpected(std::string());
  try {
    provided = provider();
  } catch (...) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
                "vuzuvozu.credentials.refresh_failed: provider panicked (redacted); retaining previous credentials");
    return true;
  }
  // connect passes the provider's text on in its error; here the log gets a fixed message instead.
  if (!provided) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
                "vuzuvozu.credentials.refresh_failed: provider returned an error (redacted); retaining previous "
                "credentials");
    return true;
  }
  if (!*provided) return true;  // nothing offered: keep what the pools have
  auto options = connect_options_from_dsn((*provided)->view(), state_->config.mysql_ssl_policy);
  if (!options) {
    // This error text can go into the log because connect_options_from_dsn keeps the DSN out of
    // its messages.
    const std::string text = "vuzuvozu.credentials.refresh_failed: " + options.error().display() +
                             "; retaining previous credentials";
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, text);
    return true;
  }
  // The main pool goes first and its refusal ends the round, so the other pools are not moved to
  // credentials it turned down.
  if (auto r = state_->main->replace_url(options->view()); !r) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
                "vuzuvozu.credentials.refresh_failed: the pool refused the new connection options (redacted); "
                "retaining previous credentials");
    return true;
  }
  if (state_->lightweight) (void)state_->lightweight->replace_url(options->view());
  if (state_->replica && state_->replica_url) {
    // Starts from the stored replica URL and the provider's own DSN, then checks the result by
    // itself, because the replica URL can carry a different query. A failure here leaves the main
    // pool on the new credentials and the replica on the old ones.
    auto spliced = splice_replica_credentials(*state_->replica_url, (*provided)->view());
    auto replica = spliced ? connect_options_from_dsn(spliced->view(), state_->config.mysql_ssl_policy)
                           : std::unexpected(spliced.error());
    if (!replica || !state_->replica->replace_url(replica->view())) {
      RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
                  "vuzuvozu.credentials.refresh_failed: replica credential splice failed (redacted); retaining "
                  "previous replica credentials");
    }
  }
  RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "vuzuvozu.credentials.refreshed: pool credentials rotated");
  return true;
}

// Ends the tasks before the pools, so a round that was waited for does not lose its pool midway.
// On an executor thread the wait is skipped; a later probe or refresh then returns false when it
// finds its pool closed. On a snapshot handle background is null and owns_pools is false, so the
// call does nothing.
void Vuzuvozu::close() {
  if (auto& tasks = state_->background) {
    tasks->stop.cancel();
    // An executor thread must not block on tasks that may need it to finish.
    if (!core::async::on_executor_pool_thread()) {
      std::unique_lock lock(tasks->mu);
      // The condition is tested under mu, the lock a finishing task takes to count itself off, so
      // the last notification cannot be missed.
      tasks->idle.wait(lock, [&] { return tasks->running == 0; });
    }
  }
  if (!state_->owns_pools) return;
  if (state_->lightweight) state_->lightweight->close();
  if (state_->replica) state_->replica->close();
  state_->main->close();
}

// Makes a second handle on the engine's pools with its own copy of the model registry; models
// registered later on one side are not seen by the other. background is left null, so dropping the
// copy cancels none of the engine's tasks.
Vuzuvozu Vuzuvozu::share_with_model_snapshot() const {
  auto copy = std::make_shared<State>();
  copy->monitor = state_->monitor;
  copy->leaks = state_->leaks;
  copy->config = state_->config;
  copy->dialect = state_->dialect;
  copy->exact_collation = state_->exact_collation;
  copy->identity_key = state_->identity_key;
  copy->main = state_->main;
  copy->lightweight = state_->lightweight;
  copy->replica = state_->replica;
  // Copies the pointer and not the flag, so the probes of the original engine keep steering
  // read_pool on this handle.
  copy->replica_healthy = state_->replica_healthy;
  copy->replica_url = state_->replica_url;
  copy->owns_pools = false;
  copy->query_cache = state_->query_cache;
  {
    // Rules, models and derived models are copied under one lock so that they match each other.
    // The poisoned set has its own lock, taken after this one is released, so the two are not held
    // together here.
    std::lock_guard lock(state_->models_mu);
    copy->validation = state_->validation;
    copy->models = state_->models;
    copy->derived_models = state_->derived_models;
  }
  {
    std::lock_guard lock(state_->poisoned_mu);
    copy->poisoned = state_->poisoned;
  }
  return Vuzuvozu(std::move(copy));
}

// Stops at the first unknown name and reports its position in the list, counted from 0, with a
// fingerprint in place of the name. An empty list passes.
std::expected<void, Err> check_required_field_names(const ModelDefinition& model, std::span<const std::string> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!model.field_by_name(names[i])) {
      return std::unexpected(Err::required_field_unavailable(model.name(), i, classified_fingerprint(names[i]),
                                                             RequiredFieldUnavailableReason::UnknownField));
    }
  }
  return {};
}

}  // namespace rudivir::dudirar_evuvozaz
