// A private database for one SQL test: a fresh SQLite file in a temporary folder,
// or a PostgreSQL schema of its own (search_path set through the URL) on the test
// server, dropped again afterwards. PostgreSQL needs RUDIVIR_TEST_POSTGRES_URL;
// without it the test is skipped, except under CI=true, where that is a failure.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "sql/pool.h"

namespace rudivir::test_support {

enum class SqlTarget { Sqlite, Postgres };

inline void PrintTo(SqlTarget target, std::ostream* os) {
  *os << (target == SqlTarget::Sqlite ? "Sqlite" : "Postgres");
}

// Names the cases of a suite instantiated over SqlTarget values.
inline std::string sql_target_name(const ::testing::TestParamInfo<SqlTarget>& info) {
  return info.param == SqlTarget::Sqlite ? "Sqlite" : "Postgres";
}

// Skips the running test because `what` is not there, or fails it under CI=true.
// Call it from the test body or SetUp and return straight after.
inline void skip_unavailable(std::string_view what) {
  const char* ci = std::getenv("CI");
  if (ci && std::string_view(ci) == "true") {
    FAIL() << what << " is not available under CI=true";
  }
  GTEST_SKIP() << what << " is not available";
}

struct TestDatabaseOptions {
  std::size_t max_connections = 8;
  // Off for tests whose code under test opens its own pool from url().
  bool open_pool = true;
};

class TestDatabase {
 public:
  // None when the target is not available (PostgreSQL without its variable) or
  // cannot be set up (reported as a test failure).
  static std::shared_ptr<TestDatabase> open(SqlTarget target, TestDatabaseOptions options = {}) {
    static std::atomic<int> counter{0};
    auto db = std::shared_ptr<TestDatabase>(new TestDatabase());
    if (target == SqlTarget::Sqlite) {
      db->dir_ = std::filesystem::temp_directory_path() /
                 fmt::format("rudivir-test-{}-{}-{}", ::getpid(), counter.fetch_add(1), std::random_device{}());
      std::filesystem::create_directories(db->dir_);
      db->url_ = "sqlite://" + (db->dir_ / "test.db").string();
    } else {
      const char* base = std::getenv("RUDIVIR_TEST_POSTGRES_URL");
      if (!base || !*base) return nullptr;
      auto admin = sql::Pool::open(base);
      if (!admin) {
        ADD_FAILURE() << admin.error().detailed();
        return nullptr;
      }
      db->admin_.emplace(std::move(*admin));
      db->schema_ = fmt::format("rudivir_test_{}_{}_{}", ::getpid(), counter.fetch_add(1),
                                std::random_device{}() % 100000);
      if (!db->admin_->execute("CREATE SCHEMA " + db->schema_)) {
        ADD_FAILURE() << "cannot create schema " << db->schema_;
        return nullptr;
      }
      std::string_view b(base);
      db->url_ = fmt::format("{}{}options=-csearch_path%3D{}", b, b.find('?') == b.npos ? '?' : '&', db->schema_);
    }
    if (options.open_pool) {
      auto pool = sql::Pool::open(db->url_, sql::PoolOptions{.max_connections = options.max_connections});
      if (!pool) {
        ADD_FAILURE() << pool.error().detailed();
        return nullptr;
      }
      db->pool_.emplace(std::move(*pool));
    }
    return db;
  }

  ~TestDatabase() {
    if (pool_) pool_->close();
    if (admin_) {
      (void)admin_->execute("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
      admin_->close();
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  const std::string& url() const { return url_; }
  // The PostgreSQL schema; empty for SQLite.
  const std::string& schema() const { return schema_; }
  // Only when opened with open_pool.
  sql::Pool& pool() { return *pool_; }

 private:
  TestDatabase() = default;
  std::filesystem::path dir_;
  std::string schema_;
  std::string url_;
  std::optional<sql::Pool> admin_;
  std::optional<sql::Pool> pool_;
};

// Keeps `db` alive as long as the returned handle to `store`.
template <typename Store>
std::shared_ptr<Store> holding(std::shared_ptr<TestDatabase> db, std::shared_ptr<Store> store) {
  struct Holder {
    std::shared_ptr<Store> store;
    std::shared_ptr<TestDatabase> db;
  };
  auto holder = std::make_shared<Holder>(Holder{store, std::move(db)});
  // Destroying the holder drops the store first, then the database.
  return std::shared_ptr<Store>(holder, holder->store.get());
}

}  // namespace rudivir::test_support
