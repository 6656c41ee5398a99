// The awaitable form of engine calls on each dialect: values and errors as the blocking call
// gives them, the call off the executor threads, and the caller's clearance carried along.
#include <string>

#include <gtest/gtest.h>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "dudirar_evuvozaz/async.h"
#include "dudirar_evuvozaz/tests/dialect_targets.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using core::Value;

struct Observed {
  bool on_executor_thread = true;
  std::string clearance;
};

boost::asio::awaitable<std::expected<std::vector<RawRow>, VuzuvozuError>> raw(Vuzuvozu engine, std::string sql,
                                                                             std::vector<Value> values) {
  co_return co_await execute_raw_async(std::move(engine), std::move(sql), std::move(values));
}

boost::asio::awaitable<std::expected<int, VuzuvozuError>> observe(Observed* seen, std::uint8_t rank) {
  // The verdict in force where the awaitable is made is the one the call runs under.
  co_return co_await run_under_verdict(ClearanceVerdict::verified(rank), [seen] {
    return engine_async([seen]() -> std::expected<int, VuzuvozuError> {
      seen->on_executor_thread = core::async::on_executor_pool_thread();
      const ClearanceVerdict v = current_clearance_verdict();
      seen->clearance = std::string(v.state_text()) + std::to_string(v.resolved_rank());
      return 1;
    });
  });
}

class AsyncCalls : public testing::DialectSuite {};

TEST_P(AsyncCalls, ValuesAndErrorsAsTheBlockingCallGivesThem) {
  core::async::ThreadPoolHost host("async-test", 2);
  auto rows = core::async::block_on(host, raw(*engine_, "SELECT ? AS n", {Value(7)}));
  ASSERT_TRUE(rows);
  ASSERT_TRUE(*rows) << (*rows).error().display();
  ASSERT_EQ((*rows)->size(), 1u);
  const Value* n = (*rows)->front().get("n");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->as_integer().value_or(-1), 7);

  auto bad = core::async::block_on(host, raw(*engine_, "SELECT * FROM no_such_table_here", {}));
  ASSERT_TRUE(bad);
  ASSERT_FALSE(*bad);
  EXPECT_EQ((*bad).error().kind(), ErrorKind::Database);
}

TEST_P(AsyncCalls, RunsOffTheExecutorUnderTheCallersClearance) {
  core::async::ThreadPoolHost host("async-test", 1);
  Observed seen;
  auto r = core::async::block_on(host, observe(&seen, 4));
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE(seen.on_executor_thread);
  EXPECT_EQ(seen.clearance, "verified4");
}

INSTANTIATE_TEST_SUITE_P(Dialects, AsyncCalls, ::testing::ValuesIn(testing::kTargets), testing::target_name);

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz
