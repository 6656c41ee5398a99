/*
 * Checks the conversions between the plain workflow definition and the two forms that run from it:
 * the builder with its cycle declarations, and the built workflow. A definition is loaded into a
 * builder, then either written straight back or built against a registry first, and the result is
 * compared with the input as a whole. The version is the one field that changes on the way,
 * because a written definition carries "1.0" whatever was loaded. Builds that should succeed need
 * the factory for type "T" registered beforehand.
 */
#include "core/workflow_convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/workflow_builder.h"

namespace rudivir::core {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Hands its inputs back unchanged. It declares no parameters, yet the tests connect ports named
// "out" and "in" and expect the build to accept them.
class PassNode final : public Node {
 public:
  std::string_view type_name() const noexcept override { return "T"; }
  std::span<const ParamDef> input_params() const noexcept override { return {}; }
  std::span<const ParamDef> output_params() const noexcept override { return {}; }
  std::expected<ValueMap, NodeError> execute(const ExecutionContext&,
                                             ValueMap inputs) const override {
    return inputs;
  }
};

class PassFactory final : public NodeFactory {
 public:
  // Registration receives only the factory, so this name has to equal the type name used by the
  // nodes in the tests.
  PassFactory() { metadata_.type_name = "T"; }
  std::expected<std::unique_ptr<Node>, NodeError> create(ValueMap) const override {
    return std::make_unique<PassNode>();
  }
  const NodeMetadata& metadata() const noexcept override { return metadata_; }

 private:
  NodeMetadata metadata_;
};

// Two nodes in a loop, a to b and back to a, with one group that sets all but the history lookback
// and one that sets only its node ids. Set and unset optional fields are thus covered by one
// value.
WorkflowDefinition sample_definition() {
  WorkflowDefinition d;
  d.version = "7";
  d.nodes = {{"T", "a", ValueMap{{"n", Value(1)}}}, {"T", "b", {}}};
  d.connections = {{"a", "out", "b", "in"}, {"b", "out", "a", "in"}};
  d.enable_cycles = true;
  CycleGroupDefinition group;
  group.name = "loop";
  // Listed against node order, so a conversion that sorted the ids would fail the equality checks.
  group.node_ids = {"b", "a"};
  group.max_iterations = 4;
  group.max_cycle_duration_nanos = 1'500'000'000;
  group.max_iteration_duration_nanos = kU64Max;
  group.termination = TerminationCondition::timeout(10);
  d.cycle_groups = {group};
  CycleGroupDefinition bare;
  bare.node_ids = {"a"};
  d.cycle_groups.push_back(bare);
  return d;
}

TEST(WorkflowConvert, DefinitionRoundTripsThroughABuilder) {
  const WorkflowDefinition original = sample_definition();
  const WorkflowBuilder builder = WorkflowBuilder::from_definition(original);
  EXPECT_TRUE(builder.cycles_enabled());
  // Stops the test here on a wrong count, since the lines below index both entries.
  ASSERT_EQ(builder.cycle_declarations().size(), 2u);
  const CycleDeclaration& loop = builder.cycle_declarations()[0];
  EXPECT_EQ(loop.name, CycleGroupId("loop"));
  EXPECT_EQ(loop.max_cycle_duration, Duration::from_millis(1500));
  EXPECT_EQ(loop.max_iteration_duration, Duration::from_nanos(kU64Max));
  EXPECT_FALSE(builder.cycle_declarations()[1].max_iterations.has_value());
  EXPECT_FALSE(builder.cycle_declarations()[1].name.has_value());

  WorkflowDefinition expected = original;
  expected.version = "1.0";
  EXPECT_EQ(builder.to_definition(), expected);
}

TEST(WorkflowConvert, EmptyBuilderAndUncheckedContent) {
  const WorkflowDefinition empty = WorkflowBuilder().to_definition();
  EXPECT_EQ(empty.version, "1.0");
  EXPECT_TRUE(empty.nodes.empty() && empty.connections.empty() && empty.cycle_groups.empty());
  EXPECT_FALSE(empty.enable_cycles);

  // Loading checks nothing; the build reports the problems.
  WorkflowDefinition d;
  // Three problems at once: a repeated id, an unregistered type and a connection to a node that
  // does not exist. The build is expected to report the repeated id ahead of the others.
  d.nodes = {{"Nope", "a", {}}, {"Nope", "a", {}}};
  d.connections = {{"a", "o", "zz", "i"}};
  WorkflowBuilder b = WorkflowBuilder::from_definition(d);
  EXPECT_EQ(b.nodes().size(), 2u);
  NodeRegistry registry;
  auto result = std::move(b).build(registry);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "duplicate node ID: a");
}

