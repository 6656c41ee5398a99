// A coroutine blocked in each primitive must be released promptly by a timeout, by a token and
// by a plain `||`, leaving the primitive consistent afterwards.
#include "core/async/async_mutex.h"
#include "core/async/block_on.h"
#include "core/async/blocking_pool.h"
#include "core/async/cancellation_token.h"
#include "core/async/channel.h"
#include "core/async/executor_host.h"
#include "core/async/race.h"
#include "core/async/semaphore.h"
#include "core/async/sleep.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace rudivir::core::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Void = std::expected<void, AsyncError>;

// Generous: "promptly" must hold on a loaded machine too, which may hold a process up for
// seconds. Every blocked operation here blocks until released, and the deadlines the tests
// race against are longer still.
constexpr auto kPrompt = 10s;

// Everything a blocked operation can wait on; every one of them blocks until released.
struct Blockers {
  // The mutex is taken while the members are initialised, so a later `lock()` has to wait. The
  // guard comes from dereferencing `try_lock()`, which relies on the mutex being new and free.
  Blockers() : held_lock(*mutex.try_lock()) {
    gate_future = gate.get_future().share();
  }
  // A `run_blocking` call given up by its race still sits in `gate.wait()` on a pool thread. This
  // body runs before any member is destroyed, so that thread is let go before `pool` is torn down.
  // Tests must not open the gate themselves: a second `set_value` throws.
  ~Blockers() { gate.set_value(); }

  Semaphore semaphore{0};
  AsyncMutex mutex;
  // Must stay declared after `mutex`: it is initialised from it and has to be destroyed before it.
  AsyncMutexGuard held_lock;
  // Empty and open, so a receive waits; the spare capacity lets `check_after` send without a
  // receiver.
  Channel<int> channel{4};
  CancellationToken unrelated;
  BlockingPool pool{"test-blk", 4};
  std::promise<void> gate;
  std::shared_future<void> gate_future;
};

// One primitive under test. `op` reduces its result to `Void`, so the same three races can run
// over every primitive.
struct BlockedCase {
  std::string name;
  std::function<asio::awaitable<Void>(Blockers&)> op;
  // Checks that the abandoned wait left nothing behind.
  std::function<void(Blockers&)> check_after;
};

std::vector<BlockedCase> blocked_cases() {
  return {
      {"semaphore_acquire",
       [](Blockers& b) -> asio::awaitable<Void> {
         auto permit = co_await b.semaphore.acquire();
         if (!permit) co_return std::unexpected(permit.error());
         co_return Void{};
       },
       [](Blockers& b) {
         // The order matters: with no waiter registered, the one permit added to the initial zero
         // must be there for `try_acquire`. A left-over waiter would have taken it first.
         EXPECT_EQ(b.semaphore.waiter_count(), 0u);
         b.semaphore.add_permits(1);
         EXPECT_TRUE(b.semaphore.try_acquire().has_value()) << "the permit went to a ghost";
       }},
      {"mutex_lock",
       [](Blockers& b) -> asio::awaitable<Void> {
         auto guard = co_await b.mutex.lock();
         if (!guard) co_return std::unexpected(guard.error());
         co_return Void{};
       },
       [](Blockers& b) {
         // Releasing the fixture's guard would pass the lock on to an abandoned waiter, so an
         // unlocked mutex shows that none remained.
         b.held_lock.unlock();
         EXPECT_FALSE(b.mutex.is_locked());
         EXPECT_TRUE(b.mutex.try_lock().has_value());
       }},
      {"channel_receive",
       [](Blockers& b) -> asio::awaitable<Void> {
         auto item = co_await b.channel.receive();
         if (!item) co_return std::unexpected(item.error());
         co_return Void{};
       },
       [](Blockers& b) {
         ASSERT_TRUE(b.channel.try_send(5).has_value());
         auto item = b.channel.try_receive();
         ASSERT_TRUE(item.has_value()) << "the item went to a ghost receiver";
         EXPECT_EQ(*item, 5);
       }},
      {"sleep", [](Blockers&) -> asio::awaitable<Void> { co_return co_await sleep_for(1h); },
       [](Blockers&) {}},
      {"run_blocking",
       [](Blockers& b) -> asio::awaitable<Void> {
         // Copied into the closure by value, because the call on the pool thread can outlive this
         // coroutine's frame.
         auto gate = b.gate_future;
         // Its own statement: GCC 12 breaks temporaries with destructors inside co_await.
         auto pending = run_blocking(b.pool, [gate] {
           // Nothing interrupts this wait before the fixture ends, so the race has to release the
           // coroutine while the function is still running.
           gate.wait();
           return 1;
         });
         auto r = co_await std::move(pending);
         if (!r) co_return std::unexpected(r.error());
         co_return Void{};
       },
       [](Blockers&) {}},
      {"token_wait",
       [](Blockers& b) -> asio::awaitable<Void> {
         auto r = co_await b.unrelated.wait_cancelled();
         if (!r) co_return std::unexpected(r.error());
         co_return Void{};
       },
       [](Blockers& b) { EXPECT_FALSE(b.unrelated.is_cancelled()); }},
  };
}

