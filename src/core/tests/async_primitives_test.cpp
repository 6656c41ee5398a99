/*
 * Exercises the semaphore, mutex, channel, cancellation token and sleep from two sides. The
 * single-threaded cases spawn coroutines on one io_context, usually poll it until they are parked,
 * change something from the test body, then drive the context again and check who woke and with
 * what result. The cases with real threads check totals and limits that must hold under whatever
 * interleaving occurs. Results travel through locals of the test that the coroutines hold by
 * reference, so those locals have to outlive the coroutines' use of them.
 */
#include "core/async/async_mutex.h"
#include "core/async/block_on.h"
#include "core/async/cancellation_token.h"
#include "core/async/channel.h"
#include "core/async/executor_host.h"
#include "core/async/race.h"
#include "core/async/semaphore.h"
#include "core/async/sleep.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace rudivir::core::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs coroutines on one thread so their interleaving is deterministic.
class SingleThread : public ::testing::Test {
 protected:
  // Rethrowing in the completion handler makes an exception from the coroutine come out of poll()
  // or run() on the test's own thread, where gtest reports it as a failure.
  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(context, std::move(task), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  // Blocks until every spawned coroutine has finished, so a waiter that is never woken hangs the
  // test. Use context.poll() where waiters are meant to stay parked. The restart() is needed
  // because a context that ran out of work stays stopped until told otherwise.
  void run() {
    context.restart();
    context.run();
  }
  asio::io_context context;
};

using SemaphoreTest = SingleThread;

TEST_F(SemaphoreTest, ReleasedPermitsGoToWaitersInArrivalOrderAndTryAcquireNeverOvertakes) {
  Semaphore semaphore(1);
  auto first = semaphore.try_acquire();
  ASSERT_TRUE(first.has_value());
  std::vector<int> order;
  std::vector<SemaphorePermit> held;
  for (int i = 0; i < 3; ++i) {
    // The lambda is a temporary that is gone before the coroutine first runs, so it captures
    // nothing: its arguments are kept in the coroutine frame instead. A capture here would dangle.
    spawn([](Semaphore& s, std::vector<int>& order, std::vector<SemaphorePermit>& held,
             int id) -> asio::awaitable<void> {
      auto permit = co_await s.acquire();
      EXPECT_TRUE(permit.has_value());
      order.push_back(id);
      // Keeping the permit outside the coroutine stops it from being returned when the coroutine
      // ends.
      held.push_back(std::move(*permit));
    }(semaphore, order, held, i));
  }
  context.poll();
  EXPECT_EQ(semaphore.waiter_count(), 3u);

  first->release();
  // The permit now belongs to waiter 0 even before it runs: nobody can barge in.
  EXPECT_FALSE(semaphore.try_acquire().has_value());
  context.poll();
  EXPECT_EQ(order, (std::vector<int>{0}));

  // Waiter 0 still holds one permit, so these two go straight to waiters 1 and 2 and none is left
  // over. Clearing held then returns all three: the original one plus the two added.
  semaphore.add_permits(2);
  context.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(semaphore.available_permits(), 0u);

  held.clear();
  EXPECT_EQ(semaphore.available_permits(), 3u);
}

// Permits are taken without the lock: threads that try, and coroutines that wait on another
// thread, never hold more than the count together, and every permit comes back.
TEST(SemaphoreThreads, TakersAndWaitersOnManyThreadsNeverExceedTheCountNorLoseAPermit) {
  constexpr std::size_t kPermits = 3;
  Semaphore semaphore(kPermits);
  std::atomic<int> held{0};
  std::atomic<int> most{0};
  // Called while a permit is held. It counts the current holders and raises the recorded peak if
  // this count beats it. A failed compare_exchange_weak reloads seen: with now = 3 and seen = 2,
  // if another thread stores 3 first, seen becomes 3 and the loop ends without a write.
  const auto hold = [&] {
    const int now = held.fetch_add(1) + 1;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    held.fetch_sub(1);
  };
  asio::io_context waiting;
  constexpr int kWaiters = 2000;
  std::atomic<int> granted{0};
  for (int i = 0; i < kWaiters; ++i) {
    // The lambda itself is handed over, not called, so co_spawn keeps it alive for the coroutine
    // and capturing by reference works here.
    asio::co_spawn(waiting, [&]() -> asio::awaitable<void> {
      auto permit = co_await semaphore.acquire();
      if (permit) {
        hold();
        granted.fetch_add(1);
      }
    }, asio::detached);
  }
  std::vector<std::thread> takers;
  for (int t = 0; t < 6; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // The permit lives until the end of the if statement, so hold() runs under it. A refused
        // attempt is simply dropped; only the coroutines insist on getting a permit.
        if (auto permit = semaphore.try_acquire()) hold();
      }
    });
  }
  // run() returns only after all 2000 coroutines finish, so a lost wakeup would show up as a hang
  // in the join below.
  std::thread waiter_thread([&] { waiting.run(); });
  for (auto& taker : takers) taker.join();
  waiter_thread.join();
  EXPECT_EQ(granted.load(), kWaiters);
  EXPECT_LE(most.load(), static_cast<int>(kPermits));
  EXPECT_EQ(semaphore.available_permits(), kPermits);
  EXPECT_EQ(semaphore.waiter_count(), 0u);
}

