// Runtime overhead per node: chains of no-op nodes (one node per level), one level of
// unconnected no-op nodes, and fan-outs (one root feeding every other node), of 1,000 and
// 10,000 nodes, each run end to end through Runtime::execute_blocking.
#include <benchmark/benchmark.h>

#include <string>

#include "core/node_registry.h"
#include "core/workflow_builder.h"
#include "runtime/runtime.h"

namespace {

using namespace rudivir;

// Each benchmark builds a registry with one factory, a workflow of the requested shape and a
// runtime once, before the timed loop, so that only execute_blocking is measured. The node
// declares no parameters and hands its inputs straight back, which leaves the runtime's own work
// as nearly all of the time. The three BM_ functions differ only in the Shape they pass to run,
// and a failed build or run ends the benchmark with an error instead of a figure.
class NoOp : public core::Node {
 public:
  std::string_view type_name() const noexcept override { return "BenchNoOp"; }
  std::span<const core::ParamDef> input_params() const noexcept override { return {}; }
  std::span<const core::ParamDef> output_params() const noexcept override { return {}; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext&,
                                                         core::ValueMap inputs) const override {
    return inputs;
  }
};

class NoOpFactory : public core::NodeFactory {
 public:
  // The same string is returned by NoOp::type_name and passed to add_node in run; change all three
  // together.
  NoOpFactory() { metadata_.type_name = "BenchNoOp"; }
  std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap) const override {
    return std::make_unique<NoOp>();
  }
  const core::NodeMetadata& metadata() const noexcept override { return metadata_; }

 private:
  core::NodeMetadata metadata_;
};

enum class Shape { Chain, Level, FanOut };

std::string id_of(int i) {
  std::string id = "n";
  id += std::to_string(i);
  return id;
}

void run(benchmark::State& state, Shape shape) {
  const auto nodes = static_cast<int>(state.range(0));
  auto registry = std::make_shared<core::NodeRegistry>();
  (void)registry->register_factory(std::make_unique<NoOpFactory>());
  core::WorkflowBuilder b;
  for (int i = 0; i < nodes; ++i) b.add_node("BenchNoOp", id_of(i), {});
  // Level adds no edges. The loop starts at 1 because node 0 has no predecessor: with 1,000 nodes,
  // Chain links n0 to n1 up to n998 to n999, and FanOut links n0 to each of n1 to n999, 999 edges
  // either way.
  if (shape != Shape::Level) {
    for (int i = 1; i < nodes; ++i) {
      b.connect(shape == Shape::Chain ? id_of(i - 1) : id_of(0), "out", id_of(i), "in");
    }
  }
  // build is called on an rvalue and uses up the builder, so b must not be used after this.
  auto workflow = std::move(b).build(*registry);
  if (!workflow) {
    state.SkipWithError("workflow build failed");
    return;
  }
  auto runtime = runtime::Runtime::create(runtime::RuntimeConfig{}, registry).value();
  for (auto _ : state) {
    auto result = runtime->execute_blocking(*workflow, {});
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * nodes);
  // kIsRate divides the count by the elapsed time and kInvert turns the result over, so the value
  // is in seconds per node: 10 runs of 1,000 nodes in 0.02 s give 0.000002.
  state.counters["ns_per_node"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * nodes,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ChainNoOp(benchmark::State& state) { run(state, Shape::Chain); }
void BM_LevelNoOp(benchmark::State& state) { run(state, Shape::Level); }
void BM_FanOutNoOp(benchmark::State& state) { run(state, Shape::FanOut); }

// With UseRealTime, wall time decides the iteration count and the rates, so time the calling
// thread spends blocked inside execute_blocking is counted too.
BENCHMARK(BM_ChainNoOp)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LevelNoOp)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FanOutNoOp)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
