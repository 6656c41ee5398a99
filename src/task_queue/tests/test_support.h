// Helpers for the task queue tests: run a queue operation to completion from the
// test thread, and a private database per test (a fresh SQLite file, or a
// PostgreSQL schema of its own on the test server, dropped afterwards).
// PostgreSQL needs RUDIVIR_TEST_POSTGRES_URL; without it the test is skipped
// (a failure under CI=true).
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

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "sql/pool.h"
#include "task_queue/task_queue_error.h"

namespace rudivir::task_queue::testing {

inline core::async::ThreadPoolHost& test_host() {
  static core::async::ThreadPoolHost host("task-queue-test", 4);
  return host;
}

template <typename T>
T run(boost::asio::awaitable<T> op) {
  auto result = core::async::block_on(test_host(), std::move(op));
  if (!result) {
    ADD_FAILURE() << "block_on failed: " << result.error().message();
    std::abort();
  }
  return std::move(*result);
}

// The value of a successful operation; a queue error fails the test.
template <typename T>
T ok(boost::asio::awaitable<std::expected<T, TaskQueueError>> op) {
  auto result = run(std::move(op));
  if (!result) {
    ADD_FAILURE() << "queue error: " << result.error().to_string();
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

enum class Target { Sqlite, Postgres };

inline bool postgres_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

class TestDatabase {
 public:
  // None when PostgreSQL is asked for and its variable is not set.
  static std::shared_ptr<TestDatabase> open(Target target, std::size_t max_connections = 8) {
    static std::atomic<int> counter{0};
    auto db = std::shared_ptr<TestDatabase>(new TestDatabase());
    if (target == Target::Sqlite) {
      db->dir_ = std::filesystem::temp_directory_path() /
                 fmt::format("rudivir-tq-{}-{}-{}", ::getpid(), counter.fetch_add(1), std::random_device{}());
      std::filesystem::create_directories(db->dir_);
      db->url_ = "sqlite://" + (db->dir_ / "queue.db").string();
    } else {
      const char* base = std::getenv("RUDIVIR_TEST_POSTGRES_URL");
      if (!base || !*base) return nullptr;
      auto admin = sql::Pool::open(base);
      if (!admin) {
        ADD_FAILURE() << admin.error().detailed();
        return nullptr;
      }
      db->admin_.emplace(std::move(*admin));
      db->schema_ = fmt::format("tq_{}_{}_{}", ::getpid(), counter.fetch_add(1), std::random_device{}() % 100000);
      if (!db->admin_->execute("CREATE SCHEMA " + db->schema_)) {
        ADD_FAILURE() << "cannot create schema";
        return nullptr;
      }
      std::string_view b(base);
      db->url_ = fmt::format("{}{}options=-csearch_path%3D{}", b, b.find('?') == b.npos ? '?' : '&', db->schema_);
    }
    auto pool = sql::Pool::open(db->url_, sql::PoolOptions{.max_connections = max_connections});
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

}  // namespace rudivir::task_queue::testing
