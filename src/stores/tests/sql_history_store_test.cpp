// The shared history suite over SQLite files and PostgreSQL, and what only the SQL
// store does: the stored column texts, unreadable rows, values the columns cannot
// hold, the cascade of a run's node rows.
#include "stores/sql_history_store.h"

#include "stores/schema.h"
#include "stores/tests/history_store_suite.h"
#include "stores/tests/sql_test_db.h"
#include "stores/tests/store_test_support.h"

namespace rudivir::stores::testing {
namespace {

using core::DurabilityError;

// SqlHistoryStore covers both targets, so a difference between the SQLite and PostgreSQL runs
// comes from the database or from the store's handling of it.
std::shared_ptr<HistoryStore> make_store(SqlTarget target) {
  return store_on_fresh_schema<HistoryStore, SqlHistoryStore>(target);
}

INSTANTIATE_TEST_SUITE_P(Sql, HistoryStoreSuite,
                         ::testing::Values(HistoryStoreFactory{"Sqlite", [] { return make_store(SqlTarget::Sqlite); }},
                                           HistoryStoreFactory{"Postgres",
                                                               [] { return make_store(SqlTarget::Postgres); }}),
                         factory_name<HistoryStoreFactory>);

// Fills only the run id, hash and start time. Optional values such as the duration are left unset,
// so each test adds just the fields it is about.
RunHistoryRecord record(std::string run) {
  RunHistoryRecord r;
  r.run_id = std::move(run);
  r.workflow_hash = "h";
  r.started_at = "2026-01-01T00:00:00Z";
  return r;
}

NodeHistoryEntry entry(std::string node) {
  NodeHistoryEntry e;
  e.node_id = std::move(node);
  e.node_type = "t";
  e.started_at = "2026-01-01T00:00:01Z";
  return e;
}

class SqlHistoryStoreTest : public ::testing::TestWithParam<SqlTarget> {
 protected:
  // The pool outlives this function through db, and the tests use it next to the store to plant or
  // inspect rows directly.
  void SetUp() override {
    db = TestDatabase::open(GetParam());
    if (!db) return skip_unavailable("PostgreSQL");
    ASSERT_TRUE(ensure_schema_blocking(db->pool()));
    store = std::make_shared<SqlHistoryStore>(db->pool());
  }
  // Returns the first column of the first row. NULL comes back as "<null>", so it cannot be
  // mistaken for an empty text, and a query without rows has already failed the test before the
  // empty result is returned.
  std::string text(const char* sql) {
    auto rows = db->pool().query(sql);
    EXPECT_TRUE(rows && !rows->empty());
    if (!rows || rows->empty()) return {};
    auto value = rows->front().get_text(std::size_t{0});
    return value ? *value : std::string("<null>");
  }
  std::shared_ptr<TestDatabase> db;
  std::shared_ptr<SqlHistoryStore> store;
};

// Pins the exact texts in the table, because rows written earlier must stay readable: a changed
// spelling or key name would break them even if writing and reading still agreed with each other.
TEST_P(SqlHistoryStoreTest, StoredColumnTexts) {
  auto r = record("r");
  r.status = ExecutionStatus::Completed;
  // The keys are given as b, a but stored as a, b, so the stored text does not depend on the order
  // in which they were added.
  r.metadata = {{"b", "2"}, {"a", "1"}};
  r.classification = {2, 5};
  auto e = entry("n");
  e.status = NodeHistoryStatus::Completed;
  // output is optional and must be given an empty map before insert can be called through it.
  e.output = core::ValueMap{};
  e.output->insert("k", core::Value("v"));
  r.nodes = {e};
  ok(store->record(r));
  EXPECT_EQ(text("SELECT status FROM _rudivir_workflow_history"), "Completed");
  EXPECT_EQ(text("SELECT metadata FROM _rudivir_workflow_history"), R"({"a":"1","b":"2"})");
  EXPECT_EQ(text("SELECT classification_summary FROM _rudivir_workflow_history"),
            R"({"first_keys_redacted":2,"second_keys_redacted":5})");
  // Node statuses are stored in lower case, unlike the "Completed" of the run, so the two cannot
  // share one parser.
  EXPECT_EQ(text("SELECT status FROM _rudivir_workflow_node_history"), "completed");
  EXPECT_EQ(text("SELECT output FROM _rudivir_workflow_node_history"), R"({"k":"v"})");
  // Deleting the run's row takes its node rows with it.
  ASSERT_TRUE(db->pool().execute("DELETE FROM _rudivir_workflow_history"));
  // The count is cast because text() reads the column as text. SQLite by default enforces foreign
  // keys only on connections that enable them, so the zero matters there in particular.
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM _rudivir_workflow_node_history"), "0");
}

TEST_P(SqlHistoryStoreTest, SummaryDefaultReadsAsZeroAndBadRowsFail) {
  // metadata and classification_summary are left out of the insert, so the row holds whatever the
  // schema gives them. It must read as empty metadata and zero counts.
  ASSERT_TRUE(db->pool().execute(
      "INSERT INTO _rudivir_workflow_history (run_id, workflow_hash, status, started_at, created_at) "
      "VALUES ('d', 'h', 'Running', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')"));
  auto got = ok(store->get_history("d"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->classification, ClassificationSummary{});
  EXPECT_TRUE(got->metadata.empty());

  struct Case {
    const char* what;
    const char* sql;
    DurabilityError::Kind kind;
  };
  // The error kind depends on the column. An unknown status or a negative duration is a storage
  // error, while JSON that has the wrong shape, or a negative count in the summary, is a
  // serialization error.
  const Case cases[] = {
      {"status", "UPDATE _rudivir_workflow_history SET status = 'running'", DurabilityError::Kind::Storage},
      {"metadata", "UPDATE _rudivir_workflow_history SET metadata = '{\"n\":1}'", DurabilityError::Kind::Serialization},
      {"summary", "UPDATE _rudivir_workflow_history SET classification_summary = '{\"first_keys_redacted\":-1}'",
       DurabilityError::Kind::Serialization},
      {"node status",
       "INSERT INTO _rudivir_workflow_node_history (run_id, node_id, node_type, status, started_at) "
       "VALUES ('d', 'n', 't', 'done', 'x')",
       DurabilityError::Kind::Storage},
      {"node output",
       "INSERT INTO _rudivir_workflow_node_history (run_id, node_id, node_type, status, started_at, output) "
       "VALUES ('d', 'n', 't', 'started', 'x', '[1]')",
       DurabilityError::Kind::Serialization},
      {"duration", "UPDATE _rudivir_workflow_history SET duration_us = -1", DurabilityError::Kind::Storage},
  };
  // Each round first restores the run row and deletes the node rows. Otherwise the fault of an
  // earlier case would remain and could be reported in place of the one under test.
  for (const auto& c : cases) {
    ASSERT_TRUE(db->pool().execute("UPDATE _rudivir_workflow_history SET status = 'Running', metadata = '{}', "
                                   "classification_summary = '{}', duration_us = NULL"));
    ASSERT_TRUE(db->pool().execute("DELETE FROM _rudivir_workflow_node_history"));
    ASSERT_TRUE(db->pool().execute(c.sql)) << c.what;
    auto read = run(store->get_history("d"));
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().kind(), c.kind) << c.what << ": " << read.error().to_string();
  }
}

TEST_P(SqlHistoryStoreTest, ValuesTheColumnsCannotHoldAreRefusedBeforeAnyWrite) {
  auto r = record("r");
  // 2^63 is 9223372036854775808, one more than the largest signed 64-bit value. Storing it with a
  // plain cast would turn it into a negative duration.
  r.duration_us = std::uint64_t{1} << 63;
  auto refused = run(store->record(r));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "storage error: record failed: duration_us does not fit a 64-bit integer");
  // A node entry that cannot be written keeps the run row out too: one transaction.
  r.duration_us.reset();
  auto deep = entry("n");
  deep.status = NodeHistoryStatus::Completed;
  core::Value nested = core::Value::empty_array();
  // Every pass moves the value into a new array, so the innermost empty array ends up inside 200
  // others.
  for (int i = 0; i < 200; ++i) nested = core::Value::array({std::move(nested)});
  deep.output = core::ValueMap{};
  deep.output->insert("deep", std::move(nested));
  r.nodes = {deep};
  auto too_deep = run(store->record(r));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind(), DurabilityError::Kind::Serialization);
  // Both refused records used the run id "r", so an empty answer here covers the oversized
  // duration as well as the deep output.
  EXPECT_FALSE(ok(store->get_history("r")));
}

TEST_P(SqlHistoryStoreTest, DatabaseFailuresNameTheOperation) {
  // The node table goes first because its rows depend on the run table; PostgreSQL refuses to drop
  // a table that a foreign key still refers to.
  ASSERT_TRUE(db->pool().execute("DROP TABLE _rudivir_workflow_node_history"));
  ASSERT_TRUE(db->pool().execute("DROP TABLE _rudivir_workflow_history"));
  EXPECT_TRUE(run(store->record(record("r"))).error().message().starts_with("record failed: "));
  // No run "r" exists either, but the missing table is what gets reported, under the name of the
  // operation that was called.
  EXPECT_TRUE(run(store->append_node("r", entry("n"))).error().message().starts_with("append_node failed: "));
  EXPECT_TRUE(run(store->get_history("r")).error().message().starts_with("get_history failed: "));
}

INSTANTIATE_TEST_SUITE_P(Sql, SqlHistoryStoreTest, ::testing::Values(SqlTarget::Sqlite, SqlTarget::Postgres),
                         sql_target_name);

}  // namespace
}  // namespace rudivir::stores::testing
