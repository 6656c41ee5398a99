// SubworkflowNode: runs a whole nested workflow as one node. The factory reads the nested
// workflow from the configuration's "definition" (workflow-definition JSON) and builds it once,
// against the inner registry it was registered with, so a bad inner workflow fails the outer
// build. Each execution runs the built inner workflow on a runtime of its own (default
// configuration, its own concurrency limit) with the node's whole input map as the workflow
// inputs, and outputs every inner node's outputs flattened under "<node id>.<output>".
//
// The inner registry normally holds the built-in and library types but not SubworkflowNode
// itself, so nesting stops at one level unless a caller registers the type there too.
//
//   registry.register_factory(subworkflow_node_registration(inner_registry));
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/async_node.h"
#include "core/node.h"
#include "core/node_registry.h"
#include "core/workflow.h"
#include "runtime/node_map.h"

namespace rudivir::runtime::nodes {

inline constexpr std::string_view kSubworkflowNodeType = "SubworkflowNode";

// The type's metadata record (inputs "data" and "definition", output "results").
core::NodeMetadata subworkflow_node_metadata();

class SubworkflowNode final : public core::AsyncNode {
 public:
  SubworkflowNode(core::WorkflowHandle workflow,
                  std::shared_ptr<const core::NodeRegistry> registry) noexcept
      : workflow_(std::move(workflow)), registry_(std::move(registry)) {}

  std::string_view type_name() const noexcept override { return kSubworkflowNodeType; }
  std::span<const core::ParamDef> input_params() const noexcept override;
  std::span<const core::ParamDef> output_params() const noexcept override;

  // The context is not used: the outer runtime's time limits and cancellation act on this
  // await as a whole, and cancelling it ends the inner run with it. A failed inner run gives
  // ExecutionFailed "sub-workflow execution failed: {run error}".
  boost::asio::awaitable<std::expected<core::ValueMap, core::NodeError>> execute_async(
      const core::ExecutionContext& ctx, core::ValueMap inputs) const override;

  const core::WorkflowHandle& workflow() const noexcept { return workflow_; }
  const std::shared_ptr<const core::NodeRegistry>& registry() const noexcept { return registry_; }

 private:
  core::WorkflowHandle workflow_;
  std::shared_ptr<const core::NodeRegistry> registry_;
};

class SubworkflowNodeFactory final : public core::NodeFactory {
 public:
  explicit SubworkflowNodeFactory(std::shared_ptr<const core::NodeRegistry> inner);

  // Errors: MissingInput "definition"; InvalidInput "definition" (expected "String", or "valid
  // WorkflowDefinition JSON" with "JSON parse error: {}"); ExecutionFailed "failed to build
  // sub-workflow: {build error}". Keys other than "definition" are ignored.
  std::expected<std::unique_ptr<core::Node>, core::NodeError> create(
      core::ValueMap config) const override;
  const core::NodeMetadata& metadata() const noexcept override { return metadata_; }
  const std::shared_ptr<const core::NodeRegistry>& inner_registry() const noexcept {
    return inner_;
  }

 private:
  core::NodeMetadata metadata_;
  std::shared_ptr<const core::NodeRegistry> inner_;
};

// The registration of the type, resolving inner workflows in `inner`. Cannot fail.
std::unique_ptr<core::NodeFactory> subworkflow_node_registration(
    std::shared_ptr<const core::NodeRegistry> inner);

// Every inner node's outputs under "<node id>.<output name>"; a later duplicate key replaces
// an earlier one. Consumes the results.
core::ValueMap flatten_subworkflow_results(NodeMap<core::ValueMap> results);

}  // namespace rudivir::runtime::nodes
