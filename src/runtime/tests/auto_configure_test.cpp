// A runtime built from the infrastructure settings carries the stores of its level and the
// configured runtime settings, and its runs land in those stores.
#include "runtime/auto_configure.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include <fmt/format.h>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/nodes/builtin_nodes.h"
#include "core/workflow_builder.h"
#include "stores/in_memory_checkpoint_store.h"
#include "stores/in_memory_dlq.h"
#include "stores/in_memory_execution_store.h"
#include "stores/in_memory_idempotency_store.h"
#include "stores/in_memory_saga_store.h"
#include "stores/sql_checkpoint_store.h"
#include "stores/sql_execution_store.h"
#include "stores/sqlite_checkpoint_store.h"
#include "stores/tests/sql_test_db.h"

namespace rudivir::runtime {
namespace {

using core::Value;
using core::ValueMap;

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns one.
std::shared_ptr<const core::NodeRegistry> builtin_registry() {
  auto registry = std::make_shared<core::NodeRegistry>();
  EXPECT_TRUE(core::nodes::register_builtin_core_nodes(*registry).has_value());
  return registry;
}

// Finds no variable whatever the name, so settings in the environment of the machine running the
// tests cannot change the outcome.
stores::EnvLookup no_env() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

// Lets plain test code wait for a coroutine by running it on the shared thread pool. What comes
// back is the operation's own result, often an expected, so callers still have to check that for
// store errors.
template <typename T>
T run(boost::asio::awaitable<T> op) {
  auto result = core::async::block_on(core::async::ThreadPoolHost::shared(), std::move(op));
  if (!result) ADD_FAILURE() << "the operation did not complete";
  return std::move(*result);
}

// Takes every setting from the given config, as the environment lookup is always empty.
std::expected<ConfiguredInfra, stores::InfraError> configure(stores::InfraConfig config,
                                                             std::shared_ptr<const core::NodeRegistry> registry) {
  return run(configure_full(std::move(config), no_env(), std::move(registry)));
}

// NoOp -> TextTransform (uppercase) -> Conditional.
core::WorkflowHandle small_workflow(const core::NodeRegistry& registry) {
  core::WorkflowBuilder b;
  // "hello" becomes "HELLO", and that string as the condition makes the last node pick if_value,
  // so a full run ends with 1 and not 0.
  b.add_node("NoOpNode", "src", ValueMap{{"data", Value("hello")}})
      .add_node("TextTransformNode", "up", ValueMap{{"operation", Value("uppercase")}})
      .add_node("ConditionalNode", "pick", ValueMap{{"if_value", Value(1)}, {"else_value", Value(0)}})
      .connect("src", "data", "up", "text")
      .connect("up", "result", "pick", "condition");
  auto wf = std::move(b).build(registry);
  EXPECT_TRUE(wf.has_value()) << (wf ? "" : wf.error().message());
  // Null tells the caller that the build failed; run_and_expect_recorded asserts on it before
  // executing.
  return wf ? *wf : nullptr;
}

// Runs the workflow and checks its outputs and its Completed record in the runtime's store.
void run_and_expect_recorded(Runtime& rt, stores::ExecutionStore& store) {
  auto wf = small_workflow(*rt.registry());
  // An ASSERT here returns from this helper only, and the calling test carries on with its next
  // statement.
  ASSERT_TRUE(wf);
  auto result = rt.execute_blocking(wf, {});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result->results.at("up").get("result"), Value("HELLO"));
  EXPECT_EQ(*result->results.at("pick").get("result"), Value(1));
  // Two layers to check: the expected holds a store error, and the value inside it is empty when
  // no record exists for the run.
  auto row = run(store.get(result->run_id));
  ASSERT_TRUE(row.has_value()) << row.error().to_string();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->status, stores::ExecutionStatus::Completed);
}

// Calls runtime_config_for directly, with no stores behind it, to show which settings carry over
// and that the others compare equal to a default RuntimeConfig.
TEST(AutoConfigureTest, SettingsChooseThePolicyAndIdempotencyOnly) {
  struct Case {
    stores::CheckpointPolicyChoice choice;
    CheckpointPolicy policy;
  };
  for (Case c : {Case{stores::CheckpointPolicyChoice::Never, CheckpointPolicy::Never},
                 Case{stores::CheckpointPolicyChoice::PerLevel, CheckpointPolicy::PerLevel},
                 Case{stores::CheckpointPolicyChoice::PerNode, CheckpointPolicy::PerNode}}) {
    stores::ConfiguredStores configured;
    configured.checkpoint_policy = c.choice;
    configured.idempotency = core::IdempotencyKeyStrategy::execution_scoped();
    RuntimeConfig config = runtime_config_for(configured);
    EXPECT_EQ(config.checkpoint_policy, c.policy);
    EXPECT_EQ(config.idempotency_strategy, core::IdempotencyKeyStrategy::execution_scoped());
    // Everything else stays at its default.
    RuntimeConfig defaults;
    EXPECT_EQ(config.max_concurrent_nodes, defaults.max_concurrent_nodes);
    EXPECT_EQ(config.reject_unknown_inputs, defaults.reject_unknown_inputs);
    EXPECT_EQ(config.enable_cycles, defaults.enable_cycles);
    EXPECT_FALSE(config.workflow_timeout.has_value());
  }
}

