// Building the stores of each infrastructure level, and the errors of the
// database path (never showing credentials).
#include "stores/auto_config.h"

#include <filesystem>
#include <map>
#include <random>

#include <fmt/format.h>

#include "core/log.h"
#include "stores/in_memory_checkpoint_store.h"
#include "stores/in_memory_dlq.h"
#include "stores/sql_dead_letter_queue.h"
#include "stores/sql_idempotency_store.h"
#include "stores/sql_saga_store.h"
#include "stores/sqlite_checkpoint_store.h"
#include "stores/tests/sql_test_db.h"
#include "stores/tests/store_suites.h"
#include "stores/tests/store_test_support.h"

namespace rudivir::stores::testing {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

EnvLookup lookup(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

std::expected<ConfiguredStores, InfraError> configure(std::optional<std::string> url, Env env = {},
                                                      std::uint64_t workers = 1) {
  InfraConfig config;
  config.database_url = std::move(url);
  config.workers = workers;
  config.worker_id = "w-1";
  return run(configure_stores(std::move(config), lookup(std::move(env))));
}

bool has_event(const std::vector<core::OwnedLogEvent>& events, std::string_view name) {
  for (const auto& e : events) {
    if (e.event == name && e.target == "rudivir_core::infra_config") return true;
  }
  return false;
}

TEST(AutoConfigTest, LevelZeroKeepsEveryStoreInMemory) {
  core::ScopedLogCapture capture;
  InfraConfig config;
  config.checkpoint_policy = "per_level";
  config.idempotency = "execution_scoped";
  config.worker_id = "w-1";
  auto configured = run(configure_stores(std::move(config), lookup({})));
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->level, InfraLevel::InMemory);
  EXPECT_EQ(configured->checkpoint_policy, CheckpointPolicyChoice::PerLevel);
  EXPECT_EQ(configured->idempotency, core::IdempotencyKeyStrategy::execution_scoped());
  EXPECT_EQ(configured->worker_id, "w-1");
  EXPECT_TRUE(std::dynamic_pointer_cast<InMemoryCheckpointStore>(configured->stores.checkpoint_store));
  auto dlq = std::dynamic_pointer_cast<InMemoryDlq>(configured->stores.dead_letter_queue);
  ASSERT_TRUE(dlq);
  EXPECT_TRUE(configured->stores.execution_store && configured->stores.idempotency_store && configured->stores.saga_store);
  EXPECT_FALSE(configured->pool);
  EXPECT_TRUE(has_event(capture.events(), "rudivir infrastructure auto-configured"));
  EXPECT_TRUE(has_event(capture.events(), "Level 0 (in-memory): all stores configured"));
}

TEST(AutoConfigTest, LocalFileOpensTheSqliteCheckpointFile) {
  auto memory = configure("sqlite::memory:");
  ASSERT_TRUE(memory) << memory.error().to_string();
  EXPECT_EQ(memory->level, InfraLevel::LocalFile);
  EXPECT_TRUE(std::dynamic_pointer_cast<SqliteCheckpointStore>(memory->stores.checkpoint_store));
  EXPECT_TRUE(std::dynamic_pointer_cast<InMemoryDlq>(memory->stores.dead_letter_queue));
  ok(memory->stores.checkpoint_store->save(WorkflowCheckpoint::create("r", "h")));

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("rudivir-auto-{}", std::random_device{}());
  std::filesystem::create_directories(dir);
  auto file = configure("sqlite://" + (dir / "wf.db").string());
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(dir / "wf.db"));
  file = std::unexpected(InfraError::invalid_config("released"));

  auto missing = configure("sqlite://" + (dir / "no/such/dir/wf.db").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), InfraError::Kind::Checkpoint);
  EXPECT_TRUE(missing.error().to_string().starts_with("checkpoint store error: storage error: failed to open SQLite "
                                                      "database: "))
      << missing.error().to_string();
  std::filesystem::remove_all(dir);
}

TEST(AutoConfigTest, LocalFilePaths) {
  EXPECT_EQ(local_file_path("sqlite:///srv/wf.db"), "/srv/wf.db");
  EXPECT_EQ(local_file_path("sqlite://wf.db"), "wf.db");
  EXPECT_EQ(local_file_path("sqlite:wf.db"), "wf.db");
  EXPECT_EQ(local_file_path("sqlite::memory:"), ":memory:");
  EXPECT_EQ(local_file_path("sqlite:////wf.db"), "wf.db");
}

TEST(AutoConfigTest, ConnectionFailuresNeverShowTheCredentials) {
  struct Case {
    std::string url;
    std::string prefix;
  };
  const Case cases[] = {
      // Nothing listens on port 1.
      {"postgres://admin:s3cr3t-pw@127.0.0.1:1/db", "database I/O error: "},
      {"postgres://admin:s3cr3t-pw%00x@127.0.0.1:1/db", "database connection configuration error: "},
      {"postgres://admin:s3cr3t-pw@127.0.0.1:99999/db", "database connection configuration error: "},
      {"", "database connection configuration error: "},
      {"postgres://admin:s3cr3t-pw@[::1/db", "database connection configuration error: "},
      {std::string("postgres://admin:s3cr3t\0pw@127.0.0.1:1/db", 41), "database connection configuration error: "},
  };
  for (const Case& c : cases) {
    auto configured = configure(c.url);
    ASSERT_FALSE(configured) << c.url << " level " << infra_level_kind(configured->level);
    EXPECT_EQ(configured.error().kind(), InfraError::Kind::Database);
    const std::string text = configured.error().to_string();
    EXPECT_TRUE(text.starts_with("database error: " + c.prefix)) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  }
  EXPECT_EQ(InfraError::invalid_config("database URL required for Level 1+").to_string(),
            "invalid config: database URL required for Level 1+");
}

