/*
 * Checks that the reader-writer lock shares among readers, queues fairly behind a waiting writer
 * and excludes writers from each other. The fixture drives one io_context by hand: coroutines log
 * their name when admitted and park their guards in the fixture, and the test frees a guard, calls
 * run() and reads the log to see who got in. A separate case uses real threads and a shared
 * counter.
 */
#include "core/async/async_rw_lock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"

namespace rudivir::core::async {
namespace {

namespace asio = boost::asio;

// One thread, so the interleaving is deterministic.
class AsyncRwLockTest : public ::testing::Test {
 protected:
  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(context, std::move(task), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  // Runs what is ready; waiters stay parked.
  void run() {
    context.restart();
    context.poll();
  }
  asio::io_context context;
  AsyncRwLock lock;
  std::vector<std::string> log;
  // Guards outlive the coroutines that took them, so the lock stays held until the test clears the
  // vector. Declared after lock, they are destroyed before it.
  std::vector<AsyncReadGuard> reads;
  std::vector<AsyncWriteGuard> writes;
};

TEST_F(AsyncRwLockTest, ReadersShareAndAWaitingWriterIsNotOvertaken) {
  // These lambdas capture this, so they must stay in scope until their coroutines finish.
  auto reader = [this](std::string name) -> asio::awaitable<void> {
    auto g = co_await lock.read();
    log.push_back(name);
    reads.push_back(std::move(*g));
  };
  auto writer = [this](std::string name) -> asio::awaitable<void> {
    auto g = co_await lock.write();
    log.push_back(name);
    writes.push_back(std::move(*g));
  };
  spawn(reader("r1"));
  spawn(reader("r2"));
  run();
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(lock.reader_count(), 2u);

  spawn(writer("w1"));
  spawn(reader("r3"));  // asked after the writer: waits behind it
  spawn(writer("w2"));
  run();
  EXPECT_EQ(log.size(), 2u);

  reads.clear();  // both readers leave: the writer goes first
  run();
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2", "w1"}));
  // Only r3 gets in, since w2 is queued behind it and needs the lock to itself.
  writes.clear();
  run();
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2", "w1", "r3"}));
  reads.clear();
  run();
  EXPECT_EQ(log.back(), "w2");
  writes.clear();
  EXPECT_EQ(lock.reader_count(), 0u);
}

TEST(AsyncRwLockThreadsTest, WritersExcludeEachOtherAcrossThreads) {
  AsyncRwLock lock;
  int counter = 0;
  auto bump = [&]() -> asio::awaitable<int> {
    for (int i = 0; i < 200; ++i) {
      auto g = co_await lock.write();
      // Split into a read and a write of a plain int, so two writers inside at once could lose an
      // update and miss 4 * 200 = 800.
      int seen = counter;
      counter = seen + 1;
    }
    auto r = co_await lock.read();
    co_return counter;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] { (void)block_on(ThreadPoolHost::shared(), bump()); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 800);
}

}  // namespace
}  // namespace rudivir::core::async