TEST(WorkflowConvert, DurationsConvertExactlyAndSaturate) {
  // 999'999'999 catches a detour through milliseconds, which would bring back 999'000'000.
  for (std::uint64_t nanos :
       {std::uint64_t{0}, std::uint64_t{999'999'999}, std::uint64_t{1'500'000'000}, kU64Max}) {
    CycleGroupDefinition group;
    group.node_ids = {"a"};
    group.max_cycle_duration_nanos = nanos;
    EXPECT_EQ(cycle_group_definition(cycle_declaration_from_definition(group)), group);
  }
  CycleDeclaration declaration;
  // Both durations lie beyond 64 bits of nanoseconds. The second is past the limit by one, so a
  // wrapping conversion would give 0 instead of the maximum.
  declaration.max_cycle_duration = Duration::max();
  declaration.max_iteration_duration =
      Duration::from_nanos(kU64Max).saturating_add(Duration::from_nanos(1));
  const CycleGroupDefinition group = cycle_group_definition(declaration);
  EXPECT_EQ(group.max_cycle_duration_nanos, kU64Max);
  EXPECT_EQ(group.max_iteration_duration_nanos, kU64Max);
  EXPECT_FALSE(group.max_iterations.has_value());
  EXPECT_FALSE(group.history_lookback.has_value());
  EXPECT_FALSE(group.termination.has_value());
  EXPECT_FALSE(group.name.has_value());
}

TEST(WorkflowConvert, BuiltWorkflowGivesItsGraphAndCycleFlag) {
  NodeRegistry registry;
  ASSERT_TRUE(registry.register_factory(std::make_unique<PassFactory>()).has_value());

  // Cycles enabled but the graph is acyclic: the definition says false.
  WorkflowBuilder acyclic;
  acyclic.add_node("T", "x", ValueMap{{"k", Value("v")}}).add_node("T", "y", {});
  acyclic.connect("x", "out", "y", "in").enable_cycles(true);
  auto wf = std::move(acyclic).build(registry);
  ASSERT_TRUE(wf.has_value()) << wf.error().message();
  const WorkflowDefinition d = (*wf)->to_definition();
  EXPECT_EQ(d.version, "1.0");
  EXPECT_FALSE(d.enable_cycles);
  EXPECT_THAT(d.nodes, ::testing::ElementsAre(NodeDefinition{"T", "x", ValueMap{{"k", Value("v")}}},
                                              NodeDefinition{"T", "y", {}}));
  EXPECT_THAT(d.connections, ::testing::ElementsAre(ConnectionDefinition{"x", "out", "y", "in"}));

  WorkflowDefinition cyclic = sample_definition();
  // Leaves only the "loop" group, whose ids cover both nodes of the cycle.
  cyclic.cycle_groups.pop_back();
  auto cyclic_wf = WorkflowBuilder::from_definition(cyclic).build(registry);
  ASSERT_TRUE(cyclic_wf.has_value()) << cyclic_wf.error().message();
  WorkflowDefinition expected = cyclic;
  expected.version = "1.0";
  EXPECT_EQ((*cyclic_wf)->to_definition(), expected);
}

}  // namespace
}  // namespace rudivir::core
