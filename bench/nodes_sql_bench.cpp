// 10,000 small SQL query nodes per batch on one pooled SQLite file and, when
// RUDIVIR_TEST_POSTGRES_URL is set, on PostgreSQL: a primary-key lookup with one
// bound parameter, from node inputs to converted rows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/execution_context.h"
#include "nodes/data/sql_nodes.h"

namespace {

using rudivir::core::Value;
using rudivir::core::ValueMap;
namespace data = rudivir::nodes::data;

// Measures the SQL query node end to end against a real database. run_queries registers a pool
// through a connection node, creates a three-row table through the query node, and then drives
// query_batch until the library has enough iterations. The SQLite and PostgreSQL rows differ only
// in the URL they pass. The pool key ties the steps together, because the query node finds its
// connections by that name.
constexpr std::int64_t kBatch = 10'000;

// The coroutine keeps its own copy of `key`, but `node` and `ctx` are borrowed and must outlive
// it. run_queries ensures this by blocking until the batch ends.
boost::asio::awaitable<std::int64_t> query_batch(const rudivir::core::AsyncNode* node,
                                                 const rudivir::core::ExecutionContext& ctx, std::string key) {
  std::int64_t rows = 0;
  for (std::int64_t i = 0; i < kBatch; ++i) {
    // The id cycles through 1, 2 and 3, so i = 4 asks for id 2. Each id exists, so a batch without
    // failures returns 10,000 rows.
    ValueMap inputs{{"pool", Value(key)}, {"query", Value("SELECT id, name FROM bench_kv WHERE id = $1")},
                    {"params", Value(rudivir::core::ValueArray{Value(i % 3 + 1)})}};
    auto pending = node->execute_async(ctx, std::move(inputs));
    auto r = co_await std::move(pending);
    if (r) rows += *r->get("row_count")->as_integer();
  }
  co_return rows;
}

// The library may call this several times while it settles on an iteration count, so each call
// sets up and removes its own table and pool.
void run_queries(benchmark::State& state, const std::string& url) {
  const std::string key = "bench_" + std::to_string(::getpid());
  rudivir::core::ExecutionContext ctx;
  auto& host = rudivir::core::async::ThreadPoolHost::shared();
  auto conn = data::DatabaseConnectionNode::create(
      ValueMap{{"connection_string", Value(url)}, {"pool_key", Value(key)}, {"max_connections", Value(4)}});
  auto connected = rudivir::core::async::block_on(
      host, (*conn)->as_async()->execute_async(ctx, ValueMap{{"action", Value("connect")}}));
  // Two layers are checked: the outer result from block_on and the node's own result inside it.
  if (!connected || !*connected) {
    state.SkipWithError("cannot connect");
    return;
  }
  auto query = data::SQLQueryNode::create({});
  // A borrowed pointer, valid only while `query` is alive.
  const auto* node = (*query)->as_async();
  auto setup = [&](std::string sql) {
    return rudivir::core::async::block_on(host, node->execute_async(ctx, ValueMap{{"pool", Value(key)}, {"query", Value(sql)}}));
  };
  (void)setup("DROP TABLE IF EXISTS bench_kv");
  (void)setup("CREATE TABLE bench_kv (id INTEGER PRIMARY KEY, name TEXT)");
  (void)setup("INSERT INTO bench_kv (id, name) VALUES (1, 'one'), (2, 'two'), (3, 'three')");
  // Each pass counts as 10,000 iterations, so the reported time is per query, not per batch.
  while (state.KeepRunningBatch(kBatch)) {
    auto done = rudivir::core::async::block_on(host, query_batch(node, ctx, key));
    benchmark::DoNotOptimize(done);
  }
  (void)setup("DROP TABLE IF EXISTS bench_kv");
  // The pool is dropped before the SQLite caller deletes the directory that holds its database
  // file.
  data::unregister_pool(*data::SqlPoolRegistry::process_wide(), key);
}

void BM_SqlQueryNodeSqlite(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("nodes_sql_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  run_queries(state, "sqlite://" + (dir / "bench.db").string());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SqlQueryNodeSqlite)->Unit(benchmark::kMillisecond);

void BM_SqlQueryNodePostgres(benchmark::State& state) {
  const char* url = std::getenv("RUDIVIR_TEST_POSTGRES_URL");
  if (!url) {
    state.SkipWithError("RUDIVIR_TEST_POSTGRES_URL is not set");
    return;
  }
  run_queries(state, url);
}
BENCHMARK(BM_SqlQueryNodePostgres)->Unit(benchmark::kMillisecond);

}  // namespace
