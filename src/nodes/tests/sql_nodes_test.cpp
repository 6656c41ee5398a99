// The SQL nodes against SQLite files and the PostgreSQL and MariaDB test servers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <typeindex>

#include <fmt/format.h>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/execution_context.h"
#include "nodes/data/sql_nodes.h"
#include "nodes/tests/json_fixture.h"
#include "runtime/resource_registry.h"

namespace rudivir::nodes::data {
namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using testing::json;
using testing::json_map;

enum class Db { Sqlite, Postgres, MySql };

std::string db_name(const ::testing::TestParamInfo<Db>& info) {
  switch (info.param) {
    case Db::Sqlite: return "Sqlite";
    case Db::Postgres: return "Postgres";
    case Db::MySql: return "MySql";
  }
  return "?";
}

std::string unique(std::string_view prefix) {
  static std::atomic<int> n{0};
  return fmt::format("{}_{}_{}", prefix, ::getpid(), n.fetch_add(1));
}

// Each test runs with a registry of its own in the context's extensions.
struct Harness {
  std::shared_ptr<SqlPoolRegistry> registry;
  core::ExecutionContext ctx;

  explicit Harness(std::size_t capacity = kProcessPoolCapacity)
      : registry(std::make_shared<SqlPoolRegistry>(capacity)) {
    auto ext = std::make_shared<core::Extensions>();
    ext->set_shared(std::type_index(typeid(SqlPoolRegistry)), registry);
    ctx.extensions = ext;
  }

  template <class NodeT>
  std::expected<ValueMap, NodeError> run(const ValueMap& config, ValueMap inputs) {
    auto node = NodeT::create(config.clone());
    if (!node) return std::unexpected(node.error());
    const auto* async = (*node)->as_async();
    auto done = core::async::block_on(core::async::ThreadPoolHost::shared(), async->execute_async(ctx, std::move(inputs)));
    EXPECT_TRUE(done.has_value());
    return done ? std::move(*done) : std::unexpected(NodeError::internal("block_on"));
  }
};

std::string error_text(const std::expected<ValueMap, NodeError>& r) {
  return r ? std::string("ok") : r.error().message();
}

class SqlNodes : public ::testing::TestWithParam<Db> {
 protected:
  void SetUp() override {
    switch (GetParam()) {
      case Db::Sqlite:
        dir_ = std::filesystem::temp_directory_path() / unique("sqlnodes");
        std::filesystem::create_directories(dir_);
        url_ = fmt::format("sqlite://{}/t.db", dir_.string());
        break;
      case Db::Postgres:
      case Db::MySql: {
        const char* v = std::getenv(GetParam() == Db::Postgres ? "RUDIVIR_TEST_POSTGRES_URL" : "RUDIVIR_TEST_MYSQL_URL");
        if (!v) {
          const char* ci = std::getenv("CI");
          if (ci && std::string_view(ci) == "true") FAIL() << "test database not available under CI=true";
          GTEST_SKIP() << "test database not available";
        }
        url_ = v;
        break;
      }
    }
    key_ = unique("pool");
    table_ = unique("t");
  }
  void TearDown() override {
    if (!url_.empty()) {
      (void)h_.run<SQLQueryNode>({}, ValueMap{{"pool", Value(key_)}, {"query", Value("DROP TABLE IF EXISTS " + table_)}});
      unregister_pool(*h_.registry, key_);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  ValueMap conn_config() const {
    return ValueMap{{"connection_string", Value(url_)}, {"pool_key", Value(key_)}, {"max_connections", Value(3)}};
  }
  std::expected<ValueMap, NodeError> action(std::string_view a) {
    return h_.run<DatabaseConnectionNode>(conn_config(), ValueMap{{"action", Value(a)}});
  }
  std::expected<ValueMap, NodeError> query(std::string sql, Value params = Value(), ValueMap config = {}) {
    ValueMap in{{"pool", Value(key_)}, {"query", Value(sql)}};
    if (!params.is_null()) in.insert("params", std::move(params));
    return h_.run<SQLQueryNode>(config, std::move(in));
  }
  // The back end's own placeholders for positional parameters.
  std::string ph(int n) const { return GetParam() == Db::MySql ? "?" : fmt::format("${}", n); }
  std::expected<ValueMap, NodeError> txn(ValueMap inputs) {
    inputs.insert("pool", Value(key_));
    return h_.run<SQLTransactionNode>({}, std::move(inputs));
  }
  std::int64_t count() {
    auto r = query("SELECT COUNT(*) AS n FROM " + table_);
    EXPECT_TRUE(r) << error_text(r);
    return r ? *r->get("rows")->array_unchecked()[0].as_object()->get("n")->as_integer() : -1;
  }
  void create_table() {
    ASSERT_TRUE(action("connect"));
    auto r = query(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, name TEXT, score DOUBLE PRECISION, data {})",
                               table_, GetParam() == Db::Postgres ? "BYTEA" : "BLOB"));
    ASSERT_TRUE(r) << error_text(r);
  }

