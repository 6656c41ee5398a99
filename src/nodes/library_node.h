// What every node type of the node library shares: its metadata record (version
// "0.1.0", author "Rudivir Authors"), the node base holding the node's own parameter
// lists, and the two factory shapes: a plain factory (the metadata alone) and a backend
// factory (the metadata plus a shared handle to the family's in-process backend).
//
// A node type NodeT plugs in with
//   static core::NodeMetadata metadata();
//   static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);
// or, for a backend family, create(core::ValueMap config, std::shared_ptr<Backend> backend).
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node.h"
#include "core/setting_keys.h"
#include "core/node_registry.h"
#include "core/value.h"

namespace rudivir::nodes {

inline constexpr std::string_view kLibraryNodeVersion = "0.1.0";
inline constexpr std::string_view kLibraryNodeAuthor = "Rudivir Authors";

// One parameter record; the default is normally absent (the node applies its own).
core::ParamDef make_param(std::string_view name, core::ParamType type, std::string_view description,
                          bool required = false, std::optional<core::Value> default_value = std::nullopt);

// A metadata record with the library's version and author.
core::NodeMetadata library_metadata(std::string_view type_name, std::string_view description,
                                    std::string_view category, std::vector<core::ParamDef> inputs,
                                    std::vector<core::ParamDef> outputs,
                                    std::initializer_list<std::string_view> tags);

// The settings a library node type reads from its configuration (see
// core/setting_keys.h); empty for a type that reads none.
std::span<const std::string_view> library_setting_keys(std::string_view type_name) noexcept;

// A library node holds its input and output parameter lists; they may differ from its
// metadata's lists. No library node is a gate.
class LibraryNode : public core::Node, public core::SettingKeys {
 public:
  LibraryNode(std::vector<core::ParamDef> inputs, std::vector<core::ParamDef> outputs)
      : inputs_(std::move(inputs)), outputs_(std::move(outputs)) {}

  std::span<const core::ParamDef> input_params() const noexcept final { return inputs_; }
  std::span<const core::ParamDef> output_params() const noexcept final { return outputs_; }
  std::span<const std::string_view> setting_keys() const noexcept final { return library_setting_keys(type_name()); }

 private:
  std::vector<core::ParamDef> inputs_;
  std::vector<core::ParamDef> outputs_;
};

template <class NodeT>
class PlainFactory final : public core::NodeFactory {
 public:
  explicit PlainFactory(core::NodeMetadata metadata) : metadata_(std::move(metadata)) {}

  std::expected<std::unique_ptr<core::Node>, core::NodeError> create(
      core::ValueMap config) const override {
    return NodeT::create(std::move(config));
  }
  const core::NodeMetadata& metadata() const noexcept override { return metadata_; }

 private:
  core::NodeMetadata metadata_;
};

// Every node it creates gets its own handle to the one backend, so all nodes of the type
// in one registry work on the same backend.
template <class NodeT, class Backend>
class BackendFactory final : public core::NodeFactory {
 public:
  BackendFactory(core::NodeMetadata metadata, std::shared_ptr<Backend> backend)
      : metadata_(std::move(metadata)), backend_(std::move(backend)) {}

  std::expected<std::unique_ptr<core::Node>, core::NodeError> create(
      core::ValueMap config) const override {
    return NodeT::create(std::move(config), backend_);
  }
  const core::NodeMetadata& metadata() const noexcept override { return metadata_; }
  const std::shared_ptr<Backend>& backend() const noexcept { return backend_; }

 private:
  core::NodeMetadata metadata_;
  std::shared_ptr<Backend> backend_;
};

// Registers one node type; a refused duplicate keeps the earlier factory and is not
// reported.
template <class NodeT>
void register_plain_node(core::NodeRegistry& registry) {
  (void)registry.register_factory(std::make_unique<PlainFactory<NodeT>>(NodeT::metadata()));
}

template <class NodeT, class Backend>
void register_backend_node(core::NodeRegistry& registry, const std::shared_ptr<Backend>& backend) {
  (void)registry.register_factory(
      std::make_unique<BackendFactory<NodeT, Backend>>(NodeT::metadata(), backend));
}

}  // namespace rudivir::nodes