TEST_F(SemaphoreTest, PermitIsMoveOnlyAndReleasesExactlyOnce) {
  Semaphore semaphore(2);
  {
    // Available permits go 2, 1 when a takes one, still 1 after the move to b, then 0 when c takes
    // the other. Assigning b to c returns c's old permit, giving 1, and the first release gives 2.
    // The second release and the three destructors must add nothing.
    auto a = *semaphore.try_acquire();
    SemaphorePermit b = std::move(a);
    EXPECT_FALSE(a.held());
    EXPECT_TRUE(b.held());
    SemaphorePermit c = *semaphore.try_acquire();
    c = std::move(b);  // c's old permit goes back, b's moves in
    EXPECT_EQ(semaphore.available_permits(), 1u);
    c.release();
    c.release();
    EXPECT_EQ(semaphore.available_permits(), 2u);
  }
  EXPECT_EQ(semaphore.available_permits(), 2u);
}

TEST_F(SemaphoreTest, ZeroPermitsWaitUntilPermitsAreAdded) {
  Semaphore semaphore(0);
  bool acquired = false;
  spawn([](Semaphore& s, bool& acquired) -> asio::awaitable<void> {
    auto permit = co_await s.acquire();
    acquired = permit.has_value();
  }(semaphore, acquired));
  context.poll();
  EXPECT_FALSE(acquired);
  semaphore.add_permits(1);
  run();
  EXPECT_TRUE(acquired);
}

// The coroutine's reference to the semaphore dangles once reset() returns, so after resuming it
// may touch only the result and error.
TEST_F(SemaphoreTest, DestroyingTheSemaphoreWakesWaitersWithCancelled) {
  auto semaphore = std::make_unique<Semaphore>(0);
  std::optional<AsyncError> error;
  spawn([](Semaphore& s, std::optional<AsyncError>& error) -> asio::awaitable<void> {
    auto permit = co_await s.acquire();
    if (!permit) error = permit.error();
  }(*semaphore, error));
  context.poll();
  semaphore.reset();
  run();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), AsyncError::Kind::Cancelled);
}

TEST(AsyncMutexTest, LockIsExclusiveAcrossThreads) {
  ThreadPoolHost host("test-mutex", 4);
  AsyncMutex mutex;
  // Both counters are plain ints on purpose: the mutex alone has to keep the pool's threads from
  // racing on them. Four threads with 200 rounds each must end at exactly 800.
  int counter = 0;
  int inside = 0;
  bool overlapped = false;
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto guard = co_await mutex.lock();
      EXPECT_TRUE(guard.has_value());
      if (++inside != 1) overlapped = true;
      // Yield while holding the lock so other coroutines really contend.
      co_await sleep_for(0ms);
      ++counter;
      // Must come before the guard is destroyed at the end of the iteration, or the next holder
      // could see inside above 1 and report a false overlap.
      --inside;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] { ASSERT_TRUE(block_on(host, worker()).has_value()); });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, 800);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutexTest, TryLockFailsWhileHeldAndGuardUnlocksEarly) {
  AsyncMutex mutex;
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_FALSE(mutex.try_lock().has_value());
  guard->unlock();
  EXPECT_FALSE(guard->owns_lock());
  EXPECT_TRUE(mutex.try_lock().has_value());
}

using ChannelTest = SingleThread;

