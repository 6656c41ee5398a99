#include "core/async/block_on.h"
#include "core/async/blocking_pool.h"
#include "core/async/executor_host.h"
#include "core/async/sleep.h"
#include "core/log.h"
#include "test_support/eventually.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rudivir::core::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(ThreadNameTest, FitsLinuxLimitKeepingTheIndex) {
  struct Case {
    std::string_view prefix;
    std::size_t index;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"rudivir-rt", 3, "rudivir-rt-3"},
           {"rudivir-blocking", 12, "rudivir-bloc-12"},
           {"a-very-long-prefix-name", 123, "a-very-long-123"},
           {"", 0, "-0"},
       }) {
    const std::string name = pool_thread_name(c.prefix, c.index);
    EXPECT_EQ(name, c.expected.substr(0, 15)) << c.prefix;
    EXPECT_LE(name.size(), 15u);
  }
}

TEST(ThreadPoolHostTest, StartsThreadsLazilyNamesThemAndJoinsOnShutdown) {
  ThreadPoolHost host("lazy-host", 3);
  EXPECT_FALSE(host.started());
  EXPECT_EQ(host.thread_count(), 3u);

  auto where = [&]() -> asio::awaitable<std::pair<std::string, bool>> {
    co_return std::pair{current_thread_name(), host.is_pool_thread()};
  };
  auto r = block_on(host, where());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(host.started());
  EXPECT_EQ(r->first.rfind("lazy-host-", 0), 0u) << r->first;
  EXPECT_TRUE(r->second);
  EXPECT_FALSE(host.is_pool_thread());

  ASSERT_TRUE(host.shutdown().has_value());
  EXPECT_TRUE(host.is_shut_down());
  ASSERT_TRUE(host.shutdown().has_value()) << "shutdown is idempotent";
  auto after = block_on(host, where());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind(), AsyncError::Kind::ShutDown);
}

TEST(ThreadPoolHostTest, UsesEveryThreadUnderLoad) {
  ThreadPoolHost host("spread", 4);
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::atomic<int> arrived{0};
  std::vector<std::thread> callers;
  // Each task blocks its thread until all four run at once, proving four threads serve the pool.
  auto task = [&]() -> asio::awaitable<void> {
    {
      std::lock_guard lock(mu);
      ids.insert(std::this_thread::get_id());
    }
    ++arrived;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (arrived.load() < 4 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    co_return;
  };
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] { ASSERT_TRUE(block_on(host, task()).has_value()); });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(ids.size(), 4u);
}

TEST(ThreadPoolHostTest, ShutdownAndBlockOnRefusePoolThreads) {
  ThreadPoolHost host("self-host", 2);
  auto inside = [&]() -> asio::awaitable<std::pair<AsyncError::Kind, AsyncError::Kind>> {
    auto nested = []() -> asio::awaitable<int> { co_return 1; };
    co_return std::pair{host.shutdown().error().kind(), block_on(host, nested()).error().kind()};
  };
  auto r = block_on(host, inside());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, AsyncError::Kind::PoolThread);
  EXPECT_EQ(r->second, AsyncError::Kind::PoolThread);
  EXPECT_FALSE(host.is_shut_down());
}

TEST(ThreadPoolHostTest, DestroyedOnItsOwnThreadDoesNotDeadlock) {
  auto host = std::make_shared<ThreadPoolHost>("self-destroy", 2);
  std::promise<void> destroyed;
  auto done = destroyed.get_future();
  asio::post(host->executor(), [&destroyed, owner = std::shared_ptr<ThreadPoolHost>(host)]() mutable {
    owner.reset();  // the last owner after the test drops its reference
    destroyed.set_value();
  });
  host.reset();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
}

// A pool thread that ends slowly: its thread-local destructor (as OpenSSL's per-thread state
// has) runs after its host was torn down on it, and the process exits at once. Exit must wait for
// that thread, not tear the libraries down under it.
void exit_right_after_destroying_a_host_on_its_own_thread() {
  static pthread_key_t key;
  pthread_key_create(&key, [](void*) {
    std::this_thread::sleep_for(100ms);
    constexpr char kEnded[] = "pool thread ended\n";
    (void)!write(2, kEnded, sizeof kEnded - 1);
  });
  auto host = std::make_shared<ThreadPoolHost>("exit-join", 2);
  std::promise<void> destroyed;
  auto done = destroyed.get_future();
  asio::post(host->executor(), [&destroyed, owner = std::shared_ptr<ThreadPoolHost>(host)]() mutable {
    pthread_setspecific(key, &key);
    owner.reset();
    destroyed.set_value();
  });
  host.reset();
  done.wait();
  std::exit(0);
}

