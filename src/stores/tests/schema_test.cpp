// Creating the shared schema on SQLite and PostgreSQL: complete, repeatable,
// safe against concurrent creators, stopping at the first real failure.
#include "stores/schema.h"

#include <set>
#include <thread>

#include "stores/sql_dialect.h"
#include "stores/tests/sql_test_db.h"
#include "stores/tests/store_suites.h"
#include "stores/tests/store_test_support.h"

namespace rudivir::stores::testing {
namespace {

// Runs each test once on SQLite and once on PostgreSQL, on a database opened for that test in
// SetUp.
class SchemaTest : public ::testing::TestWithParam<SqlTarget> {
 protected:
  void SetUp() override {
    db = TestDatabase::open(GetParam());
    // A null database means the target cannot be reached here; the test is then handed to
    // skip_unavailable instead of using the null pointer.
    if (!db) skip_unavailable("PostgreSQL");
  }

  // Names the schema's tables and indexes found in the database. In PostgreSQL the kinds 'r' and
  // 'i' are tables and indexes, and only the current schema is searched. Primary-key indexes are
  // left out on both targets, by the suffix pkey there and by their prefix on SQLite, so that one
  // expected set fits both.
  std::set<std::string> objects() {
    auto rows = GetParam() == SqlTarget::Sqlite
                    ? db->pool().query("SELECT name FROM sqlite_master WHERE name LIKE '%rudivir%'")
                    : db->pool().query("SELECT relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                                       "WHERE n.nspname = current_schema() AND relkind IN ('r', 'i') "
                                       "AND relname LIKE '%rudivir%' AND relname NOT LIKE '%pkey'");
    EXPECT_TRUE(rows);
    std::set<std::string> out;
    if (rows) {
      for (auto row : *rows) out.insert(*row.get_text(std::size_t{0}));
    }
    // SQLite's automatic primary-key indexes are not part of the schema.
    std::erase_if(out, [](const std::string& name) { return name.starts_with("sqlite_autoindex"); });
    return out;
  }

  std::int64_t version_rows() {
    auto rows = db->pool().query("SELECT COUNT(*) FROM _rudivir_infra_version");
    EXPECT_TRUE(rows);
    // A failed query gives -1, which no count can equal, so the caller's comparison fails too and
    // no missing row is read.
    return rows ? *rows->front().get_i64(std::size_t{0}) : -1;
  }

  std::shared_ptr<TestDatabase> db;
};

// Compared as a whole set, so a missing object fails the test and so does an extra one. A table or
// index added to the schema has to be added here as well.
const std::set<std::string> kAllObjects{
    "_rudivir_checkpoints", "idx_rudivir_cp_run_id", "idx_rudivir_cp_created_at", "_rudivir_executions",
    "idx_rudivir_exec_status", "idx_rudivir_exec_started", "idx_rudivir_exec_wf_hash", "_rudivir_dlq",
    "idx_rudivir_dlq_created", "idx_rudivir_dlq_run_id", "_rudivir_signatures", "_rudivir_sagas",
    "idx_rudivir_sagas_status", "idx_rudivir_sagas_run_id", "_rudivir_workflow_history",
    "idx_rudivir_history_workflow_name", "idx_rudivir_history_workflow_hash", "idx_rudivir_history_status",
    "idx_rudivir_history_tenant", "idx_rudivir_history_started_at", "_rudivir_workflow_node_history",
    "idx_rudivir_node_history_run", "_rudivir_infra_version"};

TEST_P(SchemaTest, CreatesEverythingOnceAndAgain) {
  auto first = run(PostgresInfra::ensure_schema(db->pool()));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(objects(), kAllObjects);
  EXPECT_EQ(version_rows(), 1);
  auto applied = db->pool().query("SELECT description, applied_at FROM _rudivir_infra_version WHERE version = 1");
  // Must stop the test on failure, because the lines below read the first row.
  ASSERT_TRUE(applied && applied->size() == 1);
  EXPECT_EQ(*applied->front().get_text("description"), "initial schema");
  const std::string applied_at = *applied->front().get_text("applied_at");
  EXPECT_EQ(applied_at.size(), 20u);

  // The second call meets a finished schema. It has to succeed and must not add another row for
  // the same version.
  auto second = run(PostgresInfra::ensure_schema(db->pool()));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(version_rows(), 1);
}

TEST_P(SchemaTest, ConcurrentCreatorsAllSucceed) {
  std::vector<std::thread> threads;
  // Atomic, because all creator threads may raise it at once.
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      // Each creator on a pool of its own, like separate workers.
      auto pool = sql::Pool::open(db->url());
      // Without a pool there is nothing to run or close, so the thread counts the failure and
      // ends.
      if (!pool) {
        ++failures;
        return;
      }
      auto done = ensure_schema_blocking(*pool);
      if (!done) {
        ADD_FAILURE() << done.error();
        ++failures;
      }
      pool->close();
    });
  }
  for (auto& t : threads) t.join();
  // No creator may fail merely because another made the same object first, and together they must
  // leave one version row, not six.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(objects(), kAllObjects);
  EXPECT_EQ(version_rows(), 1);
}

TEST_P(SchemaTest, AnExistingTableIsLeftAsItIs) {
  // A table with only three columns is put in place first. Finding three again afterwards shows
  // that it was neither replaced nor extended.
  ASSERT_TRUE(db->pool().execute("CREATE TABLE _rudivir_dlq (id TEXT PRIMARY KEY, run_id TEXT, created_at TEXT)"));
  auto done = run(PostgresInfra::ensure_schema(db->pool()));
  ASSERT_TRUE(done) << done.error();
  auto rows = db->pool().query("SELECT * FROM _rudivir_dlq");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->columns().size(), 3u);
}

TEST_P(SchemaTest, StopsAtTheFirstRealFailure) {
  // An older saga table without `status`: its index statement fails for real.
  ASSERT_TRUE(db->pool().execute("CREATE TABLE _rudivir_sagas (saga_id TEXT PRIMARY KEY)"));
  auto done = run(PostgresInfra::ensure_schema(db->pool()));
  ASSERT_FALSE(done);
  // The error must name the missing column, so that the cause can be told from the message.
  EXPECT_NE(done.error().find("status"), std::string::npos) << done.error();
  // What was created before the failure stays, such as the signatures table and the dead letter
  // index. The failing index and the history table, which comes after it, are not there: nothing
  // is rolled back and nothing further is tried.
  auto made = objects();
  EXPECT_TRUE(made.contains("_rudivir_signatures"));
  EXPECT_TRUE(made.contains("idx_rudivir_dlq_run_id"));
  EXPECT_FALSE(made.contains("idx_rudivir_sagas_status"));
  EXPECT_FALSE(made.contains("_rudivir_workflow_history"));
}

INSTANTIATE_TEST_SUITE_P(Sql, SchemaTest, ::testing::Values(SqlTarget::Sqlite, SqlTarget::Postgres),
                         sql_target_name);

}  // namespace
}  // namespace rudivir::stores::testing
