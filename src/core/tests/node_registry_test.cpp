/*
 * Exercises a registry that maps type names to node factories, with a small test pair standing
 * behind it: a factory that checks a configuration map and a node that returns the configured
 * value as its one output. Factories are handed over by unique_ptr; after that the tests reach
 * them only through the registry, by asking for metadata or for a new node. Each test builds its
 * own registry, so registrations never carry over. Refusals arrive as std::expected errors, which
 * the tests compare by kind, field or exact message text.
 */
#include "core/node_registry.h"

#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace rudivir::core {
namespace {

class ConstNode final : public Node {
 public:
  explicit ConstNode(Value value) : value_(std::move(value)) {}
  std::string_view type_name() const noexcept override { return "ConstNode"; }
  std::span<const ParamDef> input_params() const noexcept override { return {}; }
  std::span<const ParamDef> output_params() const noexcept override { return {}; }
  std::expected<ValueMap, NodeError> execute(const ExecutionContext&, ValueMap) const override {
    ValueMap out;
    // The stored value is copied out rather than moved, because execute is const and may run more
    // than once on the same node.
    out.insert("value", value_);
    return out;
  }

 private:
  Value value_;
};

// Creates ConstNodes from {"value": …}; refuses other keys. Counts how many factories
// are alive so tests can see a refused one released.
class ConstFactory final : public NodeFactory {
 public:
  // The counter is optional: with the default null pointer nothing is counted. A counter that is
  // passed in must outlive the factory, since the destructor writes through the same pointer.
  ConstFactory(std::string type_name, std::string description, int* alive = nullptr)
      : alive_(alive) {
    metadata_.type_name = std::move(type_name);
    metadata_.description = std::move(description);
    metadata_.category = "test";
    metadata_.version = "0.1.0";
    metadata_.author = "Rudivir Authors";
    metadata_.outputs.push_back(ParamDef{SharedText("value"), ParamType::Kind::Any,
                                         std::nullopt, std::nullopt, false});
    if (alive_ != nullptr) ++*alive_;
  }
  ~ConstFactory() override {
    if (alive_ != nullptr) --*alive_;
  }

  std::expected<std::unique_ptr<Node>, NodeError> create(ValueMap config) const override {
    for (const auto& [key, value] : config) {
      // Stops at the first foreign key, so the error lists one unknown name even if the
      // configuration holds several.
      if (key != "value") {
        return std::unexpected(NodeError::unknown_parameters(
            metadata_.type_name, {std::string(key.view())}, {"value"}));
      }
    }
    // A missing "value" is accepted and yields a node holding a default Value, so an empty
    // configuration still creates a node.
    const Value* v = config.get("value");
    return std::make_unique<ConstNode>(v != nullptr ? *v : Value());
  }
  const NodeMetadata& metadata() const noexcept override { return metadata_; }

 private:
  NodeMetadata metadata_;
  int* alive_;
};

TEST(NodeRegistry, EmptyRegistryKnowsNothing) {
  const NodeRegistry registry;
  EXPECT_EQ(registry.get("SwitchNode"), nullptr);
  EXPECT_TRUE(registry.list_types().empty());
  EXPECT_EQ(registry.size(), 0u);
  const auto created = registry.create("Mystery", ValueMap{{"a", Value(1)}});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), NodeError::Kind::Internal);
  EXPECT_EQ(created.error().message(), "internal node error: unknown node type: Mystery");
}

TEST(NodeRegistry, RefusesASecondFactoryForTheSameName) {
  // Declared before the registry so that it is destroyed after it; the registered factory still
  // decrements it on destruction.
  int alive = 0;
  NodeRegistry registry;
  ASSERT_TRUE(registry.register_factory(std::make_unique<ConstFactory>("SwitchNode", "first", &alive)));
  // Constructing the second factory raises the count from 1 to 2, so the later check for 1 proves
  // that the refused one was destroyed during this call.
  const auto second =
      registry.register_factory(std::make_unique<ConstFactory>("SwitchNode", "second", &alive));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().type_name, "SwitchNode");
  EXPECT_EQ(second.error().message(), "node type 'SwitchNode' is already registered");
  EXPECT_EQ(alive, 1);  // the refused factory was released
  ASSERT_NE(registry.get("SwitchNode"), nullptr);
  EXPECT_EQ(registry.get("SwitchNode")->description, "first");
  EXPECT_EQ(registry.size(), 1u);
}

TEST(NodeRegistry, NamesAreCaseSensitiveBytes) {
  NodeRegistry registry;
  ASSERT_TRUE(registry.register_factory(std::make_unique<ConstFactory>("SwitchNode", "")));
  EXPECT_EQ(registry.get("switchnode"), nullptr);
  // The trailing space makes this a different name: lookup does no trimming.
  EXPECT_EQ(registry.get("SwitchNode "), nullptr);
  ASSERT_TRUE(registry.register_factory(std::make_unique<ConstFactory>("switchnode", "")));
  auto types = registry.list_types();
  // Sorting frees the check from the order in which the registry lists its names. Comparison is by
  // byte, so "S" (0x53) comes before "s" (0x73).
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string_view>{"SwitchNode", "switchnode"}));
}

TEST(NodeRegistry, CreatePassesTheFactoryResultThrough) {
  NodeRegistry registry;
  ASSERT_TRUE(registry.register_factory(std::make_unique<ConstFactory>("ConstNode", "")));
  const NodeMetadata* meta = registry.get("ConstNode");
  ASSERT_NE(meta, nullptr);
  ASSERT_EQ(meta->outputs.size(), 1u);
  EXPECT_EQ(meta->outputs[0].name, "value");

  auto node = registry.create("ConstNode", ValueMap{{"value", Value(7)}});
  ASSERT_TRUE(node.has_value());
  ExecutionContext ctx;
  // The inputs are empty, so the 7 checked below can only come from the configuration given to
  // create.
  auto out = (*node)->execute(ctx, ValueMap());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out->get("value"), Value(7));

  const auto refused = registry.create("ConstNode", ValueMap{{"bogus", Value(1)}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            R"(unknown parameter(s) for node 'ConstNode': ["bogus"] (declared: ["value"]))");
}

TEST(NodeRegistry, ManyNamesStayDistinct) {
  NodeRegistry registry;
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(registry.register_factory(
        std::make_unique<ConstFactory>("Type" + std::to_string(i), std::to_string(i))));
  }
  EXPECT_EQ(registry.size(), 500u);
  // Looks names up only after all 500 are registered, so an entry lost or mixed up while the
  // registry grows would show as a wrong description.
  for (int i = 0; i < 500; ++i) {
    const NodeMetadata* meta = registry.get("Type" + std::to_string(i));
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->description, std::to_string(i));
  }
}

}  // namespace
}  // namespace rudivir::core
