// Building 10,000-node workflows: a chain, a wide fan-out and a chain closed into one
// cycle (condensed into a single group). Each iteration fills a builder and builds it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/workflow_builder.h"

namespace {

using namespace rudivir::core;

// A node that declares no parameters and hands its inputs back as outputs. The benchmarks stop at
// the built workflow, so execute is there to satisfy the interface.
class PassNode final : public Node {
 public:
  std::string_view type_name() const noexcept override { return "Pass"; }
  std::span<const ParamDef> input_params() const noexcept override { return {}; }
  std::span<const ParamDef> output_params() const noexcept override { return {}; }
  std::expected<ValueMap, NodeError> execute(const ExecutionContext&,
                                             ValueMap inputs) const override {
    return inputs;
  }
};

class PassFactory final : public NodeFactory {
 public:
  // This name has to stay equal to the type that build_workflow passes to add_node.
  PassFactory() { metadata_.type_name = "Pass"; }
  std::expected<std::unique_ptr<Node>, NodeError> create(ValueMap) const override {
    return std::make_unique<PassNode>();
  }
  const NodeMetadata& metadata() const noexcept override { return metadata_; }

 private:
  NodeMetadata metadata_;
};

const NodeRegistry& registry() {
  // The lambda registers the factory while the registry is still mutable; afterwards callers share
  // one const instance.
  static const NodeRegistry instance = [] {
    NodeRegistry r;
    (void)r.register_factory(std::make_unique<PassFactory>());
    return r;
  }();
  return instance;
}

std::vector<std::string> node_ids(std::size_t n) {
  std::vector<std::string> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) ids.push_back(std::string("node_").append(std::to_string(i)));
  return ids;
}

enum class Shape { Chain, FanOut, Cycle };

// Shape::Cycle needs n of at least 1, since it indexes ids[n - 1] and ids[0]. The ids are made
// before the loop, so formatting them is not timed.
void build_workflow(benchmark::State& state, Shape shape) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string> ids = node_ids(n);
  for (auto _ : state) {
    WorkflowBuilder b;
    for (const std::string& id : ids) b.add_node("Pass", id, {});
    // Starts at 1 because every node but the first gets one incoming edge: 9,999 edges for 10,000
    // nodes. A fan-out draws them all from node_0, the other shapes from the preceding node.
    for (std::size_t i = 1; i < n; ++i) {
      b.connect(shape == Shape::FanOut ? ids[0] : ids[i - 1], "out", ids[i], "in");
    }
    // The last node feeds the first, so n = 3 gives 0 to 1 to 2 to 0.
    if (shape == Shape::Cycle) {
      b.connect(ids[n - 1], "out", ids[0], "in");
      b.enable_cycles(true);
    }
    // build is called on an rvalue and may consume the builder, so each iteration fills a new one.
    auto workflow = std::move(b).build(registry());
    if (!workflow) state.SkipWithError(workflow.error().message().c_str());
    benchmark::DoNotOptimize(workflow);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_BuildChain(benchmark::State& state) { build_workflow(state, Shape::Chain); }
void BM_BuildFanOut(benchmark::State& state) { build_workflow(state, Shape::FanOut); }
void BM_BuildCycle(benchmark::State& state) { build_workflow(state, Shape::Cycle); }

BENCHMARK(BM_BuildChain)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildFanOut)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildCycle)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
