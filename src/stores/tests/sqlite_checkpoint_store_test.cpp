// The shared checkpoint suite over the local SQLite checkpoint file, and what only
// that store does: opening, file modes, the table's own layout, its order.
#include "stores/sqlite_checkpoint_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "stores/tests/store_suites.h"
#include "stores/tests/store_test_support.h"

namespace rudivir::stores::testing {
namespace {

class TempDir {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() /
              fmt::format("rudivir-sqlite-cp-{}-{}", ::getpid(), std::random_device{}())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::shared_ptr<CheckpointStore> make_store() {
  // This store's newest record is the latest created_at alone, so the suite's
  // level-first order does not apply to it.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test && std::string_view(test->name()).starts_with("LoadLatestPrefersLevelThenCreation")) {
    [] { GTEST_SKIP() << "the local file orders by created_at alone"; }();
  }
  auto dir = std::make_shared<TempDir>();
  auto store = SqliteCheckpointStore::open(dir->file("cp.db"));
  if (!store) {
    ADD_FAILURE() << store.error().to_string();
    return nullptr;
  }
  struct Holder {
    std::shared_ptr<SqliteCheckpointStore> store;
    std::shared_ptr<TempDir> dir;
  };
  auto holder = std::make_shared<Holder>(Holder{*store, dir});
  return std::shared_ptr<CheckpointStore>(holder, holder->store.get());
}

INSTANTIATE_TEST_SUITE_P(SqliteFile, CheckpointStoreSuite,
                         ::testing::Values(CheckpointStoreFactory{"SqliteFile", [] { return make_store(); }}),
                         factory_name<CheckpointStoreFactory>);

WorkflowCheckpoint checkpoint(std::string run, std::uint64_t level, std::string created_at,
                              std::vector<std::string> pending = {}) {
  auto cp = WorkflowCheckpoint::create(std::move(run), "hash");
  cp.current_level = level;
  cp.created_at = std::move(created_at);
  cp.pending_node_ids = std::move(pending);
  return cp;
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(SqliteCheckpointStoreTest, OpenCreatesAPrivateWalFileAndReopeningKeepsRows) {
  TempDir dir;
  const std::string path = dir.file("wf.db");
  auto cp = checkpoint("r", 1, "2026-01-01T00:00:00Z", {"n"});
  {
    auto store = SqliteCheckpointStore::open(path);
    ASSERT_TRUE(store) << store.error().to_string();
    ok((*store)->save(cp));
    EXPECT_EQ(mode_of(path), 0600u);
    for (const char* side : {"-wal", "-shm"}) {
      if (std::filesystem::exists(path + side)) {
        EXPECT_EQ(mode_of(path + side), 0600u) << side;
      }
    }
  }
  auto pool = sql::Pool::open("sqlite://" + path);
  ASSERT_TRUE(pool);
  EXPECT_EQ(*pool->query("PRAGMA journal_mode")->front().get_text(std::size_t{0}), "wal");
  auto indexes = pool->query("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'workflow_checkpoints' "
                             "AND name LIKE 'idx_%' ORDER BY name");
  ASSERT_TRUE(indexes);
  ASSERT_EQ(indexes->size(), 2u);
  EXPECT_EQ(*(*indexes)[0].get_text(std::size_t{0}), "idx_checkpoints_created_at");
  EXPECT_EQ(*(*indexes)[1].get_text(std::size_t{0}), "idx_checkpoints_run_id");
  auto typed = pool->query("SELECT typeof(data) FROM workflow_checkpoints");
  EXPECT_EQ(*typed->front().get_text(std::size_t{0}), "blob");

  auto again = SqliteCheckpointStore::open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*ok((*again)->load(cp.checkpoint_id)), cp);
}

TEST(SqliteCheckpointStoreTest, LinksAtTheDatabasePathNeverLendTheStoreAFileToCreateOrChmod) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("elsewhere"));
  // A dangling link: opening would create its target.
  const std::string victim = dir.file("elsewhere/created.db");
  std::filesystem::create_symlink(victim, dir.file("planted.db"));
  auto planted = SqliteCheckpointStore::open(dir.file("planted.db"));
  ASSERT_FALSE(planted);
  EXPECT_NE(planted.error().to_string().find("cannot create the database file"), std::string::npos)
      << planted.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(victim));

  // A link to a database the caller keeps elsewhere opens it, and leaves the mode
  // of the file behind the link to its owner.
  const std::string kept = dir.file("elsewhere/kept.db");
  { ASSERT_TRUE(sql::Pool::open("sqlite://" + kept)); }
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  std::filesystem::create_symlink(kept, dir.file("alias.db"));
  auto alias = SqliteCheckpointStore::open(dir.file("alias.db"));
  ASSERT_TRUE(alias) << alias.error().to_string();
  EXPECT_EQ(mode_of(kept), 0640u);
}

