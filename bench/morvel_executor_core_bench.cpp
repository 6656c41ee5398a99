// The agent loop's own cost: one tool-using iteration against the in-process model with a
// no-op tool (the model and the tool cost next to nothing, so what is timed is the loop,
// its gate and its bookkeeping), and the event rate of a streaming run whose consumer
// reads slowly (the run waits on the full channel).
#include <benchmark/benchmark.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "morvel/llm/client.h"
#include "morvel_executor_core/taod.h"
#include "morvel_executor_core/taod_stream.h"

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

void BM_LoopIteration(benchmark::State& state) {
  auto& host = core::async::ThreadPoolHost::shared();
  for (auto _ : state) {
    state.PauseTiming();
    TaodRunner runner = runner_for(scripted(kToolTurns));
    state.ResumeTiming();
    auto result = core::async::block_on(host, taod_run(runner, "goal"));
    if (!result || !*result) state.SkipWithError("run failed");
  }
  state.SetItemsProcessed(state.iterations() * (kToolTurns + 1));
  state.SetLabel("items = loop iterations");
}
BENCHMARK(BM_LoopIteration)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