  Harness h_;
  std::filesystem::path dir_;
  std::string url_, key_, table_;
};

TEST_P(SqlNodes, ConnectionLifecycle) {
  auto before = action("pool_status");
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, json_map(fmt::format(R"({{"connected": false, "pool_key": "{}", "pool_size": 0,
      "idle_connections": 0, "latency_ms": 0, "driver": "none"}})", key_)));

  auto connected = action("connect");
  ASSERT_TRUE(connected) << error_text(connected);
  const char* driver = GetParam() == Db::Sqlite ? "sqlite" : GetParam() == Db::Postgres ? "postgres" : "mysql";
  EXPECT_EQ(*connected, json_map(fmt::format(R"({{"connected": true, "pool_key": "{}", "pool_size": 3,
      "idle_connections": 0, "latency_ms": 0, "driver": "{}"}})", key_, driver)));

  auto status = action("pool_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status->get("driver"), Value("detected"));
  EXPECT_GE(*status->get("pool_size")->as_integer(), 1);

  auto ping = action("ping");
  ASSERT_TRUE(ping) << error_text(ping);
  EXPECT_EQ(*ping->get("connected"), Value(true));

  auto pool = h_.registry->get(key_);
  ASSERT_TRUE(pool);
  for (int i = 0; i < 2; ++i) {
    auto gone = action("disconnect");
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone->get("driver"), Value("none"));
    EXPECT_EQ(*gone->get("connected"), Value(false));
  }
  EXPECT_FALSE(pool->acquire()) << "a disconnected pool lends no connection";
  EXPECT_EQ(error_text(action("ping")),
            fmt::format("node execution failed: no pool registered under key '{}'", key_));
}

TEST_P(SqlNodes, QueryBindsParametersAndConvertsRows) {
  create_table();
  auto inserted = query(fmt::format("INSERT INTO {} (id, name, score, data) VALUES ({}, {}, {}, {})", table_, ph(1),
                                    ph(2), ph(3), ph(4)),
                        Value(core::ValueArray{Value(1), Value("ann"), Value(1.5), Value::from_bytes("\x01\x02")}));
  ASSERT_TRUE(inserted) << error_text(inserted);
  EXPECT_EQ(*inserted->get("rows"), json("[]"));
  EXPECT_EQ(*inserted->get("columns"), json("[]"));
  // Named style, one name used twice; an array parameter travels as its JSON text.
  auto named = query("INSERT INTO " + table_ + " (id, name, score) VALUES (:id, :name, :id)",
                     json(R"({"id": 2, "name": ["x", {"k": null}]})"));
  ASSERT_TRUE(named) << error_text(named);
  ASSERT_TRUE(query(fmt::format("INSERT INTO {} (id, name) VALUES ({}, {})", table_, ph(1), ph(2)), json(R"([3, null])")));

  auto rows = query("SELECT id, name, score, data FROM " + table_ + " ORDER BY id");
  ASSERT_TRUE(rows) << error_text(rows);
  EXPECT_EQ(*rows->get("columns"), json(R"(["id", "name", "score", "data"])"));
  EXPECT_EQ(*rows->get("row_count"), Value(3));
  const auto& list = rows->get("rows")->array_unchecked();
  ASSERT_EQ(list.size(), 3u);
  ValueMap first{{"id", Value(1)}, {"name", Value("ann")}, {"score", Value(1.5)}, {"data", Value::from_bytes("\x01\x02")}};
  EXPECT_EQ(list[0], Value(std::move(first)));
  EXPECT_EQ(*list[1].as_object()->get("name"), Value(R"(["x",{"k":null}])"));
  EXPECT_EQ(*list[1].as_object()->get("score"), Value(2.0));
  EXPECT_EQ(*list[2].as_object()->get("name"), Value());

  // max_rows bounds what is returned, never the columns; a negative one is no bound.
  auto none = query("SELECT id FROM " + table_, Value(), ValueMap{{"max_rows", Value(0)}});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none->get("row_count"), Value(0));
  EXPECT_EQ(*none->get("columns"), json(R"(["id"])"));
  auto all = query("SELECT id FROM " + table_, Value(), ValueMap{{"max_rows", Value(-1)}});
  ASSERT_TRUE(all);
  EXPECT_EQ(*all->get("row_count"), Value(3));

  // A driver failure names the log-safe text; a named placeholder without a value fails first.
  auto bad = query("SELECT * FROM no_such_table_here");
  EXPECT_TRUE(error_text(bad).starts_with("node execution failed: query execution failed: ")) << error_text(bad);
  EXPECT_EQ(error_text(query("SELECT :x", json("[1]"))),
            "invalid input 'params': expected object with key 'x', got missing key 'x'");
}

