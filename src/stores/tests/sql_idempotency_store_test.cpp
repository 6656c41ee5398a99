// The shared idempotency suite over SQLite files and PostgreSQL, and what only the
// SQL store does: rows outlive reads, upsert rules per database, error texts.
#include "stores/sql_idempotency_store.h"

#include "stores/schema.h"
#include "stores/tests/sql_test_db.h"
#include "stores/tests/store_suites.h"
#include "stores/tests/store_test_support.h"

namespace rudivir::stores::testing {
namespace {

// The store is obtained through create, which can fail, so an error is recorded with its text
// before null is returned. Without that record, a broken setup would look the same to the caller
// as a database that is unavailable.
std::shared_ptr<IdempotencyStore> make_sql_store(SqlTarget target) {
  auto db = TestDatabase::open(target);
  if (!db) return nullptr;
  auto store = run(SqlIdempotencyStore::create(db->pool()));
  if (!store) {
    ADD_FAILURE() << store.error().to_string();
    return nullptr;
  }
  return holding<IdempotencyStore>(std::move(db), *store);
}

INSTANTIATE_TEST_SUITE_P(Sql, IdempotencyStoreSuite,
                         ::testing::Values(IdempotencyStoreFactory{"Sqlite", [] { return make_sql_store(SqlTarget::Sqlite); }},
                                           IdempotencyStoreFactory{"Postgres",
                                                                   [] { return make_sql_store(SqlTarget::Postgres); }}),
                         factory_name<IdempotencyStoreFactory>);

class SqlIdempotencyStoreTest : public ::testing::TestWithParam<SqlTarget> {
 protected:
  // create is the only setup between opening the database and the first use of the table, so its
  // failure ends the test here, before store is set.
  void SetUp() override {
    db = TestDatabase::open(GetParam());
    if (!db) return skip_unavailable("PostgreSQL");
    auto created = run(SqlIdempotencyStore::create(db->pool()));
    ASSERT_TRUE(created) << created.error().to_string();
    store = *created;
  }

  // A column name cannot be bound as a parameter, so it is formatted into the statement and must
  // come from a literal in the test; the key is bound. The size is checked again before front()
  // because EXPECT does not stop the function.
  std::string column(std::string_view name, std::string_view key) {
    auto rows = db->pool().query(fmt::format("SELECT {} FROM _rudivir_idempotency WHERE idempotency_key = $1", name),
                                 {sql::SqlValue(key)});
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && rows->size() == 1 ? *rows->front().get_text(std::size_t{0}) : std::string();
  }