// Uses two runtimes. The first comes from the full configuration and is checked for its settings
// and checkpoints; the second is attached by hand so that the test can look into its execution
// store and dead letter queue.
TEST(AutoConfigureTest, InMemoryLevelAttachesEveryStoreAndRecordsRuns) {
  stores::InfraConfig config;
  config.checkpoint_policy = "per_level";
  config.idempotency = "execution_scoped";
  config.worker_id = "w-7";
  auto infra = configure(std::move(config), builtin_registry());
  ASSERT_TRUE(infra.has_value()) << infra.error().to_string();
  EXPECT_EQ(infra->level, stores::InfraLevel::InMemory);
  EXPECT_EQ(infra->worker_id, "w-7");
  EXPECT_FALSE(infra->pool.has_value());
  // The cast doubles as a type check, giving null if the store is of any other class. The
  // checkpoint stores in these tests are checked the same way.
  EXPECT_TRUE(std::dynamic_pointer_cast<stores::InMemorySagaStore>(infra->saga_store));
  Runtime& rt = *infra->runtime;
  EXPECT_EQ(rt.config().checkpoint_policy, CheckpointPolicy::PerLevel);
  EXPECT_EQ(rt.config().idempotency_strategy, core::IdempotencyKeyStrategy::execution_scoped());
  auto checkpoints = std::dynamic_pointer_cast<stores::InMemoryCheckpointStore>(rt.checkpoint_store());
  ASSERT_TRUE(checkpoints);

  // The runtime hands out no execution store or queue: configure the stores as configure_full
  // does and keep handles to them before they are attached.
  auto stores_op = stores::configure_stores(stores::InfraConfig{}, no_env());
  auto made = run(std::move(stores_op));
  ASSERT_TRUE(made.has_value());
  stores::ConfiguredStores configured = std::move(*made);
  // These copies share ownership with the configuration, which is moved away two lines down and
  // must not be read after that.
  auto execution = configured.stores.execution_store;
  auto dlq = configured.stores.dead_letter_queue;
  // Passing on the first runtime's registry lets workflows built from rt.registry() run on this
  // runtime too.
  auto attached = attach_configured_stores(std::move(configured), rt.registry());
  ASSERT_TRUE(attached.has_value());
  ASSERT_TRUE(std::dynamic_pointer_cast<stores::InMemoryExecutionStore>(execution));
  run_and_expect_recorded(*attached->runtime, *execution);

  // A failed run is dead-lettered into the attached queue.
  core::WorkflowBuilder bad;
  // The unknown operation gets through build, as the assertion below shows, and fails only on
  // execution. A run has to start and fail for anything to reach the queue.
  bad.add_node("TextTransformNode", "t", ValueMap{{"text", Value("x")}, {"operation", Value("nope")}});
  auto wf = std::move(bad).build(*rt.registry());
  ASSERT_TRUE(wf.has_value());
  EXPECT_FALSE(attached->runtime->execute_blocking(*wf, {}).has_value());
  auto len = run(dlq->len());
  ASSERT_TRUE(len.has_value());
  // Exactly one entry also shows that the successful run before it on the same runtime left
  // nothing in the queue.
  EXPECT_EQ(*len, 1u);

  // The first runtime writes its per-level checkpoints into its own in-memory store.
  auto own = rt.execute_blocking(small_workflow(*rt.registry()), {});
  ASSERT_TRUE(own.has_value()) << own.error().message();
  // `checkpoints` was taken from the first runtime, so the run has to be made on `rt` and not on
  // `attached`.
  auto latest = run(checkpoints->load_latest(own->run_id));
  ASSERT_TRUE(latest.has_value());
  EXPECT_TRUE(latest->has_value());
}

