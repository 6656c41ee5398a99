// One suite for the durable count-once store, run on a SQLite file and on the PostgreSQL
// of the services script. The PostgreSQL cases skip without RUDIVIR_TEST_POSTGRES_URL,
// except under CI=true, where that is a failure. Each PostgreSQL case works in a schema
// of its own (search_path set through the URL), so the fixed table names start fresh.
#include "metering/durable_dedup_store.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "metering/engine.h"
#include "metering/usage_event.h"
#include "sql/pool.h"
#include "test_support/sql_test_database.h"

namespace rudivir::metering {
namespace {

using namespace std::chrono_literals;

using test_support::SqlTarget;

class DurableDedupStoreTest : public ::testing::TestWithParam<SqlTarget> {
 protected:
  void SetUp() override {
    // The store under test opens its own pool from the URL.
    db_ = test_support::TestDatabase::open(GetParam(), {.open_pool = false});
    if (!db_) return test_support::skip_unavailable("PostgreSQL");
    url_ = db_->url();
  }

  std::shared_ptr<SqlDedupStore> connect(std::size_t max_connections = 4) {
    auto store = SqlDedupStore::connect(url_, max_connections);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? *store : nullptr;
  }

  // The names of the store's table and index objects that exist now.
  std::vector<std::string> schema_objects() {
    auto pool = sql::Pool::open(url_);
    EXPECT_TRUE(pool);
    if (!pool) return {};
    auto rows = GetParam() == SqlTarget::Sqlite
                    ? pool->query("SELECT name FROM sqlite_master WHERE name LIKE '%rudivir_metering%' "
                                  "AND type IN ('table', 'index') ORDER BY name")
                    : pool->query("SELECT relname AS name FROM pg_class c JOIN pg_namespace n "
                                  "ON n.oid = c.relnamespace WHERE n.nspname = $1 "
                                  "AND relkind IN ('r', 'i') AND relname LIKE '%rudivir_metering%' "
                                  "ORDER BY relname",
                                  {db_->schema()});
    EXPECT_TRUE(rows);
    std::vector<std::string> names;
    if (rows)
      for (auto row : *rows) names.push_back(*row.get_text("name"));
    pool->close();
    return names;
  }

  std::shared_ptr<test_support::TestDatabase> db_;
  std::string url_;
};

TEST_P(DurableDedupStoreTest, CreatesTheSchemaOnceAndReopensIt) {
  core::ScopedLogCapture capture(core::LogLevel::Debug);
  auto first = connect();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->is_postgres(), GetParam() == SqlTarget::Postgres);
  auto second = connect();
  ASSERT_TRUE(second);

  auto objects = schema_objects();
  for (const char* name : {"_rudivir_metering_dedup", "_rudivir_metering_fork_totals",
                           "idx_rudivir_metering_dedup_period"})
    EXPECT_NE(std::find(objects.begin(), objects.end(), name), objects.end()) << name;

