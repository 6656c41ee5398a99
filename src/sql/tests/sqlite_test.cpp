// What only SQLite does: file creation mode, WAL, the shared in-memory
// database of a pool, $N parameters and the refusal of named ones.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sql/pool.h"

namespace rudivir::sql {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("rudivir-sqlite-{}-{}", ::getpid(), ++counter_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static inline int counter_ = 0;
  std::filesystem::path dir_;
};

TEST_F(SqliteTest, NewFileIsPrivateAndInWalMode) {
  const auto path = dir_ / "new.db";
  auto pool = Pool::open("sqlite://" + path.string());
  ASSERT_TRUE(pool) << pool.error().detailed();
  ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto wal = path.string() + "-wal";
  ASSERT_EQ(::stat(wal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto mode = pool->query("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->front().get_text(0).value(), "wal");
  EXPECT_EQ(pool->backend_name(), "SQLite");

  // mode=rw does not create a missing file.
  auto missing = Pool::open("sqlite://" + (dir_ / "missing.db").string() + "?mode=rw");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SqlErrorKind::Connection);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.db"));
}

TEST_F(SqliteTest, ALinkWhereTheNewFileGoesIsRefused) {
  // A dangling link: following it would create the file wherever it points.
  const auto target = dir_ / "elsewhere";
  std::filesystem::create_directories(target);
  std::filesystem::create_symlink(target / "victim.db", dir_ / "planted.db");
  auto planted = Pool::open("sqlite://" + (dir_ / "planted.db").string());
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().kind(), SqlErrorKind::Connection);
  EXPECT_NE(planted.error().message().find("cannot create the database file"), std::string::npos)
      << planted.error().message();
  EXPECT_FALSE(std::filesystem::exists(target / "victim.db"));

  // A link to a database that exists names that database, as before.
  {
    auto made = Pool::open("sqlite://" + (target / "real.db").string());
    ASSERT_TRUE(made) << made.error().detailed();
    ASSERT_TRUE(made->execute_batch("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (7);"));
  }
  std::filesystem::create_symlink(target / "real.db", dir_ / "alias.db");
  auto alias = Pool::open("sqlite://" + (dir_ / "alias.db").string());
  ASSERT_TRUE(alias) << alias.error().detailed();
  auto rows = alias->query("SELECT x FROM t");
  ASSERT_TRUE(rows) << rows.error().detailed();
  EXPECT_EQ(rows->front().get_i64(0).value(), 7);
}

TEST_F(SqliteTest, PoolsOpeningOneNewFileTogetherAllConnect) {
  // Each round uses a fresh file, so every opener races to switch it to WAL.
  for (int round = 0; round < 5; ++round) {
    const auto path = dir_ / fmt::format("race-{}.db", round);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        auto pool = Pool::open("sqlite://" + path.string());
        if (!pool || !pool->execute_batch("CREATE TABLE IF NOT EXISTS t (x INTEGER)")) {
          failures.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << "round " << round;
  }
}

TEST_F(SqliteTest, MemoryDatabaseIsSharedWithinAPoolOnly) {
  PoolOptions options;
  options.max_connections = 3;
  auto pool = Pool::open("sqlite::memory:", options);
  auto other = Pool::open("sqlite::memory:", options);
  ASSERT_TRUE(pool && other);
  ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (x INTEGER)"));
  {
    // Three connections at once all see the same database.
    auto a = pool->acquire(), b = pool->acquire(), c = pool->acquire();
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(a->execute("INSERT INTO t VALUES (?)", {1}));
    auto seen = c->query("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(seen) << seen.error().detailed();
    EXPECT_EQ(seen->front().get_i64(0).value(), 1);
  }
  EXPECT_FALSE(other->query("SELECT * FROM t"));
}

TEST_F(SqliteTest, NumberedParametersBindByNumber) {
  auto pool = Pool::open("sqlite::memory:");
  ASSERT_TRUE(pool);
  auto r = pool->query("SELECT $2 AS b, $1 AS a, $2 AS b2", {"one", "two"});
  ASSERT_TRUE(r) << r.error().detailed();
  EXPECT_EQ(r->front().get_text("a").value(), "one");
  EXPECT_EQ(r->front().get_text("b").value(), "two");
  EXPECT_EQ(r->front().get_text("b2").value(), "two");
  auto named = pool->query("SELECT :name", {"x"});
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().kind(), SqlErrorKind::Usage);
  auto missing = pool->query("SELECT $3", {"x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SqlErrorKind::Usage);
  // Comments after the statement are not a second statement.
  EXPECT_TRUE(pool->query("SELECT 1; -- done\n"));
}

TEST_F(SqliteTest, DdlReportsNoChangedRows) {
  auto pool = Pool::open("sqlite::memory:");
  ASSERT_TRUE(pool);
  auto conn = pool->acquire();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->execute("CREATE TABLE t (x INTEGER PRIMARY KEY)"));
  EXPECT_EQ(conn->execute("INSERT INTO t VALUES (1), (2)").value(), 2u);
  EXPECT_EQ(conn->execute("CREATE INDEX i ON t(x)").value(), 0u);
  EXPECT_EQ(conn->execute("INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING").value(), 0u);
  EXPECT_EQ(conn->execute("UPDATE t SET x = x WHERE x = 2").value(), 1u);
}

TEST_F(SqliteTest, PragmaChangesAreUndoneEachTimeTheyRun) {
  // The set-up the framework gives its SQLite pools; one connection, so each lease gets
  // the very session the one before changed.
  PoolOptions options{.max_connections = 1};
  options.after_connect = {"PRAGMA busy_timeout=5000", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"};
  auto pool = Pool::open("sqlite://" + (dir_ / "db.sqlite").string(), options);
  ASSERT_TRUE(pool) << pool.error().detailed();
  auto value = [&](std::string_view pragma) {
    auto rows = pool->query(fmt::format("PRAGMA {}", pragma));
    return rows && !rows->empty() ? rows->front().get_i64(0).value_or(-1) : -1;
  };
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"foreign_keys", "PRAGMA foreign_keys = OFF"},
      {"busy_timeout", "PRAGMA busy_timeout = 1"},
      {"synchronous", "PRAGMA synchronous = OFF"},
  };
  std::vector<std::int64_t> set_up;
  for (const auto& [name, change] : changes) set_up.push_back(value(name));
  EXPECT_EQ(set_up, (std::vector<std::int64_t>{1, 5000, 1}));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto& [name, change] = changes[i];
    // Twice through each call: the second time the statement comes from the cache.
    for (int round = 0; round < 2; ++round) {
      for (int how = 0; how < 3; ++how) {
        {
          auto conn = pool->acquire();
          ASSERT_TRUE(conn);
          // Plain statements before and after do not hide the change.
          ASSERT_TRUE(conn->query("SELECT 1"));
          const bool ran = how == 0   ? conn->execute(change).has_value()
                           : how == 1 ? conn->query(change).has_value()
                                      : conn->execute_batch(change).has_value();
          ASSERT_TRUE(ran) << change;
          ASSERT_TRUE(conn->query("SELECT 2"));
        }
        EXPECT_EQ(value(name), set_up[i]) << change << " round " << round << " call " << how;
      }
    }
  }
  // Leases that change nothing keep the connection as set up.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool->query("SELECT 1"));
  for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(value(changes[i].first), set_up[i]);
  EXPECT_EQ(pool->stats().connections_opened, 1u);
}

}  // namespace
}  // namespace rudivir::sql