TEST(AutoConfigureTest, LocalFileLevelCheckpointsIntoTheSqliteFile) {
  // Process id and random number together keep test processes running side by side out of each
  // other's directory.
  auto dir = std::filesystem::temp_directory_path() /
             fmt::format("rudivir-autoconf-{}-{}", ::getpid(), std::random_device{}());
  std::filesystem::create_directories(dir);
  const auto file = dir / "wf.db";
  {
    // The inner scope destroys the runtime and its stores, and with them their hold on the
    // database file, before the directory is removed at the end.
    stores::InfraConfig config;
    config.database_url = "sqlite://" + file.string();  // "sqlite:" + "//" + absolute path
    config.checkpoint_policy = "per_node";
    auto infra = configure(std::move(config), builtin_registry());
    ASSERT_TRUE(infra.has_value()) << infra.error().to_string();
    EXPECT_EQ(infra->level, stores::InfraLevel::LocalFile);
    Runtime& rt = *infra->runtime;
    EXPECT_EQ(rt.config().checkpoint_policy, CheckpointPolicy::PerNode);
    auto checkpoints = std::dynamic_pointer_cast<stores::SqliteCheckpointStore>(rt.checkpoint_store());
    ASSERT_TRUE(checkpoints);
    // Checked before any run, so it is configuration itself that creates the file.
    EXPECT_TRUE(std::filesystem::exists(file));

    auto result = rt.execute_blocking(small_workflow(*rt.registry()), {});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    auto latest = run(checkpoints->load_latest(result->run_id));
    ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
    ASSERT_TRUE(latest->has_value());
    EXPECT_EQ((*latest)->run_id, result->run_id);

    // A second store over the same file sees the run: the checkpoints are on disk.
    auto reopened = stores::SqliteCheckpointStore::open(file.string());
    ASSERT_TRUE(reopened.has_value());
    // The first runtime is still alive here, so this also reads the file while another store has
    // it open.
    auto again = run((*reopened)->load_latest(result->run_id));
    ASSERT_TRUE(again.has_value() && again->has_value());
  }
  {
    // A file that cannot be opened fails the whole configuration with the store's error.
    stores::InfraConfig config;
    // "missing/sub" is never created, so there is no directory in which the file could be made.
    config.database_url = "sqlite://" + (dir / "missing" / "sub" / "wf.db").string();
    auto infra = configure(std::move(config), builtin_registry());
    ASSERT_FALSE(infra.has_value());
    EXPECT_EQ(infra.error().kind(), stores::InfraError::Kind::Checkpoint);
    EXPECT_TRUE(infra.error().to_string().starts_with("checkpoint store error: ")) << infra.error().to_string();
  }
  std::error_code ec;
  // The error_code overload reports trouble through `ec` instead of throwing, so a failed cleanup
  // does not fail the test.
  std::filesystem::remove_all(dir, ec);
}

// Needs a real Postgres database. One database serves both worker counts, and since records are
// looked up by run id, rows left by the first pass do not disturb the second.
TEST(AutoConfigureTest, DatabaseLevelPutsEveryStoreOnTheSharedPool) {
  auto db = stores::testing::TestDatabase::open(stores::testing::SqlTarget::Postgres);
  if (!db) {
    // On CI a missing database is a failure, because a skip there could go unnoticed; elsewhere
    // the test is just skipped.
    const char* ci = std::getenv("CI");
    if (ci && std::string_view(ci) == "true") FAIL() << "RUDIVIR_TEST_POSTGRES_URL is not set";
    GTEST_SKIP() << "RUDIVIR_TEST_POSTGRES_URL is not set";
  }
  for (std::uint64_t workers : {1u, 3u}) {
    stores::InfraConfig config;
    config.database_url = db->url();
    config.workers = workers;
    config.worker_id = "w-db";
    config.checkpoint_policy = "per_level";
    auto infra = configure(std::move(config), builtin_registry());
    ASSERT_TRUE(infra.has_value()) << infra.error().to_string();
    // The worker count alone separates the two levels: 1 gives SharedState without a task queue, 3
    // gives MultiWorker with one.
    EXPECT_EQ(infra->level, workers > 1 ? stores::InfraLevel::MultiWorker : stores::InfraLevel::SharedState);
    EXPECT_TRUE(infra->pool.has_value());
    EXPECT_EQ(infra->task_queue != nullptr, workers > 1);
    Runtime& rt = *infra->runtime;
    auto checkpoints = std::dynamic_pointer_cast<stores::PostgresCheckpointStore>(rt.checkpoint_store());
    ASSERT_TRUE(checkpoints);

    auto result = rt.execute_blocking(small_workflow(*rt.registry()), {});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    auto latest = run(checkpoints->load_latest(result->run_id));
    ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
    EXPECT_TRUE(latest->has_value());
    // The terminal record is in the database's execution table.
    auto store = std::make_shared<stores::PostgresExecutionStore>(*infra->pool);
    auto row = run(store->get(result->run_id));
    ASSERT_TRUE(row.has_value()) << row.error().to_string();
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ((*row)->status, stores::ExecutionStatus::Completed);
  }
}

}  // namespace
}  // namespace rudivir::runtime