TEST_F(ChannelTest, TrySendRefusesWhenFullOrClosedAndKeepsTheItem) {
  Channel<std::unique_ptr<int>> channel(1);
  ASSERT_TRUE(channel.try_send(std::make_unique<int>(1)).has_value());
  auto second = std::make_unique<int>(2);
  // std::move is only a cast, so second loses its pointer only if the channel really takes the
  // item.
  auto full = channel.try_send(std::move(second));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind(), AsyncError::Kind::Full);
  ASSERT_NE(second, nullptr) << "a refused item must stay with the caller";

  channel.close();
  // Item 1 still fills the single slot, so the channel is both full and closed here; Closed is the
  // answer that must win.
  auto closed = channel.try_send(std::move(second));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), AsyncError::Kind::Closed);
  EXPECT_NE(second, nullptr);
}

TEST_F(ChannelTest, CloseKeepsBufferedItemsForTheDrainingConsumer) {
  Channel<int> channel(8);
  std::vector<int> received;
  std::optional<AsyncError> end;
  spawn([](Channel<int>& ch, std::vector<int>& received,
           std::optional<AsyncError>& end) -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await ch.receive();
      if (!item) {
        end = item.error();
        co_return;
      }
      received.push_back(*item);
    }
  }(channel, received, end));
  context.poll();  // the consumer parks on an empty channel
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(channel.try_send(int{i}).has_value());
  channel.close();  // before the consumer has taken anything
  run();
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3, 4, 5}));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind(), AsyncError::Kind::Closed);
  EXPECT_EQ(channel.try_receive().error().kind(), AsyncError::Kind::Closed);
}

TEST_F(ChannelTest, TryReceiveTellsEmptyFromClosed) {
  Channel<int> channel(2);
  EXPECT_EQ(channel.try_receive().error().kind(), AsyncError::Kind::Empty);
  ASSERT_TRUE(channel.try_send(4).has_value());
  channel.close();
  // An item buffered before close() is still handed out; Closed is reported only once the buffer
  // is empty.
  EXPECT_EQ(channel.try_receive().value(), 4);
  EXPECT_EQ(channel.try_receive().error().kind(), AsyncError::Kind::Closed);
}

TEST_F(ChannelTest, CloseWakesEveryParkedReceiver) {
  Channel<int> channel(2);
  int closed_seen = 0;
  for (int i = 0; i < 3; ++i) {
    spawn([](Channel<int>& ch, int& closed_seen) -> asio::awaitable<void> {
      auto item = co_await ch.receive();
      if (!item && item.error().kind() == AsyncError::Kind::Closed) ++closed_seen;
    }(channel, closed_seen));
  }
  context.poll();
  channel.close();
  run();
  EXPECT_EQ(closed_seen, 3);
}

TEST(ChannelThreadsTest, ManyProducersAndConsumersDeliverEveryItemOnce) {
  ThreadPoolHost host("test-chan", 4);
  Channel<int> channel(32);
  // Producer p sends p * 5000 to p * 5000 + 4999, so the three ranges join into 0 to 14999 without
  // overlap. After sorting, all[i] == i proves that nothing was lost or delivered twice.
  constexpr int kPerProducer = 5000;
  std::vector<std::thread> producers;
  std::atomic<int> producers_left{3};
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        while (!channel.try_send(p * kPerProducer + i)) std::this_thread::yield();
      }
      // The decrement is atomic, so exactly one producer sees zero and closes. Closing while
      // another still had items would leave it retrying forever, because its loop treats every
      // refusal as a reason to try again.
      if (--producers_left == 0) channel.close();
    });
  }
  auto consumer = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    for (;;) {
      auto item = co_await channel.receive();
      if (!item) co_return seen;
      seen.push_back(*item);
    }
  };
  std::vector<std::future<std::expected<std::vector<int>, AsyncError>>> consumers;
  for (int c = 0; c < 3; ++c) {
    // std::launch::async is required: a deferred call would not start until its get(), so the
    // consumers would run one after another instead of competing.
    consumers.push_back(std::async(std::launch::async, [&] { return block_on(host, consumer()); }));
  }
  std::vector<int> all;
  for (auto& f : consumers) {
    auto seen = f.get();
    ASSERT_TRUE(seen.has_value());
    // One consumer sees each producer's items in the order they were sent.
    all.insert(all.end(), seen->begin(), seen->end());
  }
  for (auto& p : producers) p.join();
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(3 * kPerProducer));
  for (int i = 0; i < 3 * kPerProducer; ++i) ASSERT_EQ(all[static_cast<std::size_t>(i)], i);
}

