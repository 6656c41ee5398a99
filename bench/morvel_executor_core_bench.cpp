// The agent loop's own cost: one tool-using iteration against the in-process model with a
// no-op tool (the model and the tool cost next to nothing, so what is timed is the loop,
// its gate and its bookkeeping), and the event rate of a streaming run whose consumer
// reads slowly (the run waits on the full channel). The loop is compared with npm `ai`'s
// generateText tool loop over its own test model, scripted the same way, in the same run.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <thread>
#include <vector>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "morvel/llm/client.h"
#include "morvel_executor_core/taod.h"
#include "morvel_executor_core/taod_stream.h"
#include "python_peer.h"

namespace rudivir::morvel_executor_core {
namespace {

namespace asio = boost::asio;
constexpr int kToolTurns = 50;

std::shared_ptr<morvel::MockLlmProvider> scripted(int tool_turns) {
  std::vector<morvel::MockScriptItem> script;
  for (int i = 0; i < tool_turns; ++i) {
    script.push_back(std::vector<morvel::ToolCallRequest>{{"c", "noop", core::Value(core::ValueMap{})}});
  }
  script.push_back(morvel::MockScriptText{"done"});
  return std::make_shared<morvel::MockLlmProvider>(std::move(script));
}

TaodRunner runner_for(std::shared_ptr<morvel::MockLlmProvider> mock) {
  TaodRunner runner;
  runner.config.model = "mock-model";
  runner.config.max_iterations = kToolTurns + 1;
  runner.client = std::make_shared<const morvel::LlmClient>(morvel::LlmClient::with_mock(std::move(mock)));
  auto tools = std::make_shared<morvel::ToolRegistry>();
  tools->insert(std::make_shared<morvel::ToolDef>(morvel::ToolDef{
      "noop", "does nothing", {},
      [](core::ValueMap) -> asio::awaitable<std::expected<core::Value, morvel::MorvelError>> { co_return core::Value(); }}));
  runner.tools = tools;
  return runner;
}

// One run on a one-thread executor (as Node's event loop is) or on the shared pool.
bool run_once(TaodRunner& runner, bool one_thread) {
  if (!one_thread) {
    auto result = core::async::block_on(core::async::ThreadPoolHost::shared(), taod_run(runner, "goal"));
    return result && *result;
  }
  asio::io_context context(1);
  bool ok = false;
  asio::co_spawn(context, taod_run(runner, "goal"),
                 [&ok](std::exception_ptr e, std::expected<TaodResult, morvel::MorvelError> r) { ok = !e && r; });
  context.run();
  return ok;
}

void BM_LoopIteration(benchmark::State& state) {
  static const auto peer = bench::node_peer_rates("morvel_executor_core_ai.mjs");
  const bool one_thread = state.range(0) == 1;
  std::chrono::steady_clock::duration running{};
  for (auto _ : state) {
    state.PauseTiming();
    TaodRunner runner = runner_for(scripted(kToolTurns));
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = run_once(runner, one_thread);
    running += std::chrono::steady_clock::now() - start;
    if (!ok) state.SkipWithError("run failed");
  }
  const double iterations = static_cast<double>(state.iterations()) * (kToolTurns + 1);
  const double rate = iterations / std::chrono::duration<double>(running).count();
  const double peer_rate = bench::peer_rate(peer, "loop_iterations");
  state.counters["loop_iterations"] = rate;
  state.counters["ai_loop_iterations"] = peer_rate;
  state.counters["ratio"] = peer_rate > 0 ? rate / peer_rate : 0.0;
  state.SetItemsProcessed(static_cast<std::int64_t>(iterations));
  state.SetLabel(one_thread ? "one-thread executor; ratio = ours / npm ai" : "shared pool; ratio = ours / npm ai");
}
BENCHMARK(BM_LoopIteration)->ArgName("one_thread")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

asio::awaitable<std::size_t> read_slowly(TaodRunner runner) {
  auto executor = co_await asio::this_coro::executor;
  auto stream = run_stream(std::move(runner), "goal", executor);
  std::size_t events = 0;
  for (;;) {
    auto next = stream.next();
    auto event = co_await std::move(next);
    if (!event) break;
    ++events;
    // A consumer that does some work per event.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  co_return events;
}

void BM_StreamSlowConsumer(benchmark::State& state) {
  auto& host = core::async::ThreadPoolHost::shared();
  std::size_t events = 0;
  for (auto _ : state) {
    auto got = core::async::block_on(host, read_slowly(runner_for(scripted(kToolTurns))));
    if (!got) state.SkipWithError("stream failed");
    events += got ? *got : 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.SetLabel("items = events delivered");
}
BENCHMARK(BM_StreamSlowConsumer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace rudivir::morvel_executor_core
