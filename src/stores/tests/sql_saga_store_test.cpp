// The shared saga suite over SQLite files and PostgreSQL, and what only the SQL
// store does: stored texts, unreadable rows, re-creation per database, order.
#include "stores/sql_saga_store.h"

#include "stores/schema.h"
#include "stores/tests/sql_test_db.h"
#include "stores/tests/store_suites.h"
#include "stores/tests/store_test_support.h"

namespace rudivir::stores::testing {
namespace {

std::shared_ptr<SagaStore> make_store(SqlTarget target) {
  return store_on_fresh_schema<SagaStore, PostgresSagaStore>(target);
}

INSTANTIATE_TEST_SUITE_P(Sql, SagaStoreSuite,
                         ::testing::Values(SagaStoreFactory{"Sqlite", [] { return make_store(SqlTarget::Sqlite); }},
                                           SagaStoreFactory{"Postgres", [] { return make_store(SqlTarget::Postgres); }}),
                         factory_name<SagaStoreFactory>);

SagaDefinition two_steps(std::string id) {
  return SagaDefinition{std::move(id), "run-1", {{"charge", "refund"}, {"ship", std::nullopt}}};
}

class SqlSagaStoreTest : public ::testing::TestWithParam<SqlTarget> {
 protected:
  void SetUp() override {
    db = TestDatabase::open(GetParam());
    if (!db) return skip_unavailable("PostgreSQL");
    ASSERT_TRUE(ensure_schema_blocking(db->pool()));
    store = std::make_shared<PostgresSagaStore>(db->pool());
  }

  std::string column(std::string_view name, std::string_view id) {
    auto rows = db->pool().query(fmt::format("SELECT {} FROM _rudivir_sagas WHERE saga_id = $1", name), {sql::SqlValue(id)});
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && rows->size() == 1 ? *rows->front().get_text(std::size_t{0}) : std::string();
  }
  void set_column(std::string_view name, std::string_view value, std::string_view id) {
    ASSERT_TRUE(db->pool().execute(fmt::format("UPDATE _rudivir_sagas SET {} = $1 WHERE saga_id = $2", name),
                                   {sql::SqlValue(value), sql::SqlValue(id)}));
  }

  std::shared_ptr<TestDatabase> db;
  std::shared_ptr<PostgresSagaStore> store;
};

TEST_P(SqlSagaStoreTest, StoredTextsFollowEachStep) {
  EXPECT_EQ(store->is_postgres(), GetParam() == SqlTarget::Postgres);
  ok(store->create(two_steps("s")));
  auto created = ok(store->get("s"));
  EXPECT_EQ(created->created_at, created->updated_at);
  EXPECT_EQ(column("status", "s"), "running");
  ok(store->step_completed("s", 0));
  EXPECT_EQ(column("status", "s"), "running");
  ok(store->step_failed("s", 1, "lost \"parcel\""));
  EXPECT_EQ(column("status", "s"), "failed");
  EXPECT_NE(column("steps", "s").find(R"({"Failed":"lost \"parcel\""})"), std::string::npos) << column("steps", "s");
  EXPECT_EQ(ok(store->list_active()).size(), 1u);
  ok(store->step_compensated("s", 0));
  EXPECT_EQ(column("status", "s"), "failed");
  // Marking an unknown saga is refused like every other change of it.
  EXPECT_EQ(run(store->mark_compensated("nobody")).error(), SagaStoreError::not_found("nobody"));
  EXPECT_FALSE(ok(store->get("nobody")));
  auto missing = run(store->step_completed("nobody", 0));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), SagaStoreError::not_found("nobody"));
}

TEST_P(SqlSagaStoreTest, UnknownStatusReadsRunningAndBadStepsAreSerializationErrors) {
  ok(store->create(two_steps("s")));
  set_column("status", "Paused", "s");
  EXPECT_EQ(ok(store->get("s"))->status, SagaStatus::Running);
  set_column("status", "running", "s");
  set_column("steps", "{\"not\":\"a list\"}", "s");
  auto got = run(store->get("s"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), SagaStoreError::Kind::Serialization);
  auto listed = run(store->list_active());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), SagaStoreError::Kind::Serialization);
  // A failed step update leaves the row as it was.
  EXPECT_FALSE(run(store->step_completed("s", 0)));
  EXPECT_EQ(column("steps", "s"), "{\"not\":\"a list\"}");
}

TEST_P(SqlSagaStoreTest, ListActiveIsOldestFirstAndRecreationFollowsTheDatabase) {
  for (const char* id : {"b", "a", "c"}) ok(store->create(two_steps(id)));
  set_column("created_at", "2020-01-02T00:00:00Z", "b");
  set_column("created_at", "2020-01-01T00:00:00Z", "a");
  set_column("created_at", "2020-01-03T00:00:00Z", "c");
  std::vector<std::string> ids;
  for (const auto& s : ok(store->list_active())) ids.push_back(s.saga_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));

  ok(store->create(SagaDefinition{"a", "run-2", {{"only", std::nullopt}}}));
  auto again = ok(store->get("a"));
  const bool pg = GetParam() == SqlTarget::Postgres;
  EXPECT_EQ(again->steps.size(), 1u);
  EXPECT_EQ(again->created_at == "2020-01-01T00:00:00Z", pg);
  EXPECT_EQ(again->workflow_run_id, pg ? "run-1" : "run-2");
}

TEST_P(SqlSagaStoreTest, DatabaseFailuresCarryTheirPrefix) {
  ASSERT_TRUE(db->pool().execute("DROP TABLE _rudivir_sagas"));
  EXPECT_TRUE(run(store->create(two_steps("s"))).error().text().starts_with("create saga failed: "));
  EXPECT_TRUE(run(store->get("s")).error().text().starts_with("get saga failed: "));
  EXPECT_TRUE(run(store->step_failed("s", 0, "x")).error().text().starts_with("get saga failed: "));
  EXPECT_TRUE(run(store->mark_compensated("s")).error().text().starts_with("mark_compensated failed: "));
  EXPECT_TRUE(run(store->list_active()).error().text().starts_with("list_active failed: "));
}

INSTANTIATE_TEST_SUITE_P(Sql, SqlSagaStoreTest, ::testing::Values(SqlTarget::Sqlite, SqlTarget::Postgres),
                         sql_target_name);

}  // namespace
}  // namespace rudivir::stores::testing
