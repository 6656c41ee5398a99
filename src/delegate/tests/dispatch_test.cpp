/*
 * Checks that a dispatch engine runs an action at most once successfully per key and replays the
 * stored value afterwards. Each dispatch takes a key, an action returning a value or an error, and
 * a callback that is handed the blocking wait and has to call it. The cases go from sequential
 * calls through a nested call on one thread to threads competing for a key. Failures are not
 * stored, so the next caller runs its own action.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "delegate/dispatch.h"

namespace rudivir::delegate {
namespace {

using Result = std::expected<core::Value, std::string>;
// Performs the wait directly on the calling thread.
auto plain_wait = [](auto wait) { wait(); };

TEST(DispatchEngine, RunsOnceThenReplaysAndNeverCachesAFailure) {
  DispatchEngine engine;
  int runs = 0;
  auto failing = engine.dispatch("k", [&] { ++runs; return Result(std::unexpected("boom")); }, plain_wait);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "boom");
  // A thrown exception reaches the caller unchanged and, like a returned error, leaves nothing
  // stored, hence size 0 below.
  EXPECT_THROW((void)engine.dispatch("k", [&]() -> Result { ++runs; throw std::runtime_error("x"); }, plain_wait),
               std::runtime_error);
  EXPECT_EQ(engine.size(), 0u);
  auto first = engine.dispatch("k", [&] { ++runs; return Result(core::Value(std::int64_t{7})); }, plain_wait);
  auto again = engine.dispatch("k", [&] { ++runs; return Result(core::Value(std::int64_t{8})); }, plain_wait);
  ASSERT_TRUE(first && again);
  EXPECT_TRUE(first->executed);
  EXPECT_FALSE(again->executed);
  EXPECT_STREQ(again->disposition(), "replayed_cached");
  EXPECT_EQ(again->value, core::Value(std::int64_t{7}));
  // The error, the exception and the first success make 3 runs; the replay returns 7 and its own
  // action, which would give 8, is not called.
  EXPECT_EQ(runs, 3);
  // Keys are case-sensitive, so "K" is a new key.
  auto other = engine.dispatch("K", [&] { return Result(core::Value()); }, plain_wait);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->executed);
}

TEST(DispatchEngine, NestedDispatchOfTheSameKeyRunsAndTheFirstStoredValueWins) {
  DispatchEngine engine;
  auto outer = engine.dispatch(
      "k",
      [&] {
        // The outer action still holds "k" here, so waiting for it on this thread would deadlock;
        // the inner call runs instead and stores 1.
        auto inner = engine.dispatch("k", [] { return Result(core::Value(std::int64_t{1})); }, plain_wait);
        EXPECT_TRUE(inner && inner->executed);
        return Result(core::Value(std::int64_t{2}));
      },
      plain_wait);
  ASSERT_TRUE(outer);
  EXPECT_TRUE(outer->executed);
  // The outer action did run, but its 2 gives way to the 1 already stored.
  EXPECT_EQ(outer->value, core::Value(std::int64_t{1}));
}

TEST(DispatchEngine, ConcurrentDispatchesOfOneKeyRunTheActionOnce) {
  DispatchEngine engine;
  std::atomic<int> runs = 0, waits = 0;
  std::vector<std::thread> threads;
  std::vector<std::expected<DispatchOutcome, std::string>> outcomes(8);
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because t changes while the threads run; each thread writes
    // only its own slot, which needs no lock.
    threads.emplace_back([&, t] {
      outcomes[t] = engine.dispatch(
          "k",
          [&] {
            ++runs;
            // Keeps the action in flight long enough for other threads to arrive while it runs.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return Result(core::Value(std::int64_t{42}));
          },
          [&](auto wait) {
            ++waits;
            wait();
          });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  int executed = 0;
  for (auto& o : outcomes) {
    ASSERT_TRUE(o);
    EXPECT_EQ(o->value, core::Value(std::int64_t{42}));
    // Adds the flag as 0 or 1, so the sum counts the callers whose own action ran.
    executed += o->executed;
  }
  EXPECT_EQ(executed, 1);
}

TEST(DispatchEngine, AWaiterRunsItsOwnActionWhenTheFirstFails) {
  DispatchEngine engine;
  std::atomic<bool> started = false;
  std::atomic<int> runs = 0;
  std::thread first([&] {
    auto r = engine.dispatch(
        "k",
        [&] {
          // Set inside the action, so once the loop below sees it the first thread already holds
          // the key.
          started = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          ++runs;
          return Result(std::unexpected("first failed"));
        },
        plain_wait);
    EXPECT_FALSE(r);
  });
  while (!started) std::this_thread::yield();
  auto second = engine.dispatch("k", [&] { ++runs; return Result(core::Value(true)); }, plain_wait);
  first.join();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->executed);
  // The first action counts one run before failing and the waiter's own action counts the second.
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace rudivir::delegate