TEST_P(SqlNodes, StatementListCommitsOrRollsBackAsOne) {
  create_table();
  auto q = [&](std::string sql) { return Value(ValueMap{{"query", Value(sql)}}); };
  const std::string ins = fmt::format("INSERT INTO {} (id, name) VALUES ({}, {})", table_, ph(1), ph(2));
  auto with = [&](int id) {
    return Value(ValueMap{{"query", Value(ins)}, {"params", Value(core::ValueArray{Value(id), Value("n")})}});
  };
  auto ok = txn(ValueMap{{"action", Value("begin_and_execute")},
                         {"queries", Value(core::ValueArray{with(1), with(2), q("UPDATE " + table_ + " SET name = 'm'")})}});
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_EQ(*ok->get("status"), Value("committed"));
  EXPECT_EQ(*ok->get("rows_affected"), Value(4));
  EXPECT_TRUE(ok->get("transaction_id")->as_str()->starts_with("txn_"));
  EXPECT_EQ(ok->get("transaction_id")->as_str()->size(), 40u);
  EXPECT_EQ(*ok->get("results")->array_unchecked()[2].as_object(),
            json_map(R"({"query_index": 2, "rows_affected": 2, "status": "ok"})"));

  struct Case {
    core::ValueArray queries;
    std::string error;
  };
  const Case cases[] = {
      {{with(3), with(1)}, "node execution failed: transaction query 1 failed (rolled back): "},
      {{with(3), Value("x")}, "invalid input 'queries': expected array of objects with 'query' key, got non-object at index 1"},
      {{with(3), Value(ValueMap{{"params", json("[]")}})},
       "invalid input 'queries[1].query': expected string, got missing or non-string"},
  };
  for (const Case& c : cases) {
    auto r = txn(ValueMap{{"action", Value("begin_and_execute")}, {"queries", Value(c.queries)}});
    EXPECT_TRUE(error_text(r).starts_with(c.error)) << error_text(r);
    EXPECT_EQ(count(), 2) << "the first statement was rolled back: " << c.error;
  }
}