TEST(SqliteCheckpointStoreTest, UnopenablePathsGiveTheOpenError) {
  TempDir dir;
  const std::string nul_path = dir.file("a") + std::string("\0b", 2);
  for (const std::string& path : {dir.file("missing/dir/wf.db"), nul_path, std::string()}) {
    auto store = SqliteCheckpointStore::open(path);
    ASSERT_FALSE(store) << path;
    EXPECT_EQ(store.error().kind(), DurabilityError::Kind::Storage);
    EXPECT_TRUE(store.error().message().starts_with("failed to open SQLite database: ")) << store.error().message();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("a")));
  auto memory = SqliteCheckpointStore::open(":memory:");
  ASSERT_TRUE(memory) << memory.error().to_string();
  EXPECT_FALSE(ok((*memory)->load("x")));
}

TEST(SqliteCheckpointStoreTest, LatestIsByCreationTimeThenLastSaved) {
  auto store = make_store();
  auto early_high = checkpoint("r", 5, "2026-01-01T00:00:00Z");
  auto late_low = checkpoint("r", 1, "2026-01-02T00:00:00Z");
  ok(store->save(late_low));
  ok(store->save(early_high));
  EXPECT_EQ(ok(store->load_latest("r"))->checkpoint_id, late_low.checkpoint_id);
  // Within one second, the record saved last.
  auto same_a = checkpoint("s", 1, "2026-01-01T00:00:00Z");
  auto same_b = checkpoint("s", 2, "2026-01-01T00:00:00Z");
  ok(store->save(same_a));
  ok(store->save(same_b));
  EXPECT_EQ(ok(store->load_latest("s"))->checkpoint_id, same_b.checkpoint_id);
  ok(store->save(same_a));
  EXPECT_EQ(ok(store->load_latest("s"))->checkpoint_id, same_a.checkpoint_id);
}

TEST(SqliteCheckpointStoreTest, ForeignRowsGiveColumnAndSerializationErrors) {
  TempDir dir;
  const std::string path = dir.file("wf.db");
  auto store = SqliteCheckpointStore::open(path);
  ASSERT_TRUE(store);
  ok((*store)->save(checkpoint("r", 1, "2026-01-01T00:00:00Z", {"n"})));
  auto pool = sql::Pool::open("sqlite://" + path);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->execute("INSERT INTO workflow_checkpoints VALUES ('text', 'r', '{}', '2026-01-02T00:00:00Z')"));
  auto loaded = run((*store)->load("text"));
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with("column read failed: ")) << loaded.error().message();
  EXPECT_FALSE(run((*store)->list_incomplete()));
  ASSERT_TRUE(pool->execute("DELETE FROM workflow_checkpoints WHERE checkpoint_id = 'text'"));

  ASSERT_TRUE(pool->execute("INSERT INTO workflow_checkpoints VALUES ('junk', 'r', $1, '2026-01-02T00:00:00Z')",
                            {sql::SqlValue::blob("{\"checkpoint_id\":1}")}));
  auto junk = run((*store)->load("junk"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().kind(), DurabilityError::Kind::Serialization);
  auto latest = run((*store)->load_latest("r"));
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().kind(), DurabilityError::Kind::Serialization);
  EXPECT_EQ(ok((*store)->delete_run("r")), 2u);
  EXPECT_EQ(ok((*store)->delete_run("r")), 0u);
}

}  // namespace
}  // namespace rudivir::stores::testing