// Googletest builds a new fixture for each test, so `check_after` may alter the primitives freely.
// `blockers` is declared after `host` and therefore destroyed first, while the host's threads
// still exist.
class BlockedOperationTest : public ::testing::TestWithParam<BlockedCase> {
 protected:
  ThreadPoolHost host{"test-async", 4};
  Blockers blockers;
};

TEST_P(BlockedOperationTest, TimeoutReleasesItPromptly) {
  const auto& c = GetParam();
  const auto start = Clock::now();
  // Two layers come back: the outer expected says whether `block_on` could run the work, the inner
  // one how the race ended.
  auto r = block_on(host, with_timeout(c.op(blockers), 20ms));
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind(), AsyncError::Kind::TimedOut);
  EXPECT_LT(elapsed, kPrompt);
  c.check_after(blockers);
}

TEST_P(BlockedOperationTest, TokenReleasesItPromptlyWithItsCause) {
  const auto& c = GetParam();
  CancellationToken run;
  // The work watches the child while the parent is cancelled, so the cause 7 has to travel down
  // from `run` to `node`.
  CancellationToken node = run.child();
  std::thread canceller([run] {
    std::this_thread::sleep_for(20ms);
    run.cancel(7);
  });
  const auto start = Clock::now();
  auto r = block_on(host, with_cancellation(c.op(blockers), node));
  const auto elapsed = Clock::now() - start;
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a joinable
  // `std::thread` terminates the process.
  canceller.join();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error(), AsyncError(AsyncError::Kind::Cancelled, 7));
  EXPECT_LT(elapsed, kPrompt);
  c.check_after(blockers);
}

TEST_P(BlockedOperationTest, AwaitableOrOperatorReleasesItPromptly) {
  using namespace asio::experimental::awaitable_operators;
  const auto& c = GetParam();
  const auto start = Clock::now();
  // Asio's `||` cancels the loser and then waits for it to finish, so an operation that ignored
  // cancellation would hang here. Index 1 of the resulting variant is the sleep.
  auto r = block_on(host, c.op(blockers) || sleep_for(20ms));
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->index(), 1u);
  EXPECT_LT(elapsed, kPrompt);
  c.check_after(blockers);
}

// The case names become part of the test names, where googletest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Primitives, BlockedOperationTest, ::testing::ValuesIn(blocked_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(AsyncCancelTest, AlreadyCancelledTokenNeverStartsTheWork) {
  ThreadPoolHost host("test-async", 2);
  CancellationToken token;
  token.cancel(2);
  bool started = false;
  auto work = [&]() -> asio::awaitable<int> {
    started = true;
    co_return 1;
  };
  auto r = block_on(host, with_cancellation(work(), token));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error(), AsyncError(AsyncError::Kind::Cancelled, 2));
  EXPECT_FALSE(started);
}

