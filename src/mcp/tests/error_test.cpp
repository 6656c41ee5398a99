#include "mcp/error.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace rudivir::mcp {
namespace {

using core::Duration;

TEST(McpErrorTest, MessagesOfEveryKind) {
  const std::vector<std::pair<McpError, std::string>> cases = {
      {McpError::transport("pipe closed"), "MCP transport error: pipe closed"},
      {McpError::connection_error("refused"), "MCP connection error: refused"},
      {McpError::protocol("no result"), "MCP protocol error: no result"},
      {McpError::protocol_error("bad version"), "MCP protocol error: bad version"},
      {McpError::http(503, "busy"), "MCP HTTP error: status=503 busy"},
      {McpError::serialization("expected value"), "MCP serialization error: expected value"},
      {McpError::serialization_error("eof"), "MCP serialization error: eof"},
      {McpError::json_rpc(-32601, "Method not found: x"), "MCP JSON-RPC error: code=-32601 message=Method not found: x"},
      {McpError::tool_not_found("calc"), "MCP tool not found: calc"},
      {McpError::tool_execution_error("boom"), "MCP tool execution error: boom"},
      {McpError::timeout(30000), "MCP operation timed out after 30000ms"},
      {McpError::timeout_duration(Duration::from_secs(2)), "MCP operation timed out after 2s"},
      {McpError::timeout_duration(Duration::from_millis(1500)), "MCP operation timed out after 1.5s"},
      {McpError::timeout_duration(Duration::from_millis(250)), "MCP operation timed out after 250ms"},
      {McpError::not_connected(), "MCP client is not connected"},
      {McpError::request_cancelled("r1", "user declined"), "MCP elicitation cancelled (request_id=r1): user declined"},
      {McpError::schema_validation("r2", "missing name"),
       "MCP elicitation schema validation failed (request_id=r2): missing name"},
      {McpError::elicitation_timeout("r3"), "MCP elicitation timed out (request_id=r3)"},
      {McpError::transport_rebound(3),
       "MCP elicitation transport rebound; 3 pending request(s) failed \u2014 caller must re-issue"},
      {McpError::unsupported_protocol_version("1999-01-01", {"2025-11-25", "2025-06-18"}),
       "MCP unsupported protocol version: requested 1999-01-01 (supported: [\"2025-11-25\", \"2025-06-18\"])"},
      {McpError::unsupported_protocol_version("x", {}), "MCP unsupported protocol version: requested x (supported: [])"},
      {McpError::missing_required_client_capability("elicitation"),
       "client did not declare the elicitation capability at initialize"},
      {McpError::resource_not_found("s3://k:s@b/p?x=1"), "resource not found: s3://[redacted]@b/p?[redacted]"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text) << error.debug();
}

TEST(McpErrorTest, DebugForms) {
  const std::vector<std::pair<McpError, std::string>> cases = {
      {McpError::timeout(5000), "Timeout(5000)"},
      {McpError::transport("a \"b\"\n"), "Transport(\"a \\\"b\\\"\\n\")"},
      {McpError::protocol_error("x"), "ProtocolError(\"x\")"},
      {McpError::protocol("x"), "Protocol(\"x\")"},
      {McpError::http(404, "gone"), "Http { status: 404, message: \"gone\" }"},
      {McpError::json_rpc(-1, "m"), "JsonRpc { code: -1, message: \"m\" }"},
      {McpError::not_connected(), "NotConnected"},
      {McpError::timeout_duration(Duration::from_millis(1500)), "TimeoutDuration(1.5s)"},
      {McpError::transport_rebound(2), "TransportRebound { pending_count: 2 }"},
      {McpError::request_cancelled("r", "why"), "RequestCancelled { request_id: \"r\", reason: \"why\" }"},
      {McpError::unsupported_protocol_version("v", {"a"}),
       "UnsupportedProtocolVersion { requested: \"v\", supported: [\"a\"] }"},
      {McpError::resource_not_found("u:p@h/x#f"), "ResourceNotFound { uri: \"[redacted]@h/x#[redacted]\" }"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.debug(), text);
}

TEST(McpErrorTest, DataAccessorsFollowTheKind) {
  const McpError http = McpError::http(418, "teapot");
  EXPECT_EQ(http.kind(), McpErrorKind::Http);
  EXPECT_EQ(http.status(), 418);
  EXPECT_EQ(http.text(), "teapot");
  EXPECT_EQ(http.code(), 0);
  EXPECT_EQ(McpError::json_rpc(-32003, "m").code(), -32003);
  EXPECT_EQ(McpError::resource_not_found("a://u@h").text(), "a://u@h");  // kept unredacted for the caller
  EXPECT_NE(McpError::protocol("x"), McpError::protocol_error("x"));
  EXPECT_EQ(McpError::protocol("x"), McpError::protocol("x"));
}

TEST(McpErrorTest, ResourceUriRedaction) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"scheme://user:pw@host/docs/a.txt?sig=1#top", "scheme://[redacted]@host/docs/a.txt?[redacted]#[redacted]"},
      {"file:///srv/notes.md", "file:///srv/notes.md"},
      {"memo://inbox", "memo://inbox"},
      {"user@host/inbox", "[redacted]@host/inbox"},
      {"notes/a#b?c", "notes/a#[redacted]"},
      {"a@b@c/x", "[redacted]@c/x"},
      {"//u@h/p", "//[redacted]@h/p"},
      {"h/p@q", "h/p@q"},  // an "@" in the path is not user information
      {"?only", "?[redacted]"},
      {"", ""},
  };
  for (const auto& [uri, redacted] : cases) EXPECT_EQ(redact_resource_uri(uri), redacted) << uri;
}

TEST(McpErrorTest, RefusalTexts) {
  EXPECT_EQ((PermissionDenied{"deploy", 2}).message(), "permission denied for tool 'deploy' (scope_count=2)");
  EXPECT_EQ(CostEstimateNotNumber{}.message(),
            "cost_estimate is present but is not a number, so the spending limit cannot be evaluated");
}

}  // namespace
}  // namespace rudivir::mcp
