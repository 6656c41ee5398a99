// Opening a store's pool: connection failures hide the URL's password, a failed
// schema step closes the pool again, and the shared schema is in place on success.
#include "stores/sql_pool_open.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "task_queue/sqlx_distributed_lock.h"
#include "task_queue/sqlx_task_queue.h"
#include "test_support/run.h"
#include "test_support/sql_test_database.h"

namespace rudivir::stores {
namespace {

using test_support::run;
using test_support::SqlTarget;
using test_support::TestDatabase;
using test_support::TestDatabaseOptions;

TEST(StorePoolOpen, PolicyChecksEveryConnectionBeforeLending) {
  const sql::PoolOptions options = store_pool_options(3);
  EXPECT_EQ(options.max_connections, 3u);
  EXPECT_EQ(options.acquire_timeout, std::chrono::milliseconds(30'000));
  EXPECT_EQ(options.test_idle_after, std::chrono::milliseconds(0));
}

TEST(StorePoolOpen, ConnectionFailureHidesThePassword) {
  auto opened = run(open_schema_pool("postgres://keeper:s3cr3t-pw@127.0.0.1:1/db?connect_timeout=1"));
  ASSERT_FALSE(opened);
  const auto* failed = std::get_if<ConnectFailure>(&opened.error());
  ASSERT_NE(failed, nullptr);
  ASSERT_TRUE(failed->error.has_value());
  EXPECT_EQ(failed->error->kind(), sql::SqlErrorKind::Connection);
  EXPECT_FALSE(failed->text.empty());
  EXPECT_EQ(failed->text.find("s3cr3t-pw"), std::string::npos) << failed->text;
}

boost::asio::awaitable<std::expected<int, std::string>> refuse() { co_return std::unexpected(std::string("no schema")); }

class StorePoolOpenOn : public ::testing::TestWithParam<SqlTarget> {};

TEST_P(StorePoolOpenOn, FailedSchemaStepClosesThePool) {
  auto db = TestDatabase::open(GetParam(), TestDatabaseOptions{.open_pool = false});
  if (!db) return test_support::skip_unavailable("the test database");
  auto seen = std::make_shared<std::optional<sql::Pool>>();
  auto opened = run(open_store_pool(db->url(), [seen](sql::Pool& pool) {
    *seen = pool;
    return refuse();
  }));
  ASSERT_FALSE(opened);
  ASSERT_EQ(opened.error().index(), 1u);
  EXPECT_EQ(std::get<1>(opened.error()), "no schema");
  ASSERT_TRUE(seen->has_value());
  EXPECT_TRUE((*seen)->closed());
}

TEST_P(StorePoolOpenOn, SchemaPoolHasTheSharedTables) {
  auto db = TestDatabase::open(GetParam(), TestDatabaseOptions{.open_pool = false});
  if (!db) return test_support::skip_unavailable("the test database");
  auto opened = run(open_schema_pool(db->url()));
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->closed());
  auto conn = opened->acquire();
  ASSERT_TRUE(conn) << conn.error().message();
  auto rows = conn->query("SELECT COUNT(*) FROM _rudivir_checkpoints");
  ASSERT_TRUE(rows) << rows.error().message();
}

// The task queue and the lock come out of opening ready for use, their tables in place.
TEST_P(StorePoolOpenOn, QueueAndLockOpenWithTheirSchema) {
  auto db = TestDatabase::open(GetParam(), TestDatabaseOptions{.open_pool = false});
  if (!db) return test_support::skip_unavailable("the test database");
  auto queue = run(open_store_pool(
      db->url(), [](sql::Pool& pool) { return task_queue::SqlxTaskQueue::open(pool, "worker-1", 30); }));
  ASSERT_TRUE(queue);
  EXPECT_EQ((*queue)->is_postgres(), GetParam() == SqlTarget::Postgres);
  auto pending = run((*queue)->pending_count());
  ASSERT_TRUE(pending) << pending.error().to_string();
  EXPECT_EQ(*pending, 0u);
  if (GetParam() != SqlTarget::Postgres) return;  // the lock speaks PostgreSQL only
  auto lock = run(open_store_pool(db->url(), [](sql::Pool& pool) { return task_queue::SqlxDistributedLock::open(pool); }));
  ASSERT_TRUE(lock);
  auto lease = run((*lock)->try_acquire("k", core::Duration::from_secs(5)));
  ASSERT_TRUE(lease) << lease.error().to_string();
  EXPECT_TRUE(lease->has_value());
}

INSTANTIATE_TEST_SUITE_P(Targets, StorePoolOpenOn, ::testing::Values(SqlTarget::Sqlite, SqlTarget::Postgres),
                         test_support::sql_target_name);

}  // namespace
}  // namespace rudivir::stores
