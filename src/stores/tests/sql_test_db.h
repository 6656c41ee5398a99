// A private database for one SQL store test: a fresh SQLite file in a temporary
// folder, or a PostgreSQL schema of its own (search_path set through the URL) on
// the test server, dropped again afterwards. PostgreSQL needs
// RUDIVIR_TEST_POSTGRES_URL; without it the test is skipped (a failure under
// CI=true).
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

#include <fmt/format.h>

#include "sql/pool.h"

namespace rudivir::stores::testing {

enum class SqlTarget { Sqlite, Postgres };

class TestDatabase {
 public:
  // None when the target is not available (PostgreSQL without its variable).
  static std::shared_ptr<TestDatabase> open(SqlTarget target) {
    static std::atomic<int> counter{0};
    auto db = std::shared_ptr<TestDatabase>(new TestDatabase());
    if (target == SqlTarget::Sqlite) {
      db->dir_ = std::filesystem::temp_directory_path() /
                 fmt::format("rudivir-stores-{}-{}-{}", ::getpid(), counter.fetch_add(1), std::random_device{}());
      std::filesystem::create_directories(db->dir_);
      db->url_ = "sqlite://" + (db->dir_ / "stores.db").string();
    } else {
      const char* base = std::getenv("RUDIVIR_TEST_POSTGRES_URL");
      if (!base || !*base) return nullptr;
      auto admin = sql::Pool::open(base);
      if (!admin) {
        ADD_FAILURE() << admin.error().detailed();
        return nullptr;
      }
      db->admin_.emplace(std::move(*admin));
      db->schema_ = fmt::format("h15_stores_{}_{}_{}", ::getpid(), counter.fetch_add(1), std::random_device{}() % 100000);
      if (!db->admin_->execute("CREATE SCHEMA " + db->schema_)) {
        ADD_FAILURE() << "cannot create schema";
        return nullptr;
      }
      std::string_view b(base);
      db->url_ = fmt::format("{}{}options=-csearch_path%3D{}", b, b.find('?') == b.npos ? '?' : '&', db->schema_);
    }
    auto pool = sql::Pool::open(db->url_, sql::PoolOptions{.max_connections = 8});
    if (!pool) {
      ADD_FAILURE() << pool.error().detailed();
      return nullptr;
    }
    db->pool_.emplace(std::move(*pool));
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

}  // namespace rudivir::stores::testing