TEST(AsyncCancelTest, WorkThatFinishesFirstWinsTheRace) {
  ThreadPoolHost host("test-async", 2);
  Semaphore semaphore(1);
  auto r = block_on(host, with_timeout(semaphore.acquire(), 10s));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE(r->value().held());
  EXPECT_EQ(semaphore.available_permits(), 0u);
  r = std::unexpected(AsyncError(AsyncError::Kind::Empty));  // drop the permit
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

TEST(AsyncCancelTest, ExceptionEndsTheRaceWithoutWaitingForTheTimeout) {
  ThreadPoolHost host("test-async", 2);
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    // Never reached, but `co_return` makes the lambda a coroutine. Without it the exception would
    // leave the call itself, before `with_timeout` had anything to race.
    co_return 0;
  };
  const auto start = Clock::now();
  EXPECT_THROW((void)block_on(host, with_timeout(failing(), 120s)), std::runtime_error);
  EXPECT_LT(Clock::now() - start, kPrompt);
}

TEST(AsyncCancelTest, OuterCancellationIsReportedAsCancelledNotTimedOut) {
  ThreadPoolHost host("test-async", 2);
  CancellationToken token;
  Semaphore semaphore(0);
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel(3);
  });
  // The inner timeout is long: the outer token must end both the work and the inner timer.
  auto r = block_on(host, with_cancellation(with_timeout(semaphore.acquire(), 1h), token));
  canceller.join();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind(), AsyncError::Kind::Cancelled);
  // The inner acquire must have left the queue too, although the cancellation came from two layers
  // further out.
  EXPECT_EQ(semaphore.waiter_count(), 0u);
}

// Many short timeouts racing real hand-overs: nothing handed over may be lost to a receive or
// acquire whose result the race discards.
TEST(AsyncCancelTest, RacedReceivesNeverLoseItemsAndRacedAcquiresNeverLosePermits) {
  ThreadPoolHost host("test-async", 4);
  constexpr int kItems = 2000;
  Channel<int> channel(16);
  Semaphore semaphore(3);
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      while (!channel.try_send(int{i})) std::this_thread::yield();
      // Pauses at 0, 64, 128 and so on, for longer than the consumers' 50us limit, so that
      // receives time out as well as succeed.
      if (i % 64 == 0) std::this_thread::sleep_for(100us);
    }
    channel.close();
  });
  auto consumer = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    for (;;) {
      auto acquiring = with_timeout(semaphore.acquire(), 50us);
      // The result is not checked: after a timed-out acquire the loop still receives. A permit won
      // is held until the end of the iteration, and the final count shows whether one was lost.
      auto permit = co_await std::move(acquiring);
      auto receiving = with_timeout(channel.receive(), 50us);
      auto item = co_await std::move(receiving);
      if (item) {
        seen.push_back(*item);
      } else if (item.error().kind() == AsyncError::Kind::Closed) {
        co_return seen;
      }
    }
  };
  std::vector<std::future<std::expected<std::vector<int>, AsyncError>>> consumers;
  for (int i = 0; i < 3; ++i) {
    // `block_on` holds up its caller, so each consumer gets a thread of its own.
    consumers.push_back(std::async(std::launch::async, [&] { return block_on(host, consumer()); }));
  }
  std::vector<int> all;
  for (auto& f : consumers) {
    auto seen = f.get();
    ASSERT_TRUE(seen.has_value());
    all.insert(all.end(), seen->begin(), seen->end());
  }
  // Joined only after the consumers are done: the channel holds 16 items, so the producer needs
  // them to get through all 2000.
  producer.join();
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kItems));
  // After sorting, position i must hold i, which catches an item delivered twice in place of a
  // lost one.
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(all[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(semaphore.available_permits(), 3u);
  EXPECT_EQ(semaphore.waiter_count(), 0u);
}

}  // namespace
}  // namespace rudivir::core::async
