// Plans read from JSON (1,000 nodes) and plan validation with dependency levels (10,000
// nodes); bench/morvel_plan_bench.py runs the Python peers and prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "core/record.h"
#include "morvel/plan.h"
#include "morvel/plan_validation.h"
#include "morvel/topo_sort.h"

namespace rudivir::morvel {
namespace {

// A plan of 100 layers: each node depends on two nodes of the layer before it, taking
// an input from the first.
Plan make_plan(int nodes) {
  const int width = nodes / 100;
  auto id = [](int i) { return "node-" + std::to_string(i); };
  Plan plan;
  plan.plan_id = core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  plan.name = "bench";
  plan.created_at = plan.modified_at = core::Timestamp{1738324800, 0};
  for (int i = 0; i < nodes; ++i) {
    PlanNode node;
    node.node_id = id(i);
    node.agent_spec.spec_id = "spec-" + std::to_string(i % 13);
    node.agent_spec.name = "worker";
    node.agent_spec.description = "does one step";
    node.agent_spec.capabilities = {"search", "summarise"};
    node.agent_spec.tool_ids = {"web"};
    node.agent_spec.max_depth = 2;
    if (i >= width) node.input_mapping["prev"] = {id(i - width), "result"};
    node.state = node_state::Pending{};
    plan.nodes.emplace(node.node_id, std::move(node));
    if (i >= width) {
      const int layer_start = (i / width - 1) * width;
      plan.edges.push_back({id(i - width), id(i), EdgeType::DataDependency});
      plan.edges.push_back({id(layer_start + (i * 7) % width), id(i), EdgeType::CompletionDependency});
    }
  }
  return plan;
}

const std::string kPlan1000 = to_json(make_plan(1000));
const Plan kPlan10000 = make_plan(10000);

void from_text(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plan_from_json(kPlan1000));
  state.SetItemsProcessed(state.iterations());
}

void validate_and_levels(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(validate_plan_dag(kPlan10000));
    DependencyGraph graph;
    for (const auto& [id, node] : kPlan10000.nodes) graph.try_emplace(id);
    for (const PlanEdge& e : kPlan10000.edges) {
      auto it = graph.find(e.to);
      if (it != graph.end()) it->second.push_back(e.from);
    }
    benchmark::DoNotOptimize(topo_sort(graph));
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace
}  // namespace rudivir::morvel

// `--documents` prints the 1,000-node plan and the 10,000-node plan, one per line.
int main(int argc, char** argv) {
  using namespace rudivir::morvel;
  if (argc > 1 && std::string_view(argv[1]) == "--documents") {
    std::printf("%s\n%s\n", kPlan1000.c_str(), to_json(kPlan10000).c_str());
    return 0;
  }
  benchmark::RegisterBenchmark("from_text/plan1000", from_text);
  benchmark::RegisterBenchmark("validate_levels/plan10000", validate_and_levels);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
