// Runtime overhead per node: a chain of 1,000 no-op nodes (1,000 levels of one node) and one
// level of 1,000 no-op nodes, each run end to end through Runtime::execute_blocking.
#include <benchmark/benchmark.h>

#include <string>

#include "core/node_registry.h"
#include "core/workflow_builder.h"
#include "runtime/runtime.h"

namespace {

using namespace rudivir;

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
  NoOpFactory() { metadata_.type_name = "BenchNoOp"; }
  std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap) const override {
    return std::make_unique<NoOp>();
  }
  const core::NodeMetadata& metadata() const noexcept override { return metadata_; }

 private:
  core::NodeMetadata metadata_;
};

constexpr int kNodes = 1000;

std::string id_of(int i) {
  std::string id = "n";
  id += std::to_string(i);
  return id;
}

void run(benchmark::State& state, bool chain) {
  auto registry = std::make_shared<core::NodeRegistry>();
  (void)registry->register_factory(std::make_unique<NoOpFactory>());
  core::WorkflowBuilder b;
  for (int i = 0; i < kNodes; ++i) b.add_node("BenchNoOp", id_of(i), {});
  if (chain) {
    for (int i = 1; i < kNodes; ++i) b.connect(id_of(i - 1), "out", id_of(i), "in");
  }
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
  state.SetItemsProcessed(state.iterations() * kNodes);
  state.counters["ns_per_node"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kNodes,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Chain1000NoOp(benchmark::State& state) { run(state, true); }
void BM_Level1000NoOp(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_Chain1000NoOp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Level1000NoOp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
