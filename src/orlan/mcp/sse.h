// The platform's MCP channel over plain HTTP: POST /mcp/message answers one JSON-RPC
// request per HTTP request (initialize, ping, the tool catalogue of the registered
// handlers, governed tool calls, empty prompt and resource catalogues), GET /mcp/sse is the
// connection probe, and both sit behind the Origin/Host ingress gate.
//
//   auto state = std::make_shared<McpEndpointState>();
//   state->registry = app.registry_slot();
//   http::Router r = mcp_router(state, McpHttpConfig::for_mcp(config), kMcpDefaultBodyLimit);
//
// Every body that can be read is answered 200 with a JSON-RPC response, errors included;
// unreadable bodies get the plain-text 415/413/400/422 of the JSON body reader.
#pragma once

#include "auth/jwt.h"
#include "core/spare_buffers.h"
#include "core/value.h"
#include "mcp/auth/permission_manager.h"
#include "mcp/governance/enforcer.h"
#include "mcp/protocol/jsonrpc.h"
#include "mcp/server/caller.h"
#include "orlan/mcp_auth.h"
#include "orlan/orlan_error.h"
#include "orlan/platform/config.h"
#include "orlan/platform/handler.h"
#include "orlan/platform/registry.h"
#include "orlan/router.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace rudivir::orlan {

namespace pipeline {
struct RbacState;
}

inline constexpr std::array<std::string_view, 4> kMcpProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                         "2025-11-25"};
inline constexpr std::string_view kMcpDefaultProtocolVersion = "2025-11-25";
inline constexpr std::string_view kMcpServerName = "rudivir-orlan";
inline constexpr std::string_view kMcpServerVersion = "4.47.2";
// The request body cap of the message endpoint unless the body-limit setting gives another.
inline constexpr std::uint64_t kMcpDefaultBodyLimit = 2 * 1024 * 1024;

// The Origin/Host policy of one browser-reachable channel (MCP, and the A2A routes).
struct McpHttpConfig {
  std::shared_ptr<const std::set<std::string>> allowed_origins = std::make_shared<const std::set<std::string>>();
  std::shared_ptr<const std::set<std::string>> allowed_hosts = std::make_shared<const std::set<std::string>>();
  bool allow_absent_origin = false;

  static McpHttpConfig for_mcp(const OrlanConfig& config);
  static McpHttpConfig for_a2a(const OrlanConfig& config);
};

// The ingress gate: 403 "origin required" / "origin not allowed" / "host not allowed"
// (text/plain), the refused values logged only as fingerprints.
http::Layer mcp_origin_guard(McpHttpConfig config);

// The governance settings of the MCP endpoint.
struct McpGovernanceGate {
  std::shared_ptr<mcp::McpGovernanceEnforcer> enforcer;
  std::shared_ptr<mcp::PermissionManager> permission_manager;
  bool allow_self_asserted_caller = false;
};

struct McpEndpointState {
  std::shared_ptr<const RegistrySlot> registry = std::make_shared<RegistrySlot>();
  // Absent: no caller is ever verified here.
  std::shared_ptr<const McpAuthenticator> auth;
  std::uint64_t mcp_max_response_fanout = 8192;
  std::optional<McpGovernanceGate> gate;
  // The application's route permissions: a handler tool is listed and called only where
  // its own route (POST /api/<name>) would admit the request's claims. Absent: not checked.
  std::shared_ptr<const pipeline::RbacState> rbac;
  // The max_workers permits a tool call holds while its handler runs; none: unlimited.
  WorkerCap worker_cap;
  // Long request bodies once read, which take the answers of long tool results.
  std::shared_ptr<core::SpareBuffers> buffers = std::make_shared<core::SpareBuffers>();
};

// The body cap the router put on the request (the message handler's own check reads it).
struct McpBodyLimit {
  std::uint64_t bytes = kMcpDefaultBodyLimit;
};

mcp::JsonRpcResponse mcp_initialize_result(const mcp::JsonRpcRequest& request);
mcp::JsonRpcResponse mcp_list_tools(const McpEndpointState& state, const mcp::JsonRpcRequest& request,
                                    const mcp::CallerIdentity* caller, const auth::JwtClaims* claims);
boost::asio::awaitable<mcp::JsonRpcResponse> handle_tools_call(std::shared_ptr<const McpEndpointState> state,
                                                               mcp::JsonRpcRequest request,
                                                               std::optional<mcp::CallerIdentity> caller,
                                                               std::optional<auth::JwtClaims> claims);
// What a tools/call whose arguments are neither absent, null nor an object is refused with.
inline constexpr std::string_view kArgumentsNotObject = "arguments must be a JSON object";
// null: empty; an object: one entry per member within the inbound walk limits; anything
// else: INVALID_INPUT kArgumentsNotObject.
std::expected<core::ValueMap, OrlanError> mcp_arguments_to_value_map(const core::Value& arguments);
// A handler result as response JSON, within 256 levels and `max_fanout` elements or keys.
std::expected<core::Value, OrlanError> value_to_json(const core::Value& value, std::uint64_t depth,
                                                     std::uint64_t max_fanout);

// The whole POST /mcp/message: body reading, caller resolution, dispatch, the answer.
boost::asio::awaitable<http::Response> mcp_message_handler(std::shared_ptr<const McpEndpointState> state,
                                                           http::Request request);
// GET /mcp/sse: {"status":"connected","tools_available":N,"type":"mcp_sse"}.
http::Response mcp_sse_probe(const McpEndpointState& state);

// Both MCP routes, each wrapped in the ingress gate; `message_layer` (the platform's
// authentication layers, when installed) wraps the message route only, inside the gate.
http::Router mcp_router(std::shared_ptr<const McpEndpointState> state, McpHttpConfig gate, std::uint64_t body_limit,
                        const http::Layer& message_layer = {});

}  // namespace rudivir::orlan