TEST_P(SqlNodes, StatementListRunsAtTheConfiguredIsolationLevel) {
  create_table();
  // What the server says the running transaction's level is (SQLite's are all serializable).
  const std::string_view levels[][2] = {{"serializable", "serializable"},
                                        {"RepeatableRead", "repeatable read"},
                                        {"read_committed", "read committed"}};
  int id = 0;
  for (const auto& [config, expected] : levels) {
    ++id;
    core::ValueArray queries;
    auto q = [&](std::string sql) { queries.push_back(Value(ValueMap{{"query", Value(std::move(sql))}})); };
    switch (GetParam()) {
      case Db::Postgres:
        q(fmt::format("INSERT INTO {} (id, name) VALUES ({}, current_setting('transaction_isolation'))", table_, id));
        break;
      case Db::MySql:
        q(fmt::format("INSERT INTO {} (id, name) VALUES ({}, LOWER(REPLACE(@@tx_isolation, '-', ' ')))", table_, id));
        break;
      case Db::Sqlite:
        q(fmt::format("INSERT INTO {} (id, name) VALUES ({}, '{}')", table_, id, expected));
        break;
    }
    auto ran = h_.run<SQLTransactionNode>(ValueMap{{"isolation_level", Value(config)}},
                                          ValueMap{{"pool", Value(key_)}, {"action", Value("begin_and_execute")},
                                                   {"queries", Value(std::move(queries))}});
    ASSERT_TRUE(ran) << config << ": " << error_text(ran);
    auto row = query(fmt::format("SELECT name FROM {} WHERE id = {}", table_, id));
    ASSERT_TRUE(row) << error_text(row);
    EXPECT_EQ(row->get("rows")->array_unchecked()[0].as_object()->get("name")->debug(), Value(expected).debug()) << config;
  }
  // The level held for that transaction only: a plain statement afterwards runs at the default.
  if (GetParam() == Db::Postgres) {
    auto plain = query("SELECT current_setting('transaction_isolation') AS level");
    ASSERT_TRUE(plain) << error_text(plain);
    EXPECT_EQ(*plain->get("rows")->array_unchecked()[0].as_object()->get("level"), Value("read committed"));
  }
}

TEST_P(SqlNodes, SingleStatementActionsNeverLeaveATransactionOpen) {
  create_table();
  auto begun = txn(ValueMap{{"action", Value("begin")}});
  ASSERT_TRUE(begun) << error_text(begun);
  EXPECT_EQ(*begun->get("status"), Value("begun"));
  // The connection went back with its transaction rolled back, so this insert commits on its own.
  ASSERT_TRUE(query("INSERT INTO " + table_ + " (id) VALUES (1)"));
  auto committed = txn(ValueMap{{"action", Value("commit")}, {"transaction_id", Value("anything")}});
  // SQLite refuses a COMMIT without a transaction; the servers accept it.
  if (GetParam() == Db::Sqlite)
    EXPECT_TRUE(error_text(committed).starts_with("node execution failed: failed to commit transaction: "));
  else
    EXPECT_TRUE(committed) << error_text(committed);
  EXPECT_EQ(count(), 1);
}

TEST_P(SqlNodes, FailedReconnectKeepsThePoolAndReconnectDisplacesIt) {
  ASSERT_TRUE(action("connect"));
  auto old = h_.registry->get(key_);
  ValueMap bad{{"connection_string", Value("postgres://nobody:wrong@127.0.0.1:1/none")},
               {"pool_key", Value(key_)}, {"connect_timeout_ms", Value(2000)}};
  EXPECT_EQ(error_text(h_.run<DatabaseConnectionNode>(bad, ValueMap{{"action", Value("connect")}})),
            "node execution failed: failed to connect to database (check connection string and network)");
  EXPECT_EQ(h_.registry->get(key_), old);
  ASSERT_TRUE(old->acquire());

  ASSERT_TRUE(action("connect"));
  auto newer = h_.registry->get(key_);
  EXPECT_NE(newer, old);
  EXPECT_FALSE(old->acquire()) << "the displaced pool is closed";
  // A late removal on behalf of the older pool leaves the newer one registered.
  EXPECT_FALSE(h_.registry->remove_if_same(key_, old));
  EXPECT_EQ(h_.registry->get(key_), newer);
}

TEST_P(SqlNodes, StatementTimeOutCancelsTheStatement) {
  ASSERT_TRUE(action("connect"));
  auto pool = h_.registry->get(key_);
  const char* slow = GetParam() == Db::Postgres ? "SELECT pg_sleep(30)"
                     : GetParam() == Db::MySql
                         ? "SELECT SLEEP(30)"
                         : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) "
                           "SELECT MAX(x) FROM c";
  const auto closed_before = pool->stats().connections_closed;
  auto r = query(slow, Value(), ValueMap{{"timeout_ms", Value(200)}});
  EXPECT_EQ(error_text(r), "node execution timed out after 200ms");
  // The statement stops within moments (not after its 30 seconds) and its connection,
  // in an unknown state, is discarded instead of lent again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (pool->stats().connections_closed == closed_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(pool->stats().connections_closed, closed_before);
  auto after = query("SELECT 1 AS one");
  ASSERT_TRUE(after) << error_text(after);
  EXPECT_EQ(*after->get("rows"), json(R"([{"one": 1}])"));
}