TEST(ThreadPoolHostDeathTest, ExitWaitsForAThreadItsHostWasTornDownOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_right_after_destroying_a_host_on_its_own_thread(), ::testing::ExitedWithCode(0),
              "pool thread ended");
}

// A host handed to a detached thread to be torn down there, the way a runtime dropped on a
// runtime thread is, with a pool thread that ends slowly: exit must wait for that thread's join
// too, although the host is already stopped when the exit handler looks at it.
void exit_while_a_detached_thread_joins_a_hosts_threads() {
  static std::promise<void> ending;
  static pthread_key_t key;
  pthread_key_create(&key, [](void*) {
    ending.set_value();  // the host is stopped: its loop has returned
    std::this_thread::sleep_for(200ms);
    constexpr char kEnded[] = "pool thread ended\n";
    (void)!write(2, kEnded, sizeof kEnded - 1);
  });
  auto* host = new ThreadPoolHost("exit-join-detached", 2);
  std::promise<void> marked;
  asio::post(host->executor(), [&marked] {
    pthread_setspecific(key, &key);
    marked.set_value();
  });
  marked.get_future().wait();
  std::thread([host] { delete host; }).detach();
  ending.get_future().wait();
  std::exit(0);
}

TEST(ThreadPoolHostDeathTest, ExitWaitsForADetachedThreadJoiningAHost) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_while_a_detached_thread_joins_a_hosts_threads(), ::testing::ExitedWithCode(0),
              "pool thread ended");
}

TEST(ThreadPoolHostTest, SharedHostIsOneInstance) {
  EXPECT_EQ(&ThreadPoolHost::shared(), &ThreadPoolHost::shared());
  auto r = block_on(ThreadPoolHost::shared(), []() -> asio::awaitable<int> { co_return 42; }());
  EXPECT_EQ(r.value(), 42);
}

TEST(ThreadPoolHostTest, SpawnLogsEscapingExceptions) {
  ScopedLogCapture capture;
  ThreadPoolHost host("spawn-host", 1);
  std::promise<void> ran;
  host.spawn([](std::promise<void>& ran) -> asio::awaitable<void> {
    ran.set_value();
    throw std::runtime_error("task broke");
    co_return;
  }(ran));
  ran.get_future().wait();
  std::vector<OwnedLogEvent> events;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((events = capture.events()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "task.failed");
  EXPECT_EQ(events[0].field("error"), "task broke");
}

TEST(BlockOnTest, ReturnsValuesVoidAndRethrowsExceptions) {
  ThreadPoolHost host("block-on", 2);
  EXPECT_EQ(block_on(host, []() -> asio::awaitable<std::string> { co_return "x"; }()).value(),
            "x");
  EXPECT_TRUE(block_on(host, []() -> asio::awaitable<void> { co_return; }()).has_value());
  EXPECT_THROW((void)block_on(host,
                              []() -> asio::awaitable<int> {
                                throw std::logic_error("bad");
                                co_return 0;
                              }()),
               std::logic_error);
}

TEST(BlockOnTest, WorkSpawnedByTheRunStillSpreadsOverThePool) {
  // Each child blocks its thread until the other has started: they meet only when the pool
  // runs them on two threads at once. The wait outlasts the caller's brief polling.
  ThreadPoolHost host("block-on-par", 2);
  auto r = block_on(host, []() -> asio::awaitable<int> {
    // The pool beneath the run's strand: a strand made from the run's own would be nested in it.
    auto run_strand = co_await asio::this_coro::executor;
    auto executor = run_strand.target<asio::strand<asio::any_io_executor>>()->get_inner_executor();
    auto started = std::make_shared<std::atomic<int>>(0);
    auto child = [started]() -> asio::awaitable<bool> {
      // co_spawn starts a child inline; it blocks only once it has been handed back to the pool.
      (void)co_await sleep_for(1ms);
      started->fetch_add(1);
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (started->load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100us);
      }
      co_return started->load() == 2;
    };
    std::promise<bool> first;
    std::promise<bool> second;
    auto met_first = first.get_future();
    auto met_second = second.get_future();
    asio::co_spawn(asio::make_strand(executor), child(),
                   [&first](std::exception_ptr, bool met) { first.set_value(met); });
    asio::co_spawn(asio::make_strand(executor), child(),
                   [&second](std::exception_ptr, bool met) { second.set_value(met); });
    do {
      (void)co_await sleep_for(1ms);
    } while (met_first.wait_for(0s) != std::future_status::ready ||
             met_second.wait_for(0s) != std::future_status::ready);
    co_return (met_first.get() ? 1 : 0) + (met_second.get() ? 1 : 0);
  }());
  EXPECT_EQ(r.value(), 2);
}

