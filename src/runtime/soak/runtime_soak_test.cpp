// Soak: many runs of a small workflow on one runtime (stores of the in-memory level
// attached) must not grow resident memory once the runtime and its bounded stores are warm.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <fstream>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/nodes/builtin_nodes.h"
#include "core/workflow_builder.h"
#include "runtime/auto_configure.h"

namespace rudivir::runtime {
namespace {

using core::Value;
using core::ValueMap;

// Resident set size in bytes, from /proc/self/statm (its second field counts pages).
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

constexpr int kTotalRuns = 100'000;
// More than the in-memory execution store's 10,000-record bound, so the store is full
// before the first reading.
constexpr int kWarmUpRuns = 20'000;
constexpr std::uint64_t kAllowedGrowth = 8u << 20;

// Runs the small workflow kTotalRuns times on `rt` and checks resident memory after the
// warm-up against the end.
void soak(Runtime& rt, const core::NodeRegistry& registry) {
  core::WorkflowBuilder b;
  b.add_node("NoOpNode", "src", ValueMap{{"data", Value("soak")}})
      .add_node("TextTransformNode", "up", ValueMap{{"operation", Value("uppercase")}})
      .add_node("ConditionalNode", "pick", ValueMap{{"if_value", Value(1)}, {"else_value", Value(0)}})
      .connect("src", "data", "up", "text")
      .connect("up", "result", "pick", "condition");
  auto wf = std::move(b).build(registry);
  ASSERT_TRUE(wf.has_value()) << wf.error().message();
  auto run_once = [&](int i) {
    auto result = rt.execute_blocking(*wf, {});
    if (!result) {
      ADD_FAILURE() << "run " << i << ": " << result.error().message();
      return false;
    }
    if (*result->results.at("up").get("result") != Value("SOAK")) {
      ADD_FAILURE() << "run " << i << " produced a wrong result";
      return false;
    }
    return true;
  };

  const std::uint64_t at_start = resident_bytes();
  for (int i = 0; i < kWarmUpRuns; ++i) {
    if (!run_once(i)) return;
  }
  const std::uint64_t after_warm_up = resident_bytes();
  std::uint64_t peak = after_warm_up;
  std::printf("resident KiB every 10,000 runs after the warm-up:");
  for (int i = kWarmUpRuns; i < kTotalRuns; ++i) {
    if (!run_once(i)) return;
    if ((i + 1) % 10'000 == 0) {
      const std::uint64_t now = resident_bytes();
      peak = std::max(peak, now);
      std::printf(" %llu", static_cast<unsigned long long>(now >> 10));
    }
  }
  std::printf("\n");
  const std::uint64_t at_end = resident_bytes();
  peak = std::max(peak, at_end);
  std::printf("resident KiB: start %llu, after %d warm-up runs %llu, after %d runs %llu, peak %llu\n",
              static_cast<unsigned long long>(at_start >> 10), kWarmUpRuns,
              static_cast<unsigned long long>(after_warm_up >> 10), kTotalRuns,
              static_cast<unsigned long long>(at_end >> 10), static_cast<unsigned long long>(peak >> 10));
  EXPECT_LE(at_end, after_warm_up + kAllowedGrowth)
      << "resident memory grew by " << ((at_end - after_warm_up) >> 10) << " KiB after the warm-up";
  EXPECT_EQ(rt.in_flight_count(), 0u);
}

std::shared_ptr<core::NodeRegistry> builtin_registry() {
  auto registry = std::make_shared<core::NodeRegistry>();
  EXPECT_TRUE(core::nodes::register_builtin_core_nodes(*registry).has_value());
  return registry;
}

// With the stores of the in-memory level attached (their bounds are reached in the warm-up).
TEST(RuntimeSoakTest, ResidentMemoryStaysFlatWithInMemoryStores) {
  auto registry = builtin_registry();
  stores::EnvLookup no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto op = configure_full(stores::InfraConfig{}, std::move(no_env), registry);
  auto configured = core::async::block_on(core::async::ThreadPoolHost::shared(), std::move(op));
  ASSERT_TRUE(configured.has_value());
  ASSERT_TRUE(configured->has_value()) << configured->error().to_string();
  soak(*(*configured)->runtime, *registry);
}

// The runtime alone, no stores.
TEST(RuntimeSoakTest, ResidentMemoryStaysFlatWithoutStores) {
  auto registry = builtin_registry();
  auto rt = Runtime::create(RuntimeConfig{}, registry);
  ASSERT_TRUE(rt.has_value()) << rt.error();
  soak(**rt, *registry);
}

}  // namespace
}  // namespace rudivir::runtime
