// MCPServiceDiscoveryNode: the process-wide registry of MCP services (name, endpoint,
// capabilities, health flag) that the MCP executor calls through. It never contacts a
// service: health verdicts are supplied by the workflow.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "nodes/enterprise/enterprise_stores.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::enterprise {

class MCPServiceDiscoveryNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "MCPServiceDiscoveryNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  MCPServiceDiscoveryNode();

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

// A service as the outputs show it; `with_registered_at` adds its registration time.
core::Value service_object(const McpServiceRecord& record, bool with_registered_at);

}  // namespace rudivir::nodes::enterprise