INSTANTIATE_TEST_SUITE_P(Backends, SqlNodes, ::testing::Values(Db::Sqlite, Db::Postgres, Db::MySql), db_name);

TEST(SqlNodesQueryTimeout, TimedOutStatementFailsWithTimeout) {
  Harness h;
  auto dir = std::filesystem::temp_directory_path() / unique("sqltimeout");
  std::filesystem::create_directories(dir);
  ValueMap config{{"connection_string", Value(fmt::format("sqlite://{}/t.db", dir.string()))},
                  {"pool_key", Value("k")}};
  ASSERT_TRUE(h.run<DatabaseConnectionNode>(config, ValueMap{{"action", Value("connect")}}));
  // A recursive count that runs for minutes.
  const std::string slow =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000000) SELECT MAX(x) FROM c";
  const auto start = std::chrono::steady_clock::now();
  auto r = h.run<SQLQueryNode>(ValueMap{{"timeout_ms", Value(150)}}, ValueMap{{"pool", Value("k")}, {"query", Value(slow)}});
  EXPECT_EQ(error_text(r), "node execution timed out after 150ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  unregister_pool(*h.registry, "k");
  std::filesystem::remove_all(dir);
}

TEST(SqlPoolRegistry, CapacityRefusesNewKeysOnly) {
  Harness h(2);
  auto connect = [&](std::string key) {
    return h.run<DatabaseConnectionNode>(
        ValueMap{{"connection_string", Value("sqlite::memory:")}, {"pool_key", Value(key)}},
        ValueMap{{"action", Value("connect")}});
  };
  ASSERT_TRUE(connect("a"));
  ASSERT_TRUE(connect("b"));
  EXPECT_EQ(error_text(connect("c")),
            "node execution failed: cannot register pool 'c': pool registry capacity exceeded (max 2 pools)");
  EXPECT_TRUE(connect("a")) << "a present key is replaced whatever the count";
  unregister_pool(*h.registry, "b");
  EXPECT_TRUE(connect("c"));
  EXPECT_EQ(h.registry->size(), 2u);
  unregister_pool(*h.registry, "a");
  unregister_pool(*h.registry, "c");
}

// A harness whose runs carry a runtime resource registry of the given capacity.
struct LifecycleHarness : Harness {
  std::shared_ptr<runtime::ResourceRegistry> resources;

  explicit LifecycleHarness(std::size_t capacity) : resources(std::make_shared<runtime::ResourceRegistry>(capacity)) {
    auto ext = std::make_shared<core::Extensions>(*ctx.extensions);
    ext->set(runtime::ResourceRegistryHandle{resources});
    ctx.extensions = ext;
  }
  std::expected<ValueMap, NodeError> connect(std::string key, std::string action = "connect") {
    return run<DatabaseConnectionNode>(
        ValueMap{{"connection_string", Value("sqlite::memory:")}, {"pool_key", Value(std::move(key))}},
        ValueMap{{"action", Value(std::move(action))}});
  }
  void shutdown() {
    core::async::block_on(core::async::ThreadPoolHost::shared(), resources->shutdown_all());
  }
};

TEST(SqlPoolLifecycle, PoolsAreClosedByTheRuntimesResourceRegistry) {
  LifecycleHarness h(8);
  ASSERT_TRUE(h.connect("a"));
  ASSERT_TRUE(h.connect("b"));
  ASSERT_TRUE(h.connect("a")) << "a reconnect replaces the entry in place";
  EXPECT_EQ(h.resources->count_now(), 2u);
  ASSERT_TRUE(h.connect("b", "disconnect"));
  EXPECT_EQ(h.resources->count_now(), 1u);
  EXPECT_EQ(h.registry->get("b"), nullptr);

  PoolHandle a = h.registry->get("a");
  ASSERT_NE(a, nullptr);
  h.shutdown();
  EXPECT_TRUE(a->closed());
  EXPECT_EQ(h.registry->get("a"), nullptr);
  EXPECT_EQ(h.resources->count_now(), 0u);
}