TEST(AutoConfigTest, SharedDatabaseGivesEverySqlStoreOnOnePool) {
  auto db = TestDatabase::open(SqlTarget::Postgres);
  if (!db) return skip_unavailable("PostgreSQL");
  core::ScopedLogCapture capture;
  auto configured = configure(db->url(), {{"RUDIVIR_DB_MAX_CONNECTIONS", "25"}}, 1);
  ASSERT_TRUE(configured) << configured.error().to_string();
  EXPECT_EQ(configured->level, InfraLevel::SharedState);
  ASSERT_TRUE(configured->pool);
  EXPECT_EQ(configured->pool->options().max_connections, 25u);
  EXPECT_FALSE(configured->task_queue);
  auto dlq = std::dynamic_pointer_cast<PostgresDlq>(configured->stores.dead_letter_queue);
  ASSERT_TRUE(dlq);
  EXPECT_TRUE(dlq->is_postgres());
  EXPECT_EQ(dlq->capacity(), kSqlDlqCapacity);
  EXPECT_TRUE(std::dynamic_pointer_cast<PostgresSagaStore>(configured->stores.saga_store)->is_postgres());
  EXPECT_TRUE(std::dynamic_pointer_cast<SqlIdempotencyStore>(configured->stores.idempotency_store));
  EXPECT_TRUE(has_event(capture.events(), "database-backed stores configured"));
  ok(configured->stores.checkpoint_store->save(WorkflowCheckpoint::create("r", "h")));
  EXPECT_EQ(ok(configured->stores.checkpoint_store->delete_run("r")), 1u);

  auto multi = configure(db->url(), {{"RUDIVIR_DB_MAX_CONNECTIONS", "25 "}, {"RUDIVIR_VISIBILITY_TIMEOUT_SECS", "+60"}}, 4);
  ASSERT_TRUE(multi) << multi.error().to_string();
  EXPECT_EQ(multi->level, InfraLevel::MultiWorker);
  EXPECT_EQ(multi->pool->options().max_connections, 10u);
  ASSERT_TRUE(multi->task_queue);
  EXPECT_TRUE(multi->task_queue->is_postgres());
  EXPECT_EQ(multi->task_queue->visibility_timeout_secs(), 60u);
  EXPECT_EQ(multi->task_queue->worker_id(), "w-1");
  EXPECT_TRUE(has_event(capture.events(), "Level 2 (multi-worker): task queue and worker config created"));
  EXPECT_FALSE(configured->task_queue);
}

TEST(AutoConfigTest, SharedDatabaseOnSqliteUsesTheSqliteForms) {
  auto db = TestDatabase::open(SqlTarget::Sqlite);
  ASSERT_TRUE(db);
  // Only a lower-case "sqlite:" means the local checkpoint file; any other
  // spelling the SQL client accepts is a shared database.
  std::string url = db->url();
  url.replace(0, 6, "SQLITE");
  auto configured = configure(url);
  ASSERT_TRUE(configured) << configured.error().to_string();
  EXPECT_EQ(configured->level, InfraLevel::SharedState);
  auto dlq = std::dynamic_pointer_cast<PostgresDlq>(configured->stores.dead_letter_queue);
  ASSERT_TRUE(dlq);
  EXPECT_FALSE(dlq->is_postgres());
  ok(dlq->push(DeadLetterEntry::create("r", "h", "e")));
  EXPECT_EQ(ok(dlq->pop())->run_id, "r");

  // Level 2 on the same file: the task queue's tables exist and it claims what it took.
  auto multi = configure(url, {}, 2);
  ASSERT_TRUE(multi) << multi.error().to_string();
  ASSERT_TRUE(multi->task_queue);
  EXPECT_FALSE(multi->task_queue->is_postgres());
  EXPECT_EQ(multi->task_queue->visibility_timeout_secs(), kDefaultVisibilityTimeoutSecs);
  ok(multi->task_queue->submit(task_queue::WorkflowTask::create("t-1", "hash")));
  auto claimed = ok(multi->task_queue->claim("w-1"));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->task_id, "t-1");
}

TEST(AutoConfigTest, SchemaFailureIsADatabaseError) {
  auto db = TestDatabase::open(SqlTarget::Postgres);
  if (!db) return skip_unavailable("PostgreSQL");
  // A role that may log in but not create tables in the test's schema.
  const std::string role = fmt::format("h20_ro_{}", std::random_device{}() % 100000);
  ASSERT_TRUE(db->pool().execute(fmt::format("CREATE ROLE {} LOGIN PASSWORD 'pw-{}'", role, role)));
  std::string url = db->url();
  url.replace(url.find("postgres@"), 9, fmt::format("{}:pw-{}@", role, role));
  auto configured = configure(url);
  (void)db->pool().execute(fmt::format("DROP ROLE IF EXISTS {}", role));
  ASSERT_FALSE(configured);
  const std::string text = configured.error().to_string();
  EXPECT_TRUE(text.starts_with("database error: schema error: ")) << text;
  EXPECT_EQ(text.find("pw-" + role), std::string::npos) << text;
}

}  // namespace
}  // namespace rudivir::stores::testing