  std::shared_ptr<TestDatabase> db;
  std::shared_ptr<SqlIdempotencyStore> store;
};

// Several processes or restarts may create a store on the same database, so a second create must
// accept the table that is already there.
TEST_P(SqlIdempotencyStoreTest, BackendComesFromThePoolAndCreationIsRepeatable) {
  EXPECT_EQ(store->is_postgres(), GetParam() == SqlTarget::Postgres);
  auto again = run(SqlIdempotencyStore::create(db->pool()));
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(again) << again.error().to_string();
}

// An expired entry is hidden by get but not deleted by it; removing the row is left to gc, which
// returns how many it removed.
TEST_P(SqlIdempotencyStoreTest, ExpiredRowsStayUntilGc) {
  // put_entry takes both times as given, so the entry can be expired from the start and the test
  // does not have to wait.
  ok(store->put_entry(IdempotencyEntry{"k", "n", "h", core::ValueMap{}, "2000-01-01T00:00:00Z", "2000-01-01T00:00:01Z"}));
  EXPECT_FALSE(ok(store->get("k")));
  EXPECT_EQ(column("expires_at", "k"), "2000-01-01T00:00:01Z");
  EXPECT_EQ(ok(store->gc()), 1u);
}

// On both databases the second put replaces the result and the expiry. They differ in the rest:
// PostgreSQL keeps the first node id, workflow hash and creation time, while SQLite takes them
// from the second entry.
TEST_P(SqlIdempotencyStoreTest, OverwriteKeepsOrReplacesIdentityPerDatabase) {
  ok(store->put_entry(IdempotencyEntry{"k", "node-1", "hash-1", core::ValueMap{{"v", core::Value(std::int64_t{1})}},
                                       "2020-01-01T00:00:00Z", "2999-01-01T00:00:00Z"}));
  ok(store->put_entry(IdempotencyEntry{"k", "node-2", "hash-2", core::ValueMap{{"v", core::Value(std::int64_t{2})}},
                                       "2021-01-01T00:00:00Z", "2998-01-01T00:00:00Z"}));
  EXPECT_EQ(ok(store->get("k")), (core::ValueMap{{"v", core::Value(std::int64_t{2})}}));
  // The newer expiry wins even when it is earlier: 2999 becomes 2998, so overwriting can shorten
  // an entry's life.
  EXPECT_EQ(column("expires_at", "k"), "2998-01-01T00:00:00Z");
  const bool pg = GetParam() == SqlTarget::Postgres;
  // For this key PostgreSQL still says node-1 after the overwrite and SQLite says node-2. Code
  // that reads these columns must not rely on either answer for both databases.
  EXPECT_EQ(column("node_id", "k"), pg ? "node-1" : "node-2");
  EXPECT_EQ(column("workflow_hash", "k"), pg ? "hash-1" : "hash-2");
  EXPECT_EQ(column("created_at", "k"), pg ? "2020-01-01T00:00:00Z" : "2021-01-01T00:00:00Z");
}

// The planted rows expire in 2999, so get cannot dismiss them as expired and has to decode the
// result. Valid JSON that is not an object, such as [1,2], is refused too.
TEST_P(SqlIdempotencyStoreTest, UnreadableStoredResultIsASerializationError) {
  for (const char* bad : {"not json", "[1,2]", "{\"a\":"}) {
    ASSERT_TRUE(db->pool().execute(
        "INSERT INTO _rudivir_idempotency (idempotency_key, node_id, workflow_hash, result, created_at, expires_at) "
        "VALUES ('bad', 'n', 'h', $1, '2000-01-01T00:00:00Z', '2999-01-01T00:00:00Z')",
        {sql::SqlValue(bad)}));
    auto got = run(store->get("bad"));
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind(), IdempotencyError::Kind::Serialization);
    // rfind with position 0 can match only at the very start, so it serves as a prefix test.
    EXPECT_EQ(got.error().to_string().rfind("serialization error: ", 0), 0u);
    ASSERT_TRUE(db->pool().execute("DELETE FROM _rudivir_idempotency"));
  }
}

// The depth is checked when the result is put. If it were accepted, later calls with the key would
// fail on reading instead of finding the stored result.
TEST_P(SqlIdempotencyStoreTest, ResultTooDeepToReadBackIsRefusedOnPut) {
  core::Value deep(std::int64_t{1});
  for (int i = 0; i < 200; ++i) deep = core::Value(core::ValueArray{std::move(deep)});
  auto put = run(store->put("deep", "n", "h", core::ValueMap{{"x", std::move(deep)}}, 60));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), IdempotencyError::Kind::Serialization);
  // The answer is empty and not an error, which shows that the refused put left no row behind.
  EXPECT_FALSE(ok(store->get("deep")));
}

// Each message names the operation after the general "storage error: ", so a log line tells which
// call failed; the driver's own text after that is not compared.
TEST_P(SqlIdempotencyStoreTest, DatabaseFailuresCarryTheOperationPrefix) {
  ASSERT_TRUE(db->pool().execute("DROP TABLE _rudivir_idempotency"));
  auto got = run(store->get("k"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string().rfind("storage error: idempotency get failed: ", 0), 0u) << got.error().to_string();
  auto put = run(store->put("k", "n", "h", core::ValueMap{}, 60));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().to_string().rfind("storage error: idempotency put failed: ", 0), 0u);
  auto gc = run(store->gc());
  ASSERT_FALSE(gc);
  EXPECT_EQ(gc.error().to_string().rfind("storage error: idempotency gc failed: ", 0), 0u);
}

// Each test above runs once per database, and on PostgreSQL it is skipped by SetUp when no
// database can be opened.
INSTANTIATE_TEST_SUITE_P(Sql, SqlIdempotencyStoreTest, ::testing::Values(SqlTarget::Sqlite, SqlTarget::Postgres),
                         sql_target_name);

}  // namespace
}  // namespace rudivir::stores::testing
