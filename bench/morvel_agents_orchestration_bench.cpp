// Fan-out of trivial agents through the orchestration runtime's parallel strategy and the
// multi-agent orchestrator (10, 100 and 1,000 agents), dependency levels (4 levels of 250)
// and the limited shape (1,000 agents, at most 10 at a time); the plan monitor over a mock
// model on a chain of 1, 50 and 200 no-op nodes, with and without governance hooks; and a
// 1,000-node composed plan read from JSON;
// bench/morvel_agents_orchestration_bench.py runs the Python and Node peers and prints
// the ratios. Each run is driven on the calling thread (drive_here), as a short engine
// call is.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/async/block_on.h"
#include "morvel/llm/client.h"
#include "morvel/llm/mock.h"
#include "morvel_agents/monitor.h"
#include "morvel_agents/orchestration/multi_agent.h"
#include "morvel_agents/orchestration/runtime.h"
#include "morvel_agents/plan_records.h"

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

// The decomposition of a chain: subtask i depends on subtask i - 1.
std::string chain_subtasks(std::size_t n) {
  std::string out = R"({"subtasks":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += R"({"description":"step )" + std::to_string(i) + R"(","capabilities":[],"complexity":0.2,"dependencies":[)";
    if (i > 0) out += std::to_string(i - 1);
    out += R"(],"required_context_keys":[]})";
  }
  return out + "]}";
}

std::shared_ptr<const GovernanceHooks> fresh_hooks() {
  GovernanceComponents c;
  c.lifecycle = std::make_shared<AgentLifecycleManager>();
  c.lifecycle->set_agent_limit(1000);
  c.accountability = std::make_shared<AccountabilityTracker>();
  c.clearance = std::make_shared<ClearanceEnforcer>();
  c.cascade = std::make_shared<CascadeManager>(c.lifecycle);
  c.bypass = std::make_shared<BypassManager>();
  c.vacancy = std::make_shared<VacancyManager>();
  c.dereliction = *DerelictionDetector::create();
  c.budget = std::make_shared<GovernanceBudgetTracker>(1'000'000.0);
  c.audit = std::make_shared<AuditTrail>();
  c.transport = std::make_shared<MessageTransport>();
  return GovernanceHooks::create(c).value();
}

// One monitor run per iteration: two model calls (decomposition, composition) and a no-op
// executor per node. The mock's queue and a fresh set of hooks are set up untimed.
void monitor(benchmark::State& state, bool governed) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto mock = std::make_shared<morvel::MockLlmProvider>();
  auto client = std::make_shared<const morvel::LlmClient>(morvel::LlmClient::with_mock(mock));
  const std::string subtasks = chain_subtasks(n);
  const PlainNodeAnswer done = node_answer_from_text(R"({"ok":1})");
  NodeExecutor executor = [&done](NodeExecutionRequest) -> boost::asio::awaitable<NodeAnswer> { co_return NodeAnswer{done}; };
  for (auto _ : state) {
    state.PauseTiming();
    mock->reset();
    mock->add_response(subtasks);
    mock->add_response(R"({"name":"chain","edges":[]})");
    PlanMonitor plan_monitor(client);
    if (governed) plan_monitor.with_governance(fresh_hooks());
    state.ResumeTiming();
    auto r = core::async::drive_here(plan_monitor.run("add up", {}, executor));
    if (!r || !*r || !(*r)->result.success) state.SkipWithError("monitor run failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

void plan_monitor(benchmark::State& state) { monitor(state, false); }
void plan_monitor_governed(benchmark::State& state) { monitor(state, true); }

// A composed plan of n nodes in a chain, as the composer writes it.
std::string chain_plan_json(std::size_t n) {
  ComposedPlan plan;
  plan.name = "chain";
  for (std::size_t i = 0; i < n; ++i) {
    plan.nodes.push_back(ComposedNode{"node-" + std::to_string(i), i, "step " + std::to_string(i), false, std::nullopt});
    if (i > 0) plan.edges.push_back({plan.nodes[i - 1].node_id, plan.nodes[i].node_id, ComposedEdgeType::DataDependency});
  }
  return to_json(plan);
}

void plan_records_from_json(benchmark::State& state) {
  const std::string text = chain_plan_json(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto plan = composed_plan_from_json(text);
    if (!plan) state.SkipWithError("plan read failed");
    benchmark::DoNotOptimize(plan);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(runtime_parallel)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(orchestrator_fan_out)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(orchestrator_levels)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(orchestrator_limited)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(plan_monitor)->Arg(1)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(plan_monitor_governed)->Arg(1)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(plan_records_from_json)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace rudivir::morvel_agents