TEST(SqlPoolLifecycle, StaleResourceNeverTakesANewerPool) {
  LifecycleHarness h(8);
  ASSERT_TRUE(h.connect("k"));
  PoolHandle first = h.registry->get("k");
  // A reconnect in a run without a resource registry: the first pool is displaced and
  // closed, its resource stays behind.
  Harness plain;
  plain.registry = h.registry;
  auto ext = std::make_shared<core::Extensions>();
  ext->set_shared(std::type_index(typeid(SqlPoolRegistry)), h.registry);
  plain.ctx.extensions = ext;
  ASSERT_TRUE(plain.run<DatabaseConnectionNode>(
      ValueMap{{"connection_string", Value("sqlite::memory:")}, {"pool_key", Value("k")}},
      ValueMap{{"action", Value("connect")}}));
  PoolHandle second = h.registry->get("k");
  ASSERT_NE(second, first);
  EXPECT_TRUE(first->closed());
  h.shutdown();
  EXPECT_EQ(h.registry->get("k"), second);
  EXPECT_FALSE(second->closed());
  unregister_pool(*h.registry, "k");
}

TEST(SqlPoolLifecycle, FullResourceRegistryLeavesThePoolUsable) {
  LifecycleHarness h(0);
  EXPECT_EQ(error_text(h.connect("k")),
            "node execution failed: cannot register pool resource 'k': resource registry capacity exceeded (max 0 "
            "resources)");
  ASSERT_NE(h.registry->get("k"), nullptr);
  auto ran = h.run<SQLQueryNode>({}, ValueMap{{"pool", Value("k")}, {"query", Value("SELECT 1 AS one")}});
  EXPECT_TRUE(ran) << error_text(ran);
  unregister_pool(*h.registry, "k");
}

