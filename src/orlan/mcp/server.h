// The operations a platform McpServer offers the MCP server core: its tools, prompts and
// resources listed, tools called, prompts rendered and resources read, with platform
// errors reaching clients only as their public text; and serving it over this process's
// standard input and output.
//
//   auto server = std::make_shared<McpServer>("docs", "1.0.0");
//   server->register_tool("echo", echo_handler);
//   serve_mcp_stdio(server);   // until standard input ends
#pragma once

#include "mcp/error.h"
#include "mcp/server/handler.h"
#include "orlan/platform/mcp_server.h"

#include <expected>
#include <memory>

namespace rudivir::orlan {

class McpServerOperations final : public mcp::McpServerHandler {
 public:
  explicit McpServerOperations(std::shared_ptr<const McpServer> server) : server_(std::move(server)) {}

  mcp::McpServerIdentity server_info() const override;
  std::size_t tool_count() const override { return server_->tool_count(); }
  std::size_t resource_count() const override { return server_->resource_count(); }
  std::size_t prompt_count() const override { return server_->prompt_count(); }
  mcp::McpServerGates gates() const override;

  Result<std::vector<mcp::McpToolInfo>> list_tools() override;
  Result<core::JsonText> call_tool(std::string name, core::JsonText arguments) override;
  Result<std::vector<mcp::McpResourceInfo>> list_resources() override;
  Result<core::Value> read_resource(std::string uri) override;
  Result<std::vector<mcp::McpPromptInfo>> list_prompts() override;
  Result<core::JsonText> get_prompt(std::string name, core::JsonText arguments) override;

 private:
  std::shared_ptr<const McpServer> server_;
};

// Serves the server over standard input and output (newline-delimited) until the input ends.
std::expected<void, mcp::McpError> serve_mcp_stdio(std::shared_ptr<const McpServer> server);

}  // namespace rudivir::orlan