TEST(BlockOnTest, RunsOnAnExecutorDrivenByAnotherThread) {
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  auto r = block_on(context.get_executor(), []() -> asio::awaitable<int> {
    auto slept = co_await sleep_for(1ms);
    co_return slept.has_value() ? 5 : -1;
  }());
  work.reset();
  runner.join();
  EXPECT_EQ(r.value(), 5);
}

TEST(RunBlockingTest, RunsOffThePoolAndResumesOnTheCallersExecutor) {
  ThreadPoolHost host("rb-host", 2);
  BlockingPool pool("rb-pool", 2);
  struct Seen {
    bool fn_on_executor_thread = true;
    std::string fn_thread_name;
    bool resumed_on_host = false;
    int value = 0;
  };
  auto work = [&]() -> asio::awaitable<Seen> {
    Seen seen;
    auto r = co_await run_blocking(pool, [&seen] {
      seen.fn_on_executor_thread = on_executor_pool_thread();
      seen.fn_thread_name = current_thread_name();
      return 41;
    });
    seen.value = r.value() + 1;
    seen.resumed_on_host = host.is_pool_thread();
    co_return seen;
  };
  auto seen = block_on(host, work()).value();
  EXPECT_FALSE(seen.fn_on_executor_thread);
  EXPECT_EQ(seen.fn_thread_name.rfind("rb-pool-", 0), 0u) << seen.fn_thread_name;
  EXPECT_TRUE(seen.resumed_on_host);
  EXPECT_EQ(seen.value, 42);
}

TEST(RunBlockingTest, VoidCallsAndExceptionsReachTheCaller) {
  ThreadPoolHost host("rb-host", 2);
  BlockingPool pool("rb-pool", 2);
  std::atomic<bool> ran{false};
  auto ok = block_on(host, run_blocking(pool, [&] { ran = true; }));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->has_value());
  EXPECT_TRUE(ran);
  EXPECT_THROW((void)block_on(host, run_blocking(pool, []() -> int {
                                throw std::out_of_range("row");
                              })),
               std::out_of_range);
}

TEST(RunBlockingTest, GrowsToMaxThreadsThenQueuesAndShutdownDropsQueuedCalls) {
  ThreadPoolHost host("rb-host", 2);
  BlockingPool pool("rb-cap", 2);
  EXPECT_EQ(pool.thread_count(), 0u) << "no thread before the first call";
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> started{0};
  auto blocked = [&]() -> asio::awaitable<std::expected<void, AsyncError>> {
    auto pending = run_blocking(pool, [open, &started] {
      ++started;
      open.wait();
    });
    co_return co_await std::move(pending);
  };
  std::vector<std::future<std::expected<std::expected<void, AsyncError>, AsyncError>>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return block_on(host, blocked()); }));
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (started.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started.load(), 2) << "the third call must queue behind max_threads";
  EXPECT_EQ(pool.thread_count(), 2u);

  std::thread stopper([&] { pool.shutdown(); });
  // The queued call is dropped at once, before the running two finish: the gate opens only
  // once its caller has its answer, as the freed threads would otherwise take it up.
  int shut_down = 0;
  EXPECT_TRUE(test_support::eventually([&] {
    return std::any_of(calls.begin(), calls.end(), [](auto& c) { return c.wait_for(0s) == std::future_status::ready; });
  }));
  gate.set_value();
  stopper.join();
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r.has_value());
    if (!r->has_value() && r->error().kind() == AsyncError::Kind::ShutDown) ++shut_down;
  }
  EXPECT_EQ(shut_down, 1);
  EXPECT_EQ(started.load(), 2);
  auto refused = block_on(host, run_blocking(pool, [] { return 1; }));
  EXPECT_EQ(refused.value().error().kind(), AsyncError::Kind::ShutDown);
}

TEST(RunBlockingTest, IdleThreadsExitAfterKeepAlive) {
  ThreadPoolHost host("rb-host", 1);
  BlockingPool pool("rb-idle", 4, 200ms);
  const auto called = std::chrono::steady_clock::now();
  auto during = block_on(host, run_blocking(pool, [&pool] { return pool.thread_count(); }));
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->value(), 1u);
  // The thread stays for its keep-alive: gone before then only if this thread was held up
  // past it, which a busy machine may do.
  const std::size_t after = pool.thread_count();
  if (after == 0) {
    EXPECT_GE(std::chrono::steady_clock::now() - called, 200ms) << "the idle thread left before its keep-alive";
  } else {
    EXPECT_EQ(after, 1u);
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pool.thread_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pool.thread_count(), 0u);
  // And the pool still works afterwards.
  EXPECT_EQ(block_on(host, run_blocking(pool, [] { return 7; })).value().value(), 7);
}

