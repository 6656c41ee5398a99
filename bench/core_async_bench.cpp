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

void BM_SemaphoreTryAcquireRelease(benchmark::State& state) {
  Semaphore semaphore(4);
  for (auto _ : state) {
    auto permit = semaphore.try_acquire();
    benchmark::DoNotOptimize(permit);
  }
}
BENCHMARK(BM_SemaphoreTryAcquireRelease);

void BM_SemaphoreAwaitAcquireRelease(benchmark::State& state) {
  asio::io_context context;
  Semaphore semaphore(4);
  const auto n = static_cast<std::int64_t>(state.max_iterations);
  for (auto _ : state) {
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
    state.SetIterations(n);  // one spawn covers every iteration
    break;
  }
}
BENCHMARK(BM_SemaphoreAwaitAcquireRelease)->Iterations(1'000'000);

// Producer and consumer alternate through a parked receive: the slow path with a hand-over.
void BM_ChannelSendReceiveParked(benchmark::State& state) {
  asio::io_context context;
  Channel<int> channel(1);
  const auto n = static_cast<std::int64_t>(state.max_iterations);
  for (auto _ : state) {
    asio::co_spawn(
        context,
        [](Channel<int>& ch, std::int64_t n) -> asio::awaitable<void> {
          for (std::int64_t i = 0; i < n; ++i) {
            auto item = co_await ch.receive();
            benchmark::DoNotOptimize(item);
          }
        }(channel, n),
        asio::detached);
    context.poll();
    for (std::int64_t i = 0; i < n; ++i) {
      (void)channel.try_send(static_cast<int>(i));
      context.poll();
    }
    state.SetIterations(n);
    break;
  }
}
BENCHMARK(BM_ChannelSendReceiveParked)->Iterations(200'000);

// Items already buffered: the receive fast path.
void BM_ChannelSendReceiveBuffered(benchmark::State& state) {
  asio::io_context context;
  Channel<int> channel(256);
  const auto n = static_cast<std::int64_t>(state.max_iterations);
  for (auto _ : state) {
    asio::co_spawn(
        context,
        [](Channel<int>& ch, std::int64_t n) -> asio::awaitable<void> {
          for (std::int64_t i = 0; i < n; ++i) {
            (void)ch.try_send(static_cast<int>(i));
            auto item = co_await ch.receive();
            benchmark::DoNotOptimize(item);
          }
        }(channel, n),
        asio::detached);
    context.run();
    state.SetIterations(n);
    break;
  }
}
BENCHMARK(BM_ChannelSendReceiveBuffered)->Iterations(1'000'000);

asio::awaitable<int> trivial(int x) { co_return x + 1; }

void BM_SpawnAndAwaitTrivialCoroutine(benchmark::State& state) {
  asio::io_context context;
  for (auto _ : state) {
    int result = 0;
    asio::co_spawn(context, trivial(1), [&result](std::exception_ptr, int r) { result = r; });
    context.restart();
    context.run();
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_SpawnAndAwaitTrivialCoroutine);

void BM_AwaitNestedTrivialCoroutine(benchmark::State& state) {
  asio::io_context context;
  const auto n = static_cast<std::int64_t>(state.max_iterations);
  for (auto _ : state) {
    asio::co_spawn(
        context,
        [](std::int64_t n) -> asio::awaitable<void> {
          int sum = 0;
          for (std::int64_t i = 0; i < n; ++i) sum += co_await trivial(static_cast<int>(i));
          benchmark::DoNotOptimize(sum);
        }(n),
        asio::detached);
    context.run();
    state.SetIterations(n);
    break;
  }
}
BENCHMARK(BM_AwaitNestedTrivialCoroutine)->Iterations(1'000'000);

}  // namespace
