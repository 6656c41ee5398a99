// McpServerHandler: what the MCP server core asks of the server it serves (the service
// platform's MCP server, or a test's): the server's name and version, its tools,
// resources and prompts, and completions. Tool and prompt arguments and results cross as
// JsonText, so their integers stay exact over the whole 64-bit ranges; the core parses
// only what it inspects. Every operation but the immediate ones returns a coroutine the
// core awaits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/value.h"
#include "mcp/error.h"
#include "mcp/protocol/records.h"

namespace rudivir::mcp {

class McpGovernanceEnforcer;
class PermissionManager;

struct McpPromptArgument {
  std::string name;
  std::optional<std::string> description;
  bool required = false;
};

struct McpPromptInfo {
  std::string name;
  std::optional<std::string> description;
  std::vector<McpPromptArgument> arguments;
};

struct McpCompletion {
  std::vector<std::string> values;
  std::optional<std::uint64_t> total;
  std::optional<bool> has_more;
};

struct McpServerIdentity {
  std::string name;
  std::string version;
};

// The gates a server installs in front of its tools: both optional (absent permission
// manager: tool calls are not gated) and whether a caller without a verified identity may
// name itself in the request.
struct McpServerGates {
  std::shared_ptr<McpGovernanceEnforcer> governance;
  std::shared_ptr<PermissionManager> permissions;
  bool allow_self_asserted_caller = false;
};

class McpServerHandler {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, McpError>>;

  virtual ~McpServerHandler() = default;

  virtual McpServerIdentity server_info() const = 0;
  // How many of each are registered: the core advertises a capability only for a
  // non-empty list.
  virtual std::size_t tool_count() const = 0;
  virtual std::size_t resource_count() const = 0;
  virtual std::size_t prompt_count() const = 0;
  virtual McpServerGates gates() const { return {}; }

  virtual Result<std::vector<McpToolInfo>> list_tools() = 0;
  virtual Result<core::JsonText> call_tool(std::string name, core::JsonText arguments) = 0;
  virtual Result<std::vector<McpResourceInfo>> list_resources() = 0;
  virtual Result<core::Value> read_resource(std::string uri) = 0;
  virtual Result<std::vector<McpPromptInfo>> list_prompts() = 0;
  virtual Result<core::JsonText> get_prompt(std::string name, core::JsonText arguments) = 0;
  // JsonRpc -32601 "Method not found: completion/complete" unless a server offers completions.
  virtual Result<McpCompletion> complete(core::Value ref, core::Value argument);
};

}  // namespace rudivir::mcp
