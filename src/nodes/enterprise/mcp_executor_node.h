// EnterpriseMCPExecutorNode: calls one tool on a service registered through the MCP
// discovery node, under a time limit, refusing services marked unhealthy. With failover
// on, a failed call is retried on the other healthy services sharing a capability, one
// after another. Endpoints come from workflow data: "stdio:" endpoints meet the MCP
// client's launcher allowlist, http(s) endpoints the node library's private-target rule.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "nodes/async_library_node.h"

namespace rudivir::nodes::enterprise {

class EnterpriseMCPExecutorNode final : public AsyncLibraryNode {
 public:
  static constexpr std::string_view kTypeName = "EnterpriseMCPExecutorNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  struct Settings {
    std::int64_t timeout_seconds = 30;
    bool retry_on_failure = false;
    bool allow_private_targets = true;
  };
  explicit EnterpriseMCPExecutorNode(Settings settings);

  std::string_view type_name() const noexcept override { return kTypeName; }
  boost::asio::awaitable<std::expected<core::ValueMap, core::NodeError>> execute_async(
      const core::ExecutionContext& ctx, core::ValueMap inputs) const override;

 private:
  Settings settings_;
};

}  // namespace rudivir::nodes::enterprise
