// The shared checkpoint suite over SQLite files and PostgreSQL, and what only the
// SQL store does: column values, unreadable rows, redacted driver errors.
#include "stores/sql_checkpoint_store.h"

#include "stores/schema.h"
#include "stores/tests/sql_test_db.h"
#include "stores/tests/store_suites.h"
#include "stores/tests/store_test_support.h"

namespace rudivir::stores::testing {
namespace {

// PostgresCheckpointStore is used for both targets: the target only picks the database it runs on,
// so the SQLite runs exercise the same class as the PostgreSQL runs.
std::shared_ptr<CheckpointStore> make_store(SqlTarget target) {
  return store_on_fresh_schema<CheckpointStore, PostgresCheckpointStore>(target);
}

// The factories are lambdas because this macro runs during static initialisation; a database is
// opened only when a test calls its factory, not when the suite is registered.
INSTANTIATE_TEST_SUITE_P(Sql, CheckpointStoreSuite,
                         ::testing::Values(CheckpointStoreFactory{"Sqlite", [] { return make_store(SqlTarget::Sqlite); }},
                                           CheckpointStoreFactory{"Postgres",
                                                                  [] { return make_store(SqlTarget::Postgres); }}),
                         factory_name<CheckpointStoreFactory>);

// The pending list decides completeness: with the default empty list the row is saved with
// is_complete 1, so a test that expects to find its checkpoint in list_incomplete has to pass at
// least one node id.
WorkflowCheckpoint checkpoint(std::string run, std::uint64_t level, std::vector<std::string> pending = {}) {
  auto cp = WorkflowCheckpoint::create(std::move(run), "hash");
  cp.current_level = level;
  cp.pending_node_ids = std::move(pending);
  return cp;
}

class SqlCheckpointStoreTest : public ::testing::TestWithParam<SqlTarget> {
 protected:
  // The order matters: the pool comes from db, and the tables must exist before the store is used.
  // The return after the skip keeps a null db from being dereferenced, and googletest does not run
  // the test body after a skip or a fatal failure here.
  void SetUp() override {
    db = TestDatabase::open(GetParam());
    if (!db) return skip_unavailable("PostgreSQL");
    ASSERT_TRUE(ensure_schema_blocking(db->pool()));
    store = std::make_shared<PostgresCheckpointStore>(db->pool());
  }

  // Reads the columns directly, past the store, because load answers from the data column and
  // would not show what the other columns hold. The check is an EXPECT since ASSERT macros work
  // only in functions returning void.
  sql::Rows row_of(const std::string& id) {
    auto rows = db->pool().query(
        "SELECT run_id, workflow_hash, current_level, is_complete, created_at, updated_at FROM _rudivir_checkpoints "
        "WHERE checkpoint_id = $1",
        {sql::SqlValue(id)});
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows ? std::move(*rows) : sql::Rows();
  }

