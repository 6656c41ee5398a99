// Runtime costs the no-op benchmarks do not show: 64 one-millisecond WaitNodes in one level
// under node-concurrency limits of 1, 8 and 64 (time per wait against the ideal 64, 8 and
// 1 ms), a 10,000-iteration cycle of one NoOpNode wired to itself (time per iteration), and
// heap allocations per node of a 1,000-node NoOpNode chain, counted by replacing the global
// operator new in this program.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "core/cycle_declaration.h"
#include "core/node_registry.h"
#include "core/nodes/async/registration.h"
#include "core/value.h"
#include "core/workflow_builder.h"
#include "runtime/runtime.h"

namespace {

// Every heap allocation of the process, on any thread; relaxed, it only needs to be a count.
std::atomic<std::uint64_t> g_allocations{0};

void* counted_alloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* counted_aligned_alloc(std::size_t size, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = ((size == 0 ? 1 : size) + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, rounded)) return p;
  throw std::bad_alloc();
}

}  // namespace

// The library's default array and nothrow forms forward to these.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  return counted_aligned_alloc(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return counted_aligned_alloc(size, align);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace rudivir;

std::string id_of(char prefix, int i) {
  std::string id(1, prefix);
  id += std::to_string(i);
  return id;
}

std::shared_ptr<core::NodeRegistry> builtin_registry() {
  auto registry = std::make_shared<core::NodeRegistry>();
  if (!core::nodes::register_all_builtin_core_nodes(*registry)) return nullptr;
  return registry;
}

// Runs `workflow` once per benchmark iteration; false (with the error set) when a run fails.
bool run_all(benchmark::State& state, runtime::Runtime& rt, const core::WorkflowHandle& workflow,
             std::uint64_t* allocations = nullptr) {
  std::uint64_t counted = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    auto result = rt.execute_blocking(workflow, {});
    const std::uint64_t after = g_allocations.load(std::memory_order_relaxed);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return false;
    }
    benchmark::DoNotOptimize(result);
    counted += after - before;
  }
  if (allocations != nullptr) *allocations = counted;
  return true;
}

// seconds per item (shown with a time unit) over all iterations.
benchmark::Counter per_item(benchmark::State& state, double items_per_run) {
  return benchmark::Counter(static_cast<double>(state.iterations()) * items_per_run,
                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

constexpr int kWaits = 64;

void BM_Level64Wait(benchmark::State& state) {
  auto registry = builtin_registry();
  if (!registry) {
    state.SkipWithError("registering the built-in nodes failed");
    return;
  }
  core::WorkflowBuilder b;
  for (int i = 0; i < kWaits; ++i) {
    b.add_node("WaitNode", id_of('w', i), {{"duration_ms", core::Value(state.range(1))}});
  }
  auto workflow = std::move(b).build(*registry);
  if (!workflow) {
    state.SkipWithError(workflow.error().message().c_str());
    return;
  }
  runtime::RuntimeConfig config;
  config.max_concurrent_nodes = static_cast<std::size_t>(state.range(0));
  auto rt = runtime::Runtime::create(config, registry);
  if (!rt) {
    state.SkipWithError(rt.error().c_str());
    return;
  }
  if (!run_all(state, **rt, *workflow)) return;
  state.SetItemsProcessed(state.iterations() * kWaits);
  state.counters["per_wait"] = per_item(state, kWaits);
  // What the run would take with no overhead: ceil(64 / limit) waits back to back.
  const auto limit = state.range(0);
  state.counters["ideal_ms"] = static_cast<double>((kWaits + limit - 1) / limit * state.range(1));
}

constexpr int kIterations = 10000;

void BM_SelfLoop10000(benchmark::State& state) {
  auto registry = builtin_registry();
  if (!registry) {
    state.SkipWithError("registering the built-in nodes failed");
    return;
  }
  core::WorkflowBuilder b;
  b.add_node("NoOpNode", "loop", {}).connect("loop", "out", "loop", "in");
  b.enable_cycles(true);
  core::CycleDeclaration cycle;
  cycle.node_ids = {"loop"};
  cycle.max_iterations = kIterations;
  b.add_cycle_declaration(std::move(cycle));
  auto workflow = std::move(b).build(*registry);
  if (!workflow) {
    state.SkipWithError(workflow.error().message().c_str());
    return;
  }
  runtime::RuntimeConfig config;
  config.enable_cycles = true;
  auto rt = runtime::Runtime::create(config, registry);
  if (!rt) {
    state.SkipWithError(rt.error().c_str());
    return;
  }
  // One checked run first: the cycle must really iterate kIterations times.
  auto check = (*rt)->execute_blocking(*workflow, {});
  if (!check) {
    state.SkipWithError(check.error().message().c_str());
    return;
  }
  if (check->metadata.nodes_executed != kIterations) {
    const std::string msg =
        "self-loop executed " + std::to_string(check->metadata.nodes_executed) + " nodes";
    state.SkipWithError(msg.c_str());
    return;
  }
  if (!run_all(state, **rt, *workflow)) return;
  state.SetItemsProcessed(state.iterations() * kIterations);
  state.counters["per_iteration"] = per_item(state, kIterations);
}

// Allocations of whole runs divided by the node count; a 1-node chain gives the fixed cost
// of a run, so (chain 1000 - chain 1) / 999 is the cost a node adds.
void BM_ChainNoOpAllocations(benchmark::State& state) {
  const auto nodes = static_cast<int>(state.range(0));
  auto registry = builtin_registry();
  if (!registry) {
    state.SkipWithError("registering the built-in nodes failed");
    return;
  }
  core::WorkflowBuilder b;
  for (int i = 0; i < nodes; ++i) b.add_node("NoOpNode", id_of('n', i), {});
  for (int i = 1; i < nodes; ++i) b.connect(id_of('n', i - 1), "out", id_of('n', i), "in");
  auto workflow = std::move(b).build(*registry);
  if (!workflow) {
    state.SkipWithError(workflow.error().message().c_str());
    return;
  }
  auto rt = runtime::Runtime::create(runtime::RuntimeConfig{}, registry);
  if (!rt) {
    state.SkipWithError(rt.error().c_str());
    return;
  }
  std::uint64_t allocations = 0;
  if (!run_all(state, **rt, *workflow, &allocations)) return;
  const double runs = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * nodes);
  state.counters["per_node"] = per_item(state, nodes);
  state.counters["allocs_per_run"] = static_cast<double>(allocations) / runs;
  state.counters["allocs_per_node"] = static_cast<double>(allocations) / runs / nodes;
}

// Arguments: node-concurrency limit, wait in ms. The 0 ms run shows the engine's own cost of
// 64 asynchronous nodes, apart from timer lateness.
BENCHMARK(BM_Level64Wait)
    ->ArgNames({"limit", "ms"})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({64, 1})
    ->Args({64, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SelfLoop10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChainNoOpAllocations)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
