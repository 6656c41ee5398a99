// Several processes opening one empty PostgreSQL database at once: each creates the
// stores' schema, the idempotency table, the task queue's tables and the lock's
// sequence and table, and none may fail because another process was creating the
// same object. The children are this test binary again, running the Child test.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "stores/schema.h"
#include "stores/sql_idempotency_store.h"
#include "task_queue/sqlx_distributed_lock.h"
#include "task_queue/sqlx_task_queue.h"
#include "test_support/run.h"
#include "test_support/sql_test_database.h"

extern char** environ;

namespace rudivir::stores {
namespace {

constexpr const char* kUrlVariable = "RUDIVIR_SCHEMA_RACE_URL";
constexpr const char* kStartVariable = "RUDIVIR_SCHEMA_RACE_START_NS";
constexpr int kProcesses = 8;
constexpr int kRounds = 10;

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Only as a child of the test below; a plain run of the binary skips it.
TEST(ConcurrentSchemaCreation, Child) {
  const char* url = std::getenv(kUrlVariable);
  const char* start = std::getenv(kStartVariable);
  if (url == nullptr || start == nullptr) GTEST_SKIP() << "runs as a child process only";
  auto pool = sql::Pool::open(url, sql::PoolOptions{.max_connections = 4});
  ASSERT_TRUE(pool) << pool.error().detailed();
  { ASSERT_TRUE(pool->acquire()); }  // connected before the start line
  const std::int64_t wait = std::stoll(start) - monotonic_ns();
  if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));

  task_queue::SqlxTaskQueue queue(*pool, "worker", 30);
  auto queued = test_support::run(queue.ensure_schema());
  EXPECT_TRUE(queued) << queued.error().to_string();
  task_queue::SqlxDistributedLock lock(*pool);
  auto locked = test_support::run(lock.ensure_schema());
  EXPECT_TRUE(locked) << locked.error().to_string();
  auto idempotency = test_support::run(SqlIdempotencyStore::create(*pool));
  EXPECT_TRUE(idempotency) << idempotency.error().to_string();
  auto stores = ensure_schema_blocking(*pool);
  EXPECT_TRUE(stores) << stores.error();
  pool->close();
}

TEST(ConcurrentSchemaCreation, EightProcessesOnAnEmptyDatabase) {
  if (std::getenv(kUrlVariable) != nullptr) GTEST_SKIP() << "not inside a child";
  std::string self(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
  ASSERT_GT(length, 0);
  self.resize(static_cast<std::size_t>(length));

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto db = test_support::TestDatabase::open(test_support::SqlTarget::Postgres, {.open_pool = false});
    if (!db) return test_support::skip_unavailable("PostgreSQL");

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(fmt::format("{}={}", kUrlVariable, db->url()));
    // Time for every child to start and connect before they all create at once.
    env_text.push_back(fmt::format("{}={}", kStartVariable, monotonic_ns() + 1'500'000'000));
    std::vector<char*> env;
    for (std::string& text : env_text) env.push_back(text.data());
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=ConcurrentSchemaCreation.Child";
    std::vector<char*> argv{self.data(), filter.data(), nullptr};

    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = 0;
      ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), env.data()), 0);
      children.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    EXPECT_EQ(failed, 0) << "child processes failed (their output is above)";
  }
}

}  // namespace
}  // namespace rudivir::stores