  // Plants a row that save would not produce. is_complete is 0 so that list_incomplete has to
  // decode the row, and the fixed run id lets load_latest reach it through 'bad-run'.
  void insert_raw(const std::string& id, const std::string& data) {
    ASSERT_TRUE(db->pool().execute(
        "INSERT INTO _rudivir_checkpoints (checkpoint_id, run_id, workflow_hash, data, current_level, is_complete, "
        "created_at, updated_at) VALUES ($1, 'bad-run', 'h', $2, 0, 0, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        {sql::SqlValue(id), sql::SqlValue(data)}));
  }

  std::shared_ptr<TestDatabase> db;
  std::shared_ptr<PostgresCheckpointStore> store;
};

// Saving twice under one checkpoint_id updates a single row. The columns run_id, workflow_hash and
// created_at stay as first written, while current_level, is_complete and the data column follow
// the second save.
TEST_P(SqlCheckpointStoreTest, ResaveKeepsIdentityColumnsAndUpdatesTheRest) {
  auto cp = checkpoint("run", 1, {"n"});
  cp.created_at = "2026-01-01T00:00:00Z";
  EXPECT_EQ(ok(store->save(cp)), cp.checkpoint_id);
  EXPECT_EQ(*row_of(cp.checkpoint_id).front().get_i64("is_complete"), 0);

  auto again = cp;
  again.run_id = "other-run";
  again.workflow_hash = "other-hash";
  again.created_at = "2027-01-01T00:00:00Z";
  again.current_level = 4;
  // Emptying the pending list is what turns is_complete from 0 to 1 below; no field is set for it
  // directly.
  again.pending_node_ids.clear();
  EXPECT_EQ(ok(store->save(again)), cp.checkpoint_id);
  auto rows = row_of(cp.checkpoint_id);
  auto row = rows.front();
  EXPECT_EQ(*row.get_text("run_id"), "run");
  EXPECT_EQ(*row.get_text("workflow_hash"), "hash");
  EXPECT_EQ(*row.get_text("created_at"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(*row.get_i64("current_level"), 4);
  EXPECT_EQ(*row.get_i64("is_complete"), 1);
  // The test does not supply updated_at, so only its length is checked: a text such as
  // 2026-01-01T00:00:00Z has 20 characters.
  EXPECT_EQ(row.get_text("updated_at")->size(), 20u);
  // The data column carries the second record whole.
  EXPECT_EQ(*ok(store->load(cp.checkpoint_id)), again);
  EXPECT_TRUE(ok(store->list_incomplete()).empty());
}

// One row that cannot be decoded fails the whole listing: the good checkpoint saved first is not
// returned as a partial result.
TEST_P(SqlCheckpointStoreTest, UnreadableRowsAreSerializationErrorsAndListingsStopThere) {
  ok(store->save(checkpoint("good", 1, {"n"})));
  // The inputs include text that is not JSON, an object that parses but lacks required fields, and
  // an array that breaks off. They all have to end in the same error kind.
  for (const char* bad : {"not json", "{\"checkpoint_id\":\"x\"}", "[1,2", ""}) {
    insert_raw("bad", bad);
    auto loaded = run(store->load("bad"));
    ASSERT_FALSE(loaded) << bad;
    EXPECT_EQ(loaded.error().kind(), DurabilityError::Kind::Serialization) << loaded.error().to_string();
    auto listed = run(store->list_incomplete());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), DurabilityError::Kind::Serialization);
    EXPECT_FALSE(run(store->load_latest("bad-run")));
    // The id is used again in the next round, and the last listing can succeed only once the bad
    // row is gone.
    ASSERT_TRUE(db->pool().execute("DELETE FROM _rudivir_checkpoints WHERE checkpoint_id = 'bad'"));
  }
  EXPECT_EQ(ok(store->list_incomplete()).size(), 1u);
}

// save has to notice the depth itself. Otherwise the record would be accepted and fail only at a
// later load, when the state it holds is needed.
TEST_P(SqlCheckpointStoreTest, RecordTooDeepToReadBackIsRefusedBeforeAnyWrite) {
  auto cp = checkpoint("deep", 1, {"n"});
  core::Value nested = core::Value(std::int64_t{1});
  // Each pass wraps the value in one more array, which leaves the integer 1 inside 200 levels.
  for (int i = 0; i < 200; ++i) nested = core::Value(core::ValueArray{nested});
  cp.workflow_inputs = core::ValueMap{{"x", nested}};
  auto saved = run(store->save(cp));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), DurabilityError::Kind::Serialization);
  // The checkpoint has a pending node, so a row written in spite of the error would show up in
  // this listing.
  EXPECT_TRUE(ok(store->list_incomplete()).empty());
}

// Dropping the table makes every statement on it fail. Only the start of each message is compared,
// because what follows the prefix may differ between the two databases.
TEST_P(SqlCheckpointStoreTest, DatabaseFailuresNameTheOperation) {
  ASSERT_TRUE(db->pool().execute("DROP TABLE _rudivir_checkpoints"));
  auto saved = run(store->save(checkpoint("r", 1)));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), DurabilityError::Kind::Storage);
  EXPECT_TRUE(saved.error().message().starts_with("save failed: ")) << saved.error().message();
  auto listed = run(store->list_incomplete());
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().message().starts_with("list_incomplete failed: "));
  auto gc = run(store->gc(0));
  ASSERT_FALSE(gc);
  EXPECT_TRUE(gc.error().message().starts_with("gc failed: "));
}

INSTANTIATE_TEST_SUITE_P(Sql, SqlCheckpointStoreTest, ::testing::Values(SqlTarget::Sqlite, SqlTarget::Postgres),
                         sql_target_name);

}  // namespace
}  // namespace rudivir::stores::testing
