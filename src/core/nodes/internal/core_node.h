// The base of the core node objects and their factories: a node holds the shared
// parameter lists of its type; a factory is its type's metadata record plus a create
// operation.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "core/node.h"
#include "core/nodes/node_catalog.h"
#include "core/setting_keys.h"

namespace rudivir::core::nodes::internal {

// Reports the configuration keys its type's factory reads as its settings.
class CoreNode : public Node, public SettingKeys {
 public:
  explicit CoreNode(CoreNodeType type) noexcept : type_(type), params_(&core_node_params(type)) {}

  std::string_view type_name() const noexcept override { return core_node_type_name(type_); }
  std::span<const ParamDef> input_params() const noexcept override { return params_->inputs; }
  std::span<const ParamDef> output_params() const noexcept override { return params_->outputs; }
  std::span<const std::string_view> setting_keys() const noexcept final { return core_factory_config_keys(type_); }

 private:
  CoreNodeType type_;
  const ParamLists* params_;
};

// A node type whose objects are made from a configuration by `NodeT::from_config`, or,
// without one, by default construction with the configuration discarded.
template <class NodeT>
class CoreNodeFactory final : public NodeFactory {
 public:
  CoreNodeFactory() : metadata_(core_node_metadata(NodeT::kType)) {}

  std::expected<std::unique_ptr<Node>, NodeError> create(ValueMap config) const override {
    if constexpr (requires { NodeT::from_config(config); }) {
      return NodeT::from_config(config);
    } else {
      return std::make_unique<NodeT>();
    }
  }
  const NodeMetadata& metadata() const noexcept override { return metadata_; }

 private:
  NodeMetadata metadata_;
};

}  // namespace rudivir::core::nodes::internal