TEST(CancellationTokenTest, CancellingAParentReachesEveryDescendantNeverTheReverse) {
  CancellationToken root;
  CancellationToken run = root.child();
  CancellationToken node_a = run.child();
  CancellationToken node_b = run.child();
  CancellationToken grandchild = node_a.child();

  EXPECT_TRUE(node_a.cancel(5));
  EXPECT_TRUE(node_a.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_EQ(grandchild.cause(), 5);
  EXPECT_FALSE(run.is_cancelled());
  EXPECT_FALSE(node_b.is_cancelled());

  EXPECT_TRUE(root.cancel(2));
  EXPECT_FALSE(root.cancel(9)) << "the first canceller's cause stays";
  EXPECT_EQ(root.cause(), 2);
  EXPECT_EQ(run.cause(), 2);
  EXPECT_EQ(node_b.cause(), 2);
  EXPECT_EQ(node_a.cause(), 5) << "an already-cancelled child keeps its own cause";

  // A child made after the cancellation is born cancelled and takes over the cause its parent
  // already has.
  CancellationToken late = run.child();
  EXPECT_TRUE(late.is_cancelled());
  EXPECT_EQ(late.cause(), 2);
  EXPECT_FALSE(CancellationToken().cause().has_value());
}

TEST(CancellationTokenTest, DroppedChildrenLeaveTheParentUsable) {
  CancellationToken parent;
  // Every child is dropped at the end of its iteration, half of them cancelled first, so the
  // parent must cope with both kinds before it reaches the ten that are kept.
  for (int i = 0; i < 1000; ++i) {
    CancellationToken child = parent.child();
    if (i % 2 == 0) child.cancel();
  }
  std::vector<CancellationToken> kept;
  for (int i = 0; i < 10; ++i) kept.push_back(parent.child());
  EXPECT_TRUE(parent.cancel(3));
  for (const auto& k : kept) EXPECT_EQ(k.cause(), 3);
}

TEST(CancellationTokenTest, ConcurrentCancelAndChildCreationAgreeOnOneCause) {
  for (int round = 0; round < 50; ++round) {
    CancellationToken root;
    std::vector<CancellationToken> children;
    std::mutex children_mu;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          // Created outside the lock, which guards only the vector, so that child() really races
          // with cancel() on the other threads. A child may be reached by the cancellation or be
          // born after it; either way it must carry the winning cause, one of 10 to 13.
          auto c = root.child();
          std::lock_guard lock(children_mu);
          children.push_back(std::move(c));
        }
        root.cancel(10 + t);
      });
    }
    for (auto& t : threads) t.join();
    const int cause = root.cause().value();
    for (const auto& c : children) ASSERT_EQ(c.cause(), cause);
  }
}

using TokenWaitTest = SingleThread;

TEST_F(TokenWaitTest, WaitCancelledResolvesWithTheCauseForEveryWaiter) {
  CancellationToken token;
  std::vector<int> causes;
  for (int i = 0; i < 3; ++i) {
    spawn([](CancellationToken t, std::vector<int>& causes) -> asio::awaitable<void> {
      auto cause = co_await t.wait_cancelled();
      // -1 stands for a wait that ended without a cause, which the final comparison would reject.
      causes.push_back(cause.value_or(-1));
    }(token.child(), causes));
  }
  context.poll();
  EXPECT_TRUE(causes.empty());
  token.cancel(4);
  run();
  EXPECT_EQ(causes, (std::vector<int>{4, 4, 4}));
}

using SleepTest = SingleThread;

TEST_F(SleepTest, SleepsAtLeastTheDurationTreatsNegativeAsZeroAndSaturatesHugeOnes) {
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::duration> took;
  std::optional<AsyncError> huge;
  spawn([](std::vector<Clock::duration>& took,
           std::optional<AsyncError>& huge) -> asio::awaitable<void> {
    for (auto d : {Clock::duration(15ms), Clock::duration(-60s)}) {
      const auto start = Clock::now();
      EXPECT_TRUE((co_await sleep_for(d)).has_value());
      took.push_back(Clock::now() - start);
    }
    // Adding the longest duration to the current time would overflow. If that turned into a
    // deadline in the past, the sleep would end at once and huge would stay empty; TimedOut shows
    // it was still pending after 5 ms.
    auto sleeping = with_timeout(sleep_for(Clock::duration::max()), 5ms);
    auto r = co_await std::move(sleeping);
    if (!r) huge = r.error();
  }(took, huge));
  run();
  ASSERT_EQ(took.size(), 2u);
  EXPECT_GE(took[0], 15ms);
  EXPECT_LT(took[1], 30s);  // not the minute a magnitude would be
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->kind(), AsyncError::Kind::TimedOut);
}

}  // namespace
}  // namespace rudivir::core::async