// The thread that ran the last call watches for the next one for a moment instead of
// sleeping: calls that arrive then, in round trips or in bursts from several threads, must
// all run, none left queued unseen.
TEST(RunBlockingTest, CallsInRoundTripsAndBurstsAllRun) {
  BlockingPool pool("rb-spin", 3);
  std::atomic<int> ran{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if ((i + t) % 3 == 0) {
          ASSERT_TRUE(pool.submit([&] { ++ran; }));
          continue;
        }
        std::promise<void> done;
        auto finished = done.get_future();
        ASSERT_TRUE(pool.submit([&ran, &done] {
          ++ran;
          done.set_value();
        }));
        ASSERT_EQ(finished.wait_for(30s), std::future_status::ready) << "call " << i << " of submitter " << t;
        if (i % 50 == 0) std::this_thread::sleep_for(200us);  // past the watch: a sleeping thread is woken
      }
    });
  }
  for (auto& s : submitters) s.join();
  EXPECT_TRUE(pool.wait_idle(30s));
  EXPECT_EQ(ran.load(), 4 * 300);
  EXPECT_LE(pool.thread_count(), 3u);
}

// Calls that come one at a time go to the thread that slept last, so one warm thread serves
// them and the threads a burst started reach their keep-alive and exit.
TEST(RunBlockingTest, SpacedCallsReuseOneThreadAndTheRestExpire) {
  BlockingPool pool("rb-lifo", 4, 100ms);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.submit([open, &started] {
      ++started;
      open.wait();
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (started.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.thread_count(), 4u);
  gate.set_value();
  ASSERT_TRUE(pool.wait_idle(30s));
  std::this_thread::sleep_for(5ms);  // all four asleep

  std::set<std::thread::id> used;
  const auto until = std::chrono::steady_clock::now() + 400ms;
  while (std::chrono::steady_clock::now() < until) {
    std::promise<std::thread::id> ran;
    auto id = ran.get_future();
    ASSERT_TRUE(pool.submit([&ran] { ran.set_value(std::this_thread::get_id()); }));
    ASSERT_EQ(id.wait_for(30s), std::future_status::ready);
    used.insert(id.get());
    // The call's thread is back among the sleepers (or spinning) once the pool is idle; a
    // busy machine may hold it between the reply and that point for longer than any sleep.
    ASSERT_TRUE(pool.wait_idle(30s));
    std::this_thread::sleep_for(2ms);  // past the spin: the thread is asleep when the next call comes
  }
  EXPECT_EQ(used.size(), 1u);
  const auto expiry = std::chrono::steady_clock::now() + 30s;
  while (pool.thread_count() > 1 && std::chrono::steady_clock::now() < expiry) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.thread_count(), 1u) << "the threads left sleeping exit after keep_alive";
}

TEST(RunBlockingTest, WaitIdleWaitsForRunningAndQueuedCallsWithinItsLimit) {
  BlockingPool pool("rb-wait", 1);
  EXPECT_TRUE(pool.wait_idle(0ms));  // nothing submitted
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.submit([&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    ++done;
  }));
  ASSERT_TRUE(pool.submit([&] { ++done; }));  // queued behind the first: one thread
  EXPECT_FALSE(pool.wait_idle(30ms));
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  EXPECT_TRUE(pool.wait_idle(30s));
  EXPECT_EQ(done.load(), 2);  // the queued call ran too before the pool counted as idle
  releaser.join();
}


TEST(RunBlockingTest, ARaisedCapStartsAThreadForAQueuedCallAndALoweredOneStartsNone) {
  BlockingPool pool("rb-lend", 1);
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.submit([&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    ++done;
  }));
  ASSERT_TRUE(pool.submit([&] { ++done; }));  // queued: the one thread is held
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(done.load(), 0);
  pool.adjust_max_threads(1);  // the held call lends its thread
  EXPECT_EQ(pool.max_threads(), 2u);
  EXPECT_TRUE(test_support::eventually([&] { return done.load() == 1; })) << "the queued call must start at once";
  EXPECT_EQ(pool.thread_count(), 2u);

  pool.adjust_max_threads(-1);
  pool.adjust_max_threads(-5);  // never below one
  EXPECT_EQ(pool.max_threads(), 1u);
  ASSERT_TRUE(pool.submit([&] { ++done; }));  // the second thread, idle, takes it
  EXPECT_TRUE(test_support::eventually([&] { return done.load() == 2; }));
  release = true;
  EXPECT_TRUE(pool.wait_idle(30s));
  EXPECT_EQ(done.load(), 3);
}

}  // namespace
}  // namespace rudivir::core::async