  int detected = 0;
  for (const auto& e : capture.events()) {
    if (e.event != "metering dedup store backend detected") continue;
    ++detected;
    EXPECT_EQ(e.level, core::LogLevel::Debug);
    EXPECT_EQ(e.field("backend"), GetParam() == SqlTarget::Sqlite ? "SQLite" : "PostgreSQL");
    EXPECT_EQ(e.field("is_postgres"), GetParam() == SqlTarget::Sqlite ? "false" : "true");
  }
  EXPECT_EQ(detected, 2);
}

TEST_P(DurableDedupStoreTest, CountsAnEventOnceAcrossReopening) {
  const Timestamp at = std::chrono::sys_days{std::chrono::year{2026} / 1 / 15} + 10h + 30min;
  auto event = UsageEvent::create("tenant-acme", "evt-1", "llm.tokens", 1500, "tokens", at);
  ASSERT_TRUE(event);
  {
    auto store = connect();
    ASSERT_TRUE(store);
    MeteringEngine engine(store);
    EXPECT_EQ(engine.record(*event), RecordOutcome::Counted);
    EXPECT_EQ(engine.record(*event), RecordOutcome::Duplicate);
    EXPECT_EQ(engine.rollup("tenant-acme", PeriodBucket::of(at, MeteringGranularity::Hour)).size(), 1u);
    // The triple's parts are distinct columns: shifting text between them is another triple.
    EXPECT_EQ(store->insert_if_absent("a", "b", "c"), true);
    EXPECT_EQ(store->insert_if_absent("a", "bc", ""), true);
    EXPECT_EQ(store->insert_if_absent("a", "b", "c"), false);
  }
  auto reopened = connect();
  ASSERT_TRUE(reopened);
  MeteringEngine engine(reopened);
  EXPECT_EQ(engine.record(*event), RecordOutcome::Duplicate);
  EXPECT_TRUE(engine.rollup("tenant-acme", PeriodBucket::of(at, MeteringGranularity::Hour)).empty());
  EXPECT_EQ(reopened->insert_if_absent("a", "bc", ""), false);
  // Values with quotes and SQL text are data, never statement text.
  EXPECT_EQ(reopened->insert_if_absent("t'; DROP TABLE x; --", "2026-01-15T10", "\"k\""), true);
  EXPECT_EQ(reopened->insert_if_absent("t'; DROP TABLE x; --", "2026-01-15T10", "\"k\""), false);
}

TEST_P(DurableDedupStoreTest, ConcurrentDeliveriesFromEightThreadsCountOnce) {
  // Two stores stand in for two processes sharing the database.
  auto a = connect(4);
  auto b = connect(4);
  ASSERT_TRUE(a && b);
  constexpr int kThreads = 8;
  constexpr int kKeys = 150;
  std::atomic<int> counted{0};
  std::atomic<int> failures{0};
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<int> order(kKeys);
      for (int i = 0; i < kKeys; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(t)));
      SqlDedupStore& store = t % 2 == 0 ? *a : *b;
      start.arrive_and_wait();
      for (int i : order) {
        auto r = store.insert_if_absent("tenant", "2026-01-15T10", fmt::format("key-{:03}", i));
        if (!r) {
          failures.fetch_add(1);
        } else if (*r) {
          counted.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counted.load(), kKeys);
  for (int i = 0; i < kKeys; i += 37)
    EXPECT_EQ(a->insert_if_absent("tenant", "2026-01-15T10", fmt::format("key-{:03}", i)), false);
}

TEST_P(DurableDedupStoreTest, ConcurrentFirstConnectsAllSucceed) {
  if (GetParam() == SqlTarget::Sqlite) {
    // The database file exists (in WAL mode) without the store's schema: the race under
    // test is the schema creation. Eight first opens of a brand-new file can still fail in
    // the SQL client's WAL switch ("database is locked"), which is the client's to settle.
    auto pool = sql::Pool::open(url_);
    ASSERT_TRUE(pool);
    pool->close();
  }
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      auto store = SqlDedupStore::connect(url_, 1);
      if (!store) errors[t] = store.error();
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
}

TEST_P(DurableDedupStoreTest, AFailedInsertIsAStoreErrorAndCountsNothing) {
  auto store = connect();
  ASSERT_TRUE(store);
  auto pool = sql::Pool::open(url_);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->execute("DROP TABLE _rudivir_metering_dedup"));
  pool->close();

  const Timestamp at = std::chrono::sys_days{std::chrono::year{2026} / 1 / 15} + 10h;
  auto event = UsageEvent::create("tenant-secret-name", "evt", "m", 1, "u", at);
  ASSERT_TRUE(event);
  MeteringEngine engine(store);
  auto r = engine.record(*event);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MeteringError::Kind::Store);
  EXPECT_TRUE(r.error().to_string().starts_with("metering dedup store failure: "))
      << r.error().to_string();
  EXPECT_EQ(r.error().to_string().find("tenant-secret-name"), std::string::npos);
  EXPECT_TRUE(engine.rollup("tenant-secret-name", PeriodBucket::of(at, MeteringGranularity::Hour)).empty());
}

TEST_P(DurableDedupStoreTest, ASchemaFailureNamesTheStoreAndReturnsNoStore) {
  // A view under the table's name passes CREATE TABLE IF NOT EXISTS, but cannot be indexed.
  auto pool = sql::Pool::open(url_);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->execute("CREATE VIEW _rudivir_metering_dedup AS SELECT 'x' AS period_bucket"));
  pool->close();
  auto store = SqlDedupStore::connect(url_, 2);
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().starts_with("metering dedup store failure: ")) << store.error();
}

INSTANTIATE_TEST_SUITE_P(Backends, DurableDedupStoreTest,
                         ::testing::Values(SqlTarget::Sqlite, SqlTarget::Postgres), test_support::sql_target_name);

TEST(DurableDedupStoreConnect, FailuresCarryNoCredentials) {
  // Nothing listens on port 1 of the loopback address.
  auto unreachable = SqlDedupStore::connect("postgres://alice:s3cret-pw@127.0.0.1:1/metering", 2);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().find("s3cret-pw"), std::string::npos) << unreachable.error();
  EXPECT_FALSE(unreachable.error().empty());

  auto bad_url = SqlDedupStore::connect("nosuchdb://bob:hunter2@host/db", 2);
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().find("hunter2"), std::string::npos) << bad_url.error();
  // A URL the pool refuses names the store like every other connect failure.
  EXPECT_TRUE(bad_url.error().starts_with("metering dedup store failure: ")) << bad_url.error();
}

TEST(DurableDedupStoreConnect, OnlyPostgresqlSelectsNumberedPlaceholders) {
  struct Case {
    std::string_view name;
    bool numbered;
  };
  const Case cases[] = {{"PostgreSQL", true}, {"postgresql", true}, {"POSTGRESQL", true},
                        {"SQLite", false},    {"MySQL", false},     {"postgres", false},
                        {"postgresql ", false}, {"", false}};
  for (const auto& c : cases)
    EXPECT_EQ(internal::backend_uses_numbered_placeholders(c.name), c.numbered) << c.name;
}

}  // namespace
}  // namespace rudivir::metering
