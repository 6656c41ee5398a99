// Costs of the async primitives on one thread (no contention): semaphore acquire/release,
// channel send/receive, and spawning plus awaiting a trivial coroutine.
#include "core/async/channel.h"
#include "core/async/semaphore.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <benchmark/benchmark.h>

namespace {

namespace asio = boost::asio;
using rudivir::core::async::Channel;
using rudivir::core::async::Semaphore;

// Iterations per spawned coroutine, so the spawn itself does not dominate.
constexpr std::int64_t kBatch = 10'000;

// The permit lives for one pass of the loop body, so its destructor runs inside the timed region
// and one iteration covers taking and giving back. One permit is held at a time out of four.
void BM_SemaphoreTryAcquireRelease(benchmark::State& state) {
  Semaphore semaphore(4);
  for (auto _ : state) {
    auto permit = semaphore.try_acquire();
    benchmark::DoNotOptimize(permit);
  }
}
BENCHMARK(BM_SemaphoreTryAcquireRelease);

// KeepRunningBatch(n) counts each outer pass as 10,000 iterations, so the reported time is per
// acquire and the single spawn is spread over all of them.
void BM_SemaphoreAwaitAcquireRelease(benchmark::State& state) {
  asio::io_context context;
  Semaphore semaphore(4);
  constexpr std::int64_t n = kBatch;
  while (state.KeepRunningBatch(n)) {
    // run() leaves the context stopped once its work is done; without restart() the next pass
    // would return at once and never run the new coroutine.
    context.restart();
    // The lambda captures nothing and takes parameters instead: parameters are kept in the
    // coroutine frame, while captures would die with the temporary closure before run() resumes
    // the body.
    asio::co_spawn(
        context,
        [](Semaphore& s, std::int64_t n) -> asio::awaitable<void> {
          for (std::int64_t i = 0; i < n; ++i) {
            auto permit = co_await s.acquire();
            benchmark::DoNotOptimize(permit);
          }
        }(semaphore, n),
        asio::detached);
    context.run();
  }
}
BENCHMARK(BM_SemaphoreAwaitAcquireRelease);

// Producer and consumer alternate through a parked receive: the slow path with a hand-over.
void BM_ChannelSendReceiveParked(benchmark::State& state) {
  asio::io_context context;
  Channel<int> channel(1);
  constexpr std::int64_t n = kBatch;
  while (state.KeepRunningBatch(n)) {
    context.restart();
    asio::co_spawn(
        context,
        [](Channel<int>& ch, std::int64_t n) -> asio::awaitable<void> {
          for (std::int64_t i = 0; i < n; ++i) {
            auto item = co_await ch.receive();
            benchmark::DoNotOptimize(item);
          }
        }(channel, n),
        asio::detached);
    // Runs the receiver up to its first wait on the empty channel, so that the first send already
    // finds it parked.
    context.poll();
    for (std::int64_t i = 0; i < n; ++i) {
      (void)channel.try_send(static_cast<int>(i));
      // Lets the receiver take the item and park again before the next send, which is why a
      // capacity of 1 is enough.
      context.poll();
    }
  }
}
BENCHMARK(BM_ChannelSendReceiveParked);

// Items already buffered: the receive fast path.
void BM_ChannelSendReceiveBuffered(benchmark::State& state) {
  asio::io_context context;
  Channel<int> channel(256);
  constexpr std::int64_t n = kBatch;
  while (state.KeepRunningBatch(n)) {
    context.restart();
    asio::co_spawn(
        context,
        [](Channel<int>& ch, std::int64_t n) -> asio::awaitable<void> {
          for (std::int64_t i = 0; i < n; ++i) {
            (void)ch.try_send(static_cast<int>(i));
            // Each item is taken before the next is sent, so at most one of the 256 slots is in
            // use.
            auto item = co_await ch.receive();
            benchmark::DoNotOptimize(item);
          }
        }(channel, n),
        asio::detached);
    context.run();
  }
}
BENCHMARK(BM_ChannelSendReceiveBuffered);

asio::awaitable<int> trivial(int x) { co_return x + 1; }

void BM_SpawnAndAwaitTrivialCoroutine(benchmark::State& state) {
  asio::io_context context;
  for (auto _ : state) {
    int result = 0;
    // The handler writes to a local by reference, which holds because run() finishes the coroutine
    // before result leaves scope.
    asio::co_spawn(context, trivial(1), [&result](std::exception_ptr, int r) { result = r; });
    context.restart();
    context.run();
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_SpawnAndAwaitTrivialCoroutine);

void BM_AwaitNestedTrivialCoroutine(benchmark::State& state) {
  asio::io_context context;
  constexpr std::int64_t n = kBatch;
  while (state.KeepRunningBatch(n)) {
    context.restart();
    asio::co_spawn(
        context,
        [](std::int64_t n) -> asio::awaitable<void> {
          int sum = 0;
          // The sum of 1 to 10,000 is 50,005,000, which fits in an int.
          for (std::int64_t i = 0; i < n; ++i) sum += co_await trivial(static_cast<int>(i));
          benchmark::DoNotOptimize(sum);
        }(n),
        asio::detached);
    context.run();
  }
}
BENCHMARK(BM_AwaitNestedTrivialCoroutine);

}  // namespace
