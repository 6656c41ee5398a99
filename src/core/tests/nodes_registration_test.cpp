/*
 * Checks which node types registration adds, how a caller supplies the runtime-backed ones, and
 * how the catalog's two sets of parameter lists relate. Registration works in groups, so a refused
 * type ends its own group while the other groups still go in. The catalog tests compare the
 * metadata records with the lists from core_node_params, which agree on names, types and required
 * flags but differ on purpose in descriptions and some defaults.
 */
#include <algorithm>

#include "core/nodes/builtin_nodes.h"
#include "core/nodes/control_flow/control_flow_nodes.h"
#include "core/nodes/node_catalog.h"
#include "core/tests/nodes_test_support.h"

namespace rudivir::core::nodes {
namespace {

// Besides being present, each type must create a node from a config full of unknown keys, and the
// node must report the name it was registered under.
TEST(BuiltinRegistration, RegistersTheSynchronousCoreTypes) {
  NodeRegistry registry;
  ASSERT_TRUE(register_builtin_core_nodes(registry));
  // The four runtime-backed control-flow types come from the runtime library.
  EXPECT_EQ(registry.size(), 15u);
  for (const char* name :
       {"NoOpNode", "LogNode", "SwitchNode", "MergeNode", "ConditionalNode", "ParallelNode",
        "GateNode", "JSONTransformNode", "TextTransformNode", "DataMapperNode",
        "SchemaValidatorNode", "FormatConverterNode", "ArrayOperationsNode",
        "StringOperationsNode", "MathOperationsNode"}) {
    EXPECT_TRUE(registry.contains(name)) << name;
    auto node = registry.create(name, testing::M(R"({"unknown": 1, "other": [2]})"));
    ASSERT_TRUE(node) << name;
    EXPECT_EQ((*node)->type_name(), name);
  }
}

TEST(BuiltinRegistration, DeferredMakersFillTheirPlaces) {
  // Only the metadata matters in this test, so create can simply fail; registering a factory must
  // not depend on creating a node.
  struct StubFactory final : NodeFactory {
    explicit StubFactory(NodeMetadata m) : m(std::move(m)) {}
    std::expected<std::unique_ptr<Node>, NodeError> create(ValueMap) const override {
      return std::unexpected(NodeError::internal("stub"));
    }
    const NodeMetadata& metadata() const noexcept override { return m; }
    NodeMetadata m;
  };
  std::uint64_t wait_default = 0;
  DeferredControlFlowFactories deferred;
  deferred.loop = [](NodeMetadata m) { return std::make_unique<StubFactory>(std::move(m)); };
  // Both copies take the maker stored just above, so loop has to be filled first.
  deferred.error_handler = deferred.loop;
  deferred.retry = deferred.loop;
  // The wait maker also receives a default duration. It is captured by reference and read after
  // registration, which shows that the makers run during the call.
  deferred.wait = [&](NodeMetadata m, std::uint64_t ms) {
    wait_default = ms;
    return std::make_unique<StubFactory>(std::move(m));
  };
  NodeRegistry registry;
  ASSERT_TRUE(register_builtin_core_nodes(registry, deferred));
  // The 15 synchronous types plus the four deferred ones.
  EXPECT_EQ(registry.size(), 19u);
  EXPECT_EQ(wait_default, 1000u);
  // These values come from the catalog record that was handed to the maker, since the stub adds
  // nothing of its own.
  EXPECT_EQ(registry.get("RetryNode")->version, "0.2.0");
  EXPECT_EQ(registry.get("LoopNode")->inputs[1].default_value, Value(100));
}

TEST(BuiltinRegistration, RefusalStopsOnlyItsGroup) {
  NodeRegistry registry;
  // Taking this name beforehand provokes a duplicate in the middle of the control-flow group.
  ASSERT_TRUE(registry.register_factory(std::make_unique<ParallelNodeFactory>()));
  const auto result = register_builtin_core_nodes(registry);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "node type 'ParallelNode' is already registered");
  EXPECT_TRUE(registry.contains("NoOpNode"));
  EXPECT_TRUE(registry.contains("ConditionalNode"));
  EXPECT_FALSE(registry.contains("GateNode"));  // after the refusal in the same group
  EXPECT_TRUE(registry.contains("MathOperationsNode"));
  // Two system nodes, four control-flow nodes and eight transform nodes. The four are Switch,
  // Merge and Conditional, which went in before the refusal and are not rolled back, plus the
  // ParallelNode registered above; of the usual 15 types only GateNode is missing.
  EXPECT_EQ(registry.size(), 2u + 4u + 8u);
}

TEST(NodeCatalog, RecordsAndInstanceLists) {
  // The cast relies on the enumerators running from 0 without gaps up to the count.
  for (std::size_t i = 0; i < kCoreNodeTypeCount; ++i) {
    const auto type = static_cast<CoreNodeType>(i);
    const NodeMetadata m = core_node_metadata(type);
    EXPECT_EQ(m.type_name, core_node_type_name(type));
    EXPECT_EQ(m.version, type == CoreNodeType::Retry ? "0.2.0" : "0.1.0");
    EXPECT_EQ(m.author, "Rudivir Authors");
    // A fatal check, because tags[0] is read next; the same goes for the input sizes ahead of the
    // indexed loop.
    ASSERT_EQ(m.tags.size(), 3u);
    EXPECT_EQ(m.tags[0], m.category);
    const ParamLists& lists = core_node_params(type);
    ASSERT_EQ(m.inputs.size(), lists.inputs.size());
    for (std::size_t k = 0; k < m.inputs.size(); ++k) {
      EXPECT_EQ(m.inputs[k].name, lists.inputs[k].name);
      EXPECT_EQ(m.inputs[k].param_type, lists.inputs[k].param_type);
      EXPECT_EQ(m.inputs[k].required, lists.inputs[k].required);
      // The instance lists describe every input, while the metadata does so only for the system
      // category.
      EXPECT_TRUE(lists.inputs[k].description.has_value());
      EXPECT_EQ(m.inputs[k].description.has_value(), m.category == "system");
    }
  }
  const NodeMetadata sw = core_node_metadata(CoreNodeType::Switch);
  EXPECT_EQ(sw.description, "Routes execution based on condition value matching");
  EXPECT_FALSE(sw.inputs[0].description);
  EXPECT_EQ(core_node_params(CoreNodeType::Switch).inputs[0].description,
            "The value to match against case keys");
  EXPECT_TRUE(core_node_metadata(CoreNodeType::Gate).inputs.empty());
  // The two lists can also differ in defaults: the metadata gives none for this input, the
  // instance list gives 0.
  EXPECT_FALSE(core_node_metadata(CoreNodeType::Retry).inputs[1].default_value);
  EXPECT_EQ(core_node_params(CoreNodeType::Retry).inputs[1].default_value, Value(0));
  const NodeMetadata log = core_node_metadata(CoreNodeType::Log);
  EXPECT_EQ(log.inputs[2].default_value, Value("info"));
  EXPECT_EQ(log.inputs[2].description, "Log level: trace, debug, info, warn, error");
  EXPECT_EQ(loop_node_params().inputs[0].param_type, ParamType::array_of(ParamType::Kind::Any));
  EXPECT_EQ(data_mapper_params().outputs[0].param_type, ParamType(ParamType::Kind::Object));
}

// An empty result has two meanings: a known type without config keys, such as MathOperationsNode,
// or an unknown name. Callers cannot tell them apart by it.
TEST(NodeCatalog, FactoryConfigKeys) {
  const auto keys = core_factory_config_keys("RetryNode");
  EXPECT_EQ(std::vector<std::string_view>(keys.begin(), keys.end()),
            (std::vector<std::string_view>{"max_retries", "initial_delay_ms", "backoff_multiplier"}));
  EXPECT_EQ(core_factory_config_keys("SwitchNode").size(), 2u);
  EXPECT_TRUE(core_factory_config_keys("MathOperationsNode").empty());
  EXPECT_TRUE(core_factory_config_keys("NoSuchNode").empty());
}

}  // namespace
}  // namespace rudivir::core::nodes
