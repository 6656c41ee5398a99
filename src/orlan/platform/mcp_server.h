// The platform's MCP server object: its resource and prompt registries (plain ordered lists,
// not keyed) and the server information handed to the protocol core.
//
//   McpServer server("docs", "1.2.0");
//   server.register_resource("file:///readme", "readme", "hello", std::nullopt, "text/plain");
//   server.read_resource("file:///readme")->text   // "hello"
#pragma once

#include "mcp/auth/permission_manager.h"
#include "mcp/governance/enforcer.h"
#include "orlan/mcp_auth.h"
#include "orlan/orlan_error.h"
#include "core/value.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rudivir::orlan {

// A tool's handler: called with the arguments exactly as the client sent them.
using McpToolHandler = std::function<boost::asio::awaitable<std::expected<core::Value, OrlanError>>(core::Value)>;

// What tools/list hands to clients.
struct McpToolDescription {
  std::string name;
  std::string description;
  core::Value input_schema;
};

struct McpRegisteredTool {
  std::string name;
  McpToolHandler handler;
  McpToolDescription info;
};

using ResourceProvider = std::function<std::expected<std::string, OrlanError>(std::string_view uri)>;

struct McpRegisteredResource {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  ResourceProvider provider;
};

struct McpPromptArgument {
  std::string name;
  std::optional<std::string> description;
  bool required = false;
};

struct McpPromptMessage {
  std::string role;
  std::string content;
  friend bool operator==(const McpPromptMessage&, const McpPromptMessage&) = default;
};

using PromptArguments = std::unordered_map<std::string, std::string>;
using PromptRenderer = std::function<std::expected<std::vector<McpPromptMessage>, OrlanError>(const PromptArguments&)>;

struct McpRegisteredPrompt {
  std::string name;
  std::vector<McpPromptArgument> arguments;
  std::optional<std::string> description;
  PromptRenderer renderer;
};

struct McpResourceContents {
  std::string uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
};

// The server's name and version; every capability absent (the core builds its own).
struct McpServerInfo {
  std::string name;
  std::string version;
  std::optional<bool> tools, resources, prompts, logging;
};

enum class McpTransport : std::uint8_t { Stdio, Sse, Http };

class McpServer {
 public:
  McpServer(std::string name, std::string version, McpTransport transport = McpTransport::Stdio);

  // Appends a tool record; the input schema defaults to {"type":"object"}.
  void register_tool(std::string name, McpToolHandler handler, std::string description = {},
                     std::optional<core::Value> input_schema = std::nullopt);
  bool remove_tool(std::string_view name);
  // The first record of the name, or null.
  const McpRegisteredTool* find_tool(std::string_view name) const;
  const std::vector<McpRegisteredTool>& tools() const noexcept { return tools_; }
  std::size_t tool_count() const noexcept { return tools_.size(); }

  // The gates the stdio server puts in front of tools/call and resources/read.
  void set_governance(std::shared_ptr<mcp::McpGovernanceEnforcer> enforcer,
                      std::shared_ptr<mcp::PermissionManager> permissions, bool allow_self_asserted_caller) {
    governance_ = std::move(enforcer);
    permissions_ = std::move(permissions);
    option_ = allow_self_asserted_caller;
  }
  const std::shared_ptr<mcp::McpGovernanceEnforcer>& governance() const noexcept { return governance_; }
  const std::shared_ptr<mcp::PermissionManager>& permissions() const noexcept { return permissions_; }
  bool allow_self_asserted_caller() const noexcept { return option_; }

  void register_resource(std::string uri, std::string name, std::string content,
                         std::optional<std::string> description = std::nullopt,
                         std::optional<std::string> mime_type = std::nullopt);
  void register_dynamic_resource(std::string uri, std::string name, ResourceProvider provider,
                                 std::optional<std::string> description = std::nullopt,
                                 std::optional<std::string> mime_type = std::nullopt);
  // Removes every record of the URI; false when there was none.
  bool remove_resource(std::string_view uri);
  // The first record of the URI; HANDLER_NOT_FOUND "resource not found: <uri>".
  std::expected<McpResourceContents, OrlanError> read_resource(std::string_view uri) const;

  void register_prompt(std::string name, PromptRenderer renderer, std::optional<std::string> description = std::nullopt,
                       std::vector<McpPromptArgument> arguments = {});
  bool remove_prompt(std::string_view name);
  // HANDLER_NOT_FOUND "prompt not found: <name>"; MISSING_PARAM "required argument '<a>' for
  // prompt '<p>'" for the first missing required argument in declaration order.
  std::expected<std::vector<McpPromptMessage>, OrlanError> get_prompt(std::string_view name,
                                                                      const PromptArguments& arguments) const;

  std::size_t resource_count() const noexcept { return resources_.size(); }
  std::size_t prompt_count() const noexcept { return prompts_.size(); }
  const std::vector<McpRegisteredResource>& resources() const noexcept { return resources_; }
  const std::vector<McpRegisteredPrompt>& prompts() const noexcept { return prompts_; }
  McpServerInfo server_info() const { return McpServerInfo{name_, version_, {}, {}, {}, {}}; }

  const std::string& host() const noexcept { return host_; }
  std::uint16_t port() const noexcept { return port_; }
  McpTransport transport() const noexcept { return transport_; }

 private:
  std::string name_;
  std::string version_;
  std::vector<McpRegisteredTool> tools_;
  std::vector<McpRegisteredResource> resources_;
  std::vector<McpRegisteredPrompt> prompts_;
  std::string host_ = "127.0.0.1";
  std::uint16_t port_ = 3000;
  std::shared_ptr<McpAuthenticator> auth_;
  std::shared_ptr<mcp::McpGovernanceEnforcer> governance_;
  std::shared_ptr<mcp::PermissionManager> permissions_;
  bool option_ = false;
  McpTransport transport_;
};

}  // namespace rudivir::orlan