TEST(SqlPoolSettings, LenientReadingAndDrivers) {
  auto s = read_pool_settings(json_map(
      R"({"max_connections": -1, "min_connections": 4294967296, "connect_timeout_ms": -1, "idle_timeout_ms": 5.0,
          "max_lifetime_ms": 2500, "pool_key": 7})"));
  EXPECT_EQ(s.max_connections, 5u);
  EXPECT_EQ(s.min_connections, 1u);
  EXPECT_EQ(s.connect_timeout, std::chrono::milliseconds(30'000));
  EXPECT_FALSE(s.idle_timeout);
  EXPECT_EQ(s.max_lifetime, std::chrono::milliseconds(2500));
  EXPECT_EQ(s.pool_key, "default");

  struct Case {
    std::string_view url, driver;
    bool memory;
  };
  const Case cases[] = {
      {"postgres://h/db", "postgres", false}, {"postgresql://h/db", "postgres", false},
      {"mysql://h/db", "mysql", false},       {"sqlite::memory:", "sqlite", true},
      {"sqlite://x.db?mode=memory", "sqlite", true}, {"SQLITE::MEMORY:", "unknown", true},
      {"mariadb://h/db", "unknown", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_driver(c.url), c.driver) << c.url;
    EXPECT_EQ(is_in_memory_sqlite(c.url), c.memory) << c.url;
  }
  // The sole connection of an in-memory pool is never recycled; with two the settings apply.
  PoolSettings one;
  one.max_connections = 1;
  EXPECT_EQ(pool_options(one, "sqlite::memory:").idle_timeout, std::chrono::milliseconds(0));
  one.max_connections = 2;
  EXPECT_EQ(pool_options(one, "sqlite::memory:").idle_timeout, std::chrono::milliseconds(600'000));

  PoolSettings env;
  env.connection_string_env = "RUDIVIR_TEST_UNSET_VARIABLE_X";
  EXPECT_EQ(resolve_connection_string(env).error().message(),
            "node execution failed: connection string not found: neither 'connection_string' config nor "
            "'RUDIVIR_TEST_UNSET_VARIABLE_X' environment variable is set");
}

TEST(SqlNamedParams, RewriteTable) {
  struct Case {
    std::string_view sql, params, out;
    std::size_t values;
  };
  const Case cases[] = {
      {"WHERE a = :a AND b = :a", R"({"a": 1})", "WHERE a = $1 AND b = $2", 2},
      {":id::text", R"({"id": 1})", "$1::text", 1},
      {"SELECT '10:30'", "{}", "SELECT '10:30'", 0},
      {"SELECT x::text FROM t", "{}", "SELECT x::text FROM t", 0},
      {"a = :x_1, b = :Y", R"({"x_1": 1, "Y": 2})", "a = $1, b = $2", 2},
  };
  for (const Case& c : cases) {
    auto params = json_map(c.params);
    auto r = rewrite_named_params(c.sql, &params);
    ASSERT_TRUE(r) << c.sql;
    EXPECT_EQ(r->sql, c.out);
    EXPECT_EQ(r->values.size(), c.values);
  }
  EXPECT_TRUE(has_named_params(":a"));
  EXPECT_FALSE(has_named_params("x::a"));
  EXPECT_FALSE(has_named_params("'10:30'"));
  auto q = rewrite_named_params("a = :a AND b = :a", nullptr, true);
  EXPECT_FALSE(q);
  auto params = json_map(R"({"a": 1})");
  EXPECT_EQ(rewrite_named_params("a = :a AND b = :a", &params, true)->sql, "a = ? AND b = ?");
}

TEST(SqlNodeInputs, ErrorsBeforeAnyDatabaseWork) {
  Harness h;
  struct Case {
    std::string_view type, config, inputs, error;
  };
  const Case cases[] = {
      {"conn", "{}", R"({"action": "Connect"})",
       "invalid input 'action': expected one of: connect, ping, disconnect, pool_status, got Connect"},
      {"conn", "{}", R"({"action": 1})", "missing required input: action"},
      {"query", "{}", R"({"query": "SELECT 1"})", "missing required input: pool"},
      {"query", "{}", R"({"pool": "nope", "query": "SELECT 1"})",
       "node execution failed: no pool registered under key 'nope'"},
      {"query", R"({"param_style": "AUTO"})", "{}",
       "invalid input 'param_style': expected one of: positional, named, auto, got AUTO"},
      {"txn", "{}", R"({"pool": "p", "action": "Begin"})",
       "invalid input 'action': expected one of: begin, commit, rollback, begin_and_execute, savepoint, "
       "release_savepoint, rollback_to_savepoint, got Begin"},
      {"txn", "{}", R"({"pool": "p", "action": "commit"})", "missing required input: transaction_id"},
      {"txn", "{}", R"({"pool": "p", "action": "savepoint"})", "missing required input: savepoint_name"},
      {"txn", "{}", R"({"pool": "p", "action": "savepoint", "savepoint_name": "sp-1"})",
       "invalid input 'savepoint_name': expected non-empty alphanumeric characters and underscores, got sp-1"},
      {"txn", R"({"savepoint_name": "sp 1"})", R"({"pool": "p", "action": "release_savepoint"})",
       "invalid input 'savepoint_name': expected non-empty alphanumeric characters and underscores, got sp 1"},
      {"txn", R"({"isolation_level": "SERIALIZABLE"})", "{}",
       "invalid input 'isolation_level': expected one of: read_committed, repeatable_read, serializable, got SERIALIZABLE"},
      {"txn", "{}", R"({"pool": "nope", "action": "begin_and_execute"})",
       "node execution failed: no pool registered under key 'nope'"},
  };
  for (const Case& c : cases) {
    auto config = json_map(c.config);
    auto inputs = json_map(c.inputs);
    std::expected<ValueMap, NodeError> r;
    if (c.type == "conn") r = h.run<DatabaseConnectionNode>(config, inputs);
    else if (c.type == "query") r = h.run<SQLQueryNode>(config, inputs);
    else r = h.run<SQLTransactionNode>(config, inputs);
    EXPECT_EQ(error_text(r), c.error) << c.inputs;
  }
  EXPECT_FALSE(SQLQueryNode::create(json_map(R"({"querry": "x"})")));
}

}  // namespace
}  // namespace rudivir::nodes::data
