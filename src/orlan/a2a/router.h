// The agent-to-agent channel of the platform: the agent card at the well-known path and
// the A2A JSON-RPC endpoint at the path the card's JSONRPC interface advertises, both
// behind the same Origin/Host gate as the MCP routes (built from the A2A settings).
//
//   auto path = a2a_rpc_mount_path(*service);           // "/a2a/rpc", or CONFIG_ERROR
//   auto router = a2a_router(service, McpHttpConfig::for_a2a(config));
#pragma once

#include "a2a/service.h"
#include "core/value.h"
#include "orlan/mcp/sse.h"
#include "orlan/orlan_error.h"
#include "orlan/router.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rudivir::orlan {

inline constexpr std::string_view kAgentCardPath = "/.well-known/agent-card.json";

// The path of the card's first JSONRPC interface (binding compared without ASCII case).
// Errors (CONFIG_ERROR): no such interface or no url on it, an unparseable url, a url at
// the site root.
std::expected<std::string, OrlanError> a2a_rpc_mount_path(const a2a::A2aServiceCore& service);
// The same over a card's JSON form.
std::expected<std::string, OrlanError> a2a_rpc_mount_path(const core::Value& card);

// A service answer as HTTP: a status outside 200..999 becomes 500; 204 and 304 carry no
// body; a header that cannot be written is left out with a warning.
http::Response a2a_answer_to_response(std::uint16_t status, std::optional<std::string> body,
                                      const std::vector<std::pair<std::string, std::string>>& headers);

std::expected<http::Router, OrlanError> a2a_router(std::shared_ptr<const a2a::A2aServiceCore> service,
                                                   McpHttpConfig gate);

}  // namespace rudivir::orlan
