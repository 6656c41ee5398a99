// Fan-out of trivial agents through the orchestration runtime's parallel strategy and the
// multi-agent orchestrator (10, 100 and 1,000 agents), dependency levels (4 levels of 250)
// and the limited shape (1,000 agents, at most 10 at a time);
// bench/morvel_agents_orchestration_bench.py runs the Python and Node peers and prints
// the ratios. Each run is driven on the calling thread (drive_here), as a short engine
// call is.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/async/block_on.h"
#include "morvel_agents/orchestration/multi_agent.h"
#include "morvel_agents/orchestration/runtime.h"

namespace rudivir::morvel_agents {
namespace {

// Answers its input at once.
class Echo final : public BaseAgent {
 public:
  explicit Echo(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "echo"; }
  Result run(std::string input) override {
    AgentResult r;
    r.response = std::move(input);
    r.iterations = 1;
    co_return r;
  }

 private:
  std::string name_;
};

std::string agent_name(std::size_t i) { return "agent" + std::to_string(i); }

void runtime_parallel(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  OrchestrationRuntime rt;
  for (std::size_t i = 0; i < n; ++i) rt.add_agent(agent_name(i), std::make_shared<Echo>(agent_name(i)));
  rt.set_strategy(strategy::Parallel{});
  rt.set_max_agent_calls(static_cast<std::uint32_t>(n));
  rt.set_max_total_iterations(static_cast<std::uint32_t>(n));
  for (auto _ : state) {
    auto r = core::async::drive_here(rt.run("x"));
    if (!r || !*r) state.SkipWithError("run failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

MultiAgentOrchestrator orchestrator(std::size_t n, std::size_t levels, std::size_t limit) {
  MultiAgentOrchestrator o;
  const std::size_t width = n / levels;
  for (std::size_t i = 0; i < n; ++i) {
    o.add_agent(agent_name(i), std::make_shared<Echo>(agent_name(i)));
    o.add_route(Route{agent_name(i), nullptr});
    // Each agent of a later level waits for the agent at its position one level up.
    if (i >= width) o.add_dependency(agent_name(i), agent_name(i - width));
  }
  o.set_concurrency_limit(limit);
  return o;
}

void orchestrate(benchmark::State& state, std::size_t levels, std::size_t limit) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto o = orchestrator(n, levels, limit == 0 ? n : limit);
  for (auto _ : state) {
    auto r = core::async::drive_here(o.orchestrate("x"));
    if (!r || !*r) state.SkipWithError("orchestrate failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

void orchestrator_fan_out(benchmark::State& state) { orchestrate(state, 1, 0); }
void orchestrator_levels(benchmark::State& state) { orchestrate(state, 4, 0); }
void orchestrator_limited(benchmark::State& state) { orchestrate(state, 1, 10); }

BENCHMARK(runtime_parallel)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(orchestrator_fan_out)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(orchestrator_levels)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(orchestrator_limited)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace rudivir::morvel_agents
