// The shared execution suite over SQLite files and PostgreSQL, and what only the
// SQL store does: upsert columns, unreadable rows, metadata filters over pages.
#include "stores/sql_execution_store.h"

#include "stores/schema.h"
#include "stores/tests/sql_test_db.h"
#include "stores/tests/store_suites.h"
#include "stores/tests/store_test_support.h"

namespace rudivir::stores::testing {
namespace {

// One store class serves both targets, and each call starts from a fresh schema, so no test sees
// rows left by another.
std::shared_ptr<ExecutionStore> make_store(SqlTarget target) {
  return store_on_fresh_schema<ExecutionStore, PostgresExecutionStore>(target);
}

INSTANTIATE_TEST_SUITE_P(Sql, ExecutionStoreSuite,
                         ::testing::Values(ExecutionStoreFactory{"Sqlite", [] { return make_store(SqlTarget::Sqlite); }},
                                           ExecutionStoreFactory{"Postgres",
                                                                 [] { return make_store(SqlTarget::Postgres); }}),
                         factory_name<ExecutionStoreFactory>);

// started_at is set by hand because listings are ordered by it; a clock value could give two
// quickly made records the same time. The workflow hash is "h" in every record made here.
ExecutionRecord record(std::string run, std::string started, TextMap metadata = {}) {
  auto r = ExecutionRecord::create(std::move(run), std::string(1, 'h'), ExecutionStatus::Running, 0);
  r.started_at = std::move(started);
  r.metadata = std::move(metadata);
  return r;
}

class SqlExecutionStoreTest : public ::testing::TestWithParam<SqlTarget> {
 protected:
  // The store is built after the schema is in place, since it is given only the pool. When
  // PostgreSQL is unavailable the test is skipped and not failed.
  void SetUp() override {
    db = TestDatabase::open(GetParam());
    if (!db) return skip_unavailable("PostgreSQL");
    ASSERT_TRUE(ensure_schema_blocking(db->pool()));
    store = std::make_shared<PostgresExecutionStore>(db->pool());
  }
  std::shared_ptr<TestDatabase> db;
  std::shared_ptr<PostgresExecutionStore> store;
};

// Recording a run id again updates its row. The workflow hash, start time and node count describe
// the run's beginning and stay; status, completion time, duration, error and metadata come from
// the second record.
TEST_P(SqlExecutionStoreTest, SecondRecordKeepsIdentityColumnsAndReplacesTheRest) {
  auto first = record("r", "2026-01-01T00:00:00Z", {{"k", "v"}});
  first.node_count = 3;
  ok(store->record(first));
  auto second = record("r", "2027-01-01T00:00:00Z", {{"k", "w"}, {"quote", "\"x\""}});
  second.workflow_hash = "other";
  second.node_count = 9;
  second.status = ExecutionStatus::Failed;
  second.completed_at = "2027-01-01T00:00:05Z";
  second.duration_us = 5'000'000;
  second.error = "boom";
  ok(store->record(second));
  // The expected record is the second one with three fields put back to their first values: hash
  // "h", the 2026 start time and a node count of 3 instead of 9.
  auto expected = second;
  expected.workflow_hash = "h";
  expected.started_at = first.started_at;
  expected.node_count = 3;
  EXPECT_EQ(*ok(store->get("r")), expected);
  EXPECT_TRUE(ok(store->remove("r")));
  // Removing a run that is no longer there succeeds and reports false.
  EXPECT_FALSE(ok(store->remove("r")));
}

// limit counts matching records, not rows read. A limit applied before the metadata filter would
// look only at r149 and r148, both red, and return nothing.
TEST_P(SqlExecutionStoreTest, MetadataFilterKeepsFetchingUntilLimitMatches) {
  for (int i = 0; i < 150; ++i) {
    // The blue rows are i = 7, 57 and 107. With the newest first, r107 is the 43rd row read and
    // r057 the 93rd, so the search must go far beyond its limit of 2.
    TextMap meta{{"team", i % 50 == 7 ? "blue" : "red"}};
    // The start times rise by one second per record: i = 107 gives 00:01:47.
    ok(store->record(record(fmt::format("r{:03}", i), fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60), meta)));
  }
  ExecutionQuery query;
  query.metadata = {{"team", "blue"}};
  query.limit = 2;
  auto found = ok(store->search(query));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].run_id, "r107");
  EXPECT_EQ(found[1].run_id, "r057");
  // Only three records match, so the search has to stop when the rows run out.
  query.limit = 10;
  EXPECT_EQ(ok(store->search(query)).size(), 3u);
  // Zero means no results, not an unlimited search.
  query.limit = 0;
  EXPECT_TRUE(ok(store->search(query)).empty());
}

TEST_P(SqlExecutionStoreTest, UnreadableRowsFailTheWholeList) {
  ok(store->record(record("good", "2026-01-01T00:00:00Z")));
  // Both texts are bound as parameters so that broken values reach the table unchanged. The ASSERT
  // leaves only this lambda, not the test around it.
  auto insert = [&](const char* status, const char* metadata) {
    ASSERT_TRUE(db->pool().execute(
        "INSERT INTO _rudivir_executions (run_id, workflow_hash, status, started_at, node_count, metadata, created_at) "
        "VALUES ('bad', 'h', $1, '2026-01-02T00:00:00Z', 0, $2, '2026-01-02T00:00:00Z')",
        {sql::SqlValue(status), sql::SqlValue(metadata)}));
  };
  // Status names are case-sensitive: "running" is unknown although "Running" is valid. This is
  // reported as a storage error, unlike broken metadata below.
  insert("running", "{}");
  auto listed = run(store->list_recent(10));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), DurabilityError::storage("unknown execution status: running"));
  ASSERT_TRUE(db->pool().execute("DELETE FROM _rudivir_executions WHERE run_id = 'bad'"));
  for (const char* bad : {"[]", "{\"n\":1}", "nope"}) {
    // The status is valid this time, which leaves the metadata as the only cause of the failure.
    insert("Running", bad);
    auto got = run(store->get("bad"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), DurabilityError::Kind::Serialization) << bad;
    // The query has no metadata filter, yet the search still fails, because the metadata of each
    // returned row is decoded anyway.
    EXPECT_FALSE(run(store->search(ExecutionQuery{})));
    ASSERT_TRUE(db->pool().execute("DELETE FROM _rudivir_executions WHERE run_id = 'bad'"));
  }
}

TEST_P(SqlExecutionStoreTest, DatabaseFailuresNameTheOperation) {
  ASSERT_TRUE(db->pool().execute("DROP TABLE _rudivir_executions"));
  EXPECT_TRUE(run(store->record(record("r", "x"))).error().message().starts_with("record failed: "));
  EXPECT_TRUE(run(store->search(ExecutionQuery{})).error().message().starts_with("search failed: "));
  EXPECT_TRUE(run(store->list_recent(1)).error().message().starts_with("list_recent failed: "));
  // The prefix for remove is "delete failed", not the name of the method.
  EXPECT_TRUE(run(store->remove("r")).error().message().starts_with("delete failed: "));
}

INSTANTIATE_TEST_SUITE_P(Sql, SqlExecutionStoreTest, ::testing::Values(SqlTarget::Sqlite, SqlTarget::Postgres),
                         sql_target_name);

}  // namespace
}  // namespace rudivir::stores::testing
