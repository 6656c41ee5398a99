#include "core/async/block_on.h"
#include "core/async/blocking_pool.h"
#include "core/async/executor_host.h"
#include "core/async/sleep.h"
#include "test_support/eventually.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace rudivir::core::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(DriveHereTest, RunsOnTheCallingThreadAndResumesThereAfterOtherThreadsComplete) {
  BlockingPool pool("drive-pool", 1);
  const auto caller = std::this_thread::get_id();
  auto r = drive_here([&]() -> asio::awaitable<std::string> {
    const bool started_here = std::this_thread::get_id() == caller;
    // Completes on the pool's thread, then resumes here.
    auto other = co_await run_blocking(pool, [&] { return std::this_thread::get_id() != caller; });
    auto slept = co_await sleep_for(1ms);
    const bool resumed_here = std::this_thread::get_id() == caller;
    co_return std::string(started_here && other.value() && slept && resumed_here ? "here" : "elsewhere");
  }());
  EXPECT_EQ(r.value(), "here");
  EXPECT_TRUE(drive_here([]() -> asio::awaitable<void> { co_return; }()).has_value());
  EXPECT_THROW((void)drive_here([]() -> asio::awaitable<int> {
                 throw std::logic_error("bad");
                 co_return 0;
               }()),
               std::logic_error);
  // A pool thread must keep running its pool: it is refused, as by block_on.
  ThreadPoolHost host("drive-host", 1);
  auto refused = block_on(host, []() -> asio::awaitable<bool> {
    auto inner = drive_here([]() -> asio::awaitable<int> { co_return 1; }());
    co_return !inner && inner.error().kind() == AsyncError::Kind::PoolThread;
  }());
  EXPECT_TRUE(refused.value());
}

// Ends once `released` is set (or after half a minute, bounding a hang), noting where it ran.
asio::awaitable<void> late_task(std::shared_ptr<std::atomic<bool>> released, std::shared_ptr<std::atomic<bool>> finished,
                                std::shared_ptr<std::atomic<bool>> finished_on_caller, std::thread::id caller) {
  const auto limit = std::chrono::steady_clock::now() + test_support::kHangLimit;
  while (!released->load() && std::chrono::steady_clock::now() < limit) (void)co_await sleep_for(1ms);
  finished_on_caller->store(std::this_thread::get_id() == caller);
  finished->store(true);
}

TEST(DriveHereTest, HooksRunAroundEverySleepAndOnlyThen) {
  BlockingPool pool("drive-hooks", 1);
  struct Count {
    std::atomic<int> waits{0}, wakes{0};
    std::atomic<bool> sleeping{false}, overlap{false};
  } count;
  const DriveHooks hooks{[](void* a) {
                           auto* c = static_cast<Count*>(a);
                           if (c->sleeping) c->overlap = true;
                           c->sleeping = true;
                           ++c->waits;
                         },
                         [](void* a) {
                           auto* c = static_cast<Count*>(a);
                           c->sleeping = false;
                           ++c->wakes;
                         },
                         &count};
  // Work that never waits on another thread never sleeps.
  auto quick = drive_here([]() -> asio::awaitable<int> { co_return 1; }(), &hooks);
  EXPECT_EQ(quick.value(), 1);
  EXPECT_EQ(count.waits.load(), 0);
  // Each wait on another thread is one sleep, the hooks paired, never nested; work that
  // runs before the first sleep runs awake.
  bool started_awake = false;
  auto r = drive_here(
      [&]() -> asio::awaitable<int> {
        started_awake = !count.sleeping.load();
        // Each call ends only once the loop has gone to sleep waiting for it, however late
        // the machine lets the loop get there.
        auto a = co_await run_blocking(pool, [&] {
          test_support::eventually([&] { return count.waits.load() >= 1; });
          return 2;
        });
        auto b = co_await run_blocking(pool, [&] {
          test_support::eventually([&] { return count.waits.load() >= 2; });
          return 3;
        });
        co_return a.value() + b.value();
      }(),
      &hooks);
  EXPECT_EQ(r.value(), 5);
  EXPECT_TRUE(started_awake);
  EXPECT_FALSE(count.sleeping.load());
  EXPECT_GE(count.waits.load(), 2);
  EXPECT_EQ(count.waits.load(), count.wakes.load());
  EXPECT_FALSE(count.overlap.load());
}

TEST(DriveHereTest, ReturnsAtTheResultAndFinishesLeftOverWorkElsewhere) {
  // The work spawns a task that outlives it; the caller does not wait for that task, which
  // still ends, off the calling thread. The task is held until both drives have returned.
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto finished_on_caller = std::make_shared<std::atomic<bool>>(true);
  const auto caller = std::this_thread::get_id();
  auto r = drive_here([&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, late_task(released, finished, finished_on_caller, caller), asio::detached);
    co_return 3;
  }());
  EXPECT_EQ(r.value(), 3);
  EXPECT_FALSE(finished->load());
  // The next drive on this thread is not held up by, nor interleaved with, the left-over task.
  EXPECT_EQ(drive_here([]() -> asio::awaitable<int> { co_return 4; }()).value(), 4);
  EXPECT_FALSE(finished->load());
  released->store(true);
  EXPECT_TRUE(test_support::eventually([&] { return finished->load(); }));
  EXPECT_FALSE(finished_on_caller->load());
}

asio::awaitable<void> append(std::string& order, const char* mark) {
  order += mark;
  co_return;
}

TEST(DriveHereTest, NestedDriveDoesNotRunTheOuterWorkInsideIt) {
  // Outer work with two tasks: while the first blocks in a nested drive, the second (queued on
  // the outer context) must not run, as on a strand.
  std::string order;
  auto r = drive_here([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, append(order, "b"), asio::detached);
    auto inner = drive_here([&]() -> asio::awaitable<int> {
      (void)co_await sleep_for(2ms);
      order += "i";
      co_return 1;
    }());
    order += inner.value() == 1 ? "a" : "?";
    (void)co_await sleep_for(1ms);
  }());
  ASSERT_TRUE(r.has_value());
  // co_spawn starts "b" inline when its executor is the current one, or queues it; it never
  // runs inside the nested wait.
  EXPECT_TRUE(order == "bia" || order == "iab") << order;
}

}  // namespace
}  // namespace rudivir::core::async
