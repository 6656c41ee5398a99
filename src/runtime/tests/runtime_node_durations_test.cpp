// The durations a run records for its nodes: synchronous nodes run one after another are
// timed from the end of the one before, so each duration holds the node's own time and
// never a wait of the level before it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/nodes/async/registration.h"
#include "runtime/tests/runtime_test_support.h"

namespace rudivir::runtime {
namespace {

using core::Value;
using core::ValueMap;
using namespace std::chrono_literals;
using testing::Factory;

// Sleeps for its configured "ms" on the calling thread.
class NapNode : public core::Node {
 public:
  explicit NapNode(ValueMap config) : ms_(*config.get("ms")->as_integer()) {}
  std::string_view type_name() const noexcept override { return "Nap"; }
  std::span<const core::ParamDef> input_params() const noexcept override { return {}; }
  std::span<const core::ParamDef> output_params() const noexcept override { return {}; }
  std::expected<ValueMap, core::NodeError> execute(const core::ExecutionContext&, ValueMap) const override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms_));
    return ValueMap{{"slept", Value(ms_)}};
  }

 private:
  std::int64_t ms_;
};

class NodeDurationsTest : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core::nodes::register_all_builtin_core_nodes(*registry).has_value());
    ASSERT_TRUE(registry->register_factory(std::make_unique<Factory<NapNode>>("Nap")).has_value());
  }
};

constexpr std::int64_t kNapMs = 60;

TEST_F(NodeDurationsTest, EachNodeIsTimedForItsOwnRunOnly) {
  struct Node {
    std::string id;
    std::string type;  // "Nap" (synchronous) or "WaitNode" (asynchronous)
    std::int64_t ms;
    std::string after;  // the node feeding it, if any
  };
  struct Case {
    std::string what;
    std::vector<Node> nodes;
  };
  const std::vector<Case> cases = {
      // A plain walk: one level of synchronous nodes, the long one in the middle.
      {"one level, walked inline",
       {{"a", "Nap", 0, ""}, {"b", "Nap", kNapMs, ""}, {"c", "Nap", 0, ""}, {"d", "Nap", 0, ""}}},
      // Levels of one node each.
      {"a chain, walked inline", {{"a", "Nap", kNapMs, ""}, {"b", "Nap", 0, "a"}, {"c", "Nap", 0, "b"}}},
      // The level loop: the first level waits for an asynchronous node after its synchronous
      // one ran, and the next level's synchronous node must not count that wait as its own.
      {"after a level that waited",
       {{"a", "Nap", 0, ""}, {"w", "WaitNode", kNapMs, ""}, {"b", "Nap", 0, "w"}, {"c", "Nap", 0, "w"}}},
  };
  auto rt = runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core::WorkflowBuilder b;
    for (const Node& n : c.nodes) {
      b.add_node(n.type, n.id, {{n.type == "Nap" ? "ms" : "duration_ms", Value(n.ms)}});
      if (!n.after.empty()) b.connect(n.after, n.type == "Nap" ? "slept" : "data", n.id, "in");
    }
    auto wf = build(std::move(b));
    ASSERT_NE(wf, nullptr);
    for (int round = 0; round < 2; ++round) {
      auto r = rt->execute_blocking(wf, {});
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_EQ(r->metadata.node_durations.size(), c.nodes.size());
      std::chrono::nanoseconds sum{0};
      for (const Node& n : c.nodes) {
        const auto d = r->metadata.node_durations.at(n.id).to_chrono();
        if (n.ms > 0) {
          EXPECT_GE(d, std::chrono::milliseconds(n.ms)) << n.id;
        } else {
          EXPECT_LT(d, std::chrono::milliseconds(kNapMs)) << n.id;
        }
        if (n.type == "Nap") sum += d;
      }
      // The synchronous nodes ran one after another within the run.
      EXPECT_LE(sum, r->metadata.total_duration.to_chrono());
    }
  }
}

}  // namespace
}  // namespace rudivir::runtime
