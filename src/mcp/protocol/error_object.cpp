/*
 * Turns an McpError into the JSON-RPC error object sent to the peer, choosing code, message and
 * data by the error's kind. Kinds with nothing structured to report go through `plain`, and those
 * with machine-readable details go through `with_data`, which serialises a map into the data
 * member. What error.text() means depends on the kind: it is the message for some, and a request
 * id, a requested version or a capability for others.
 */
#include "mcp/protocol/error_object.h"

#include <fmt/format.h>

#include <utility>

namespace rudivir::mcp {

namespace {

JsonRpcError plain(std::int32_t code, std::string message) { return JsonRpcError{code, std::move(message), {}}; }

// The map is serialised at once, because the error object holds its data as JSON text and not as a
// Value.
JsonRpcError with_data(std::int32_t code, std::string message, core::ValueMap data) {
  return JsonRpcError{code, std::move(message), core::JsonText::of(core::Value(std::move(data)))};
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// later without a case.
JsonRpcError mcp_error_to_jsonrpc_error(McpError error) {
  const std::string text(error.text());
  switch (error.kind()) {
    case McpErrorKind::Transport:
    case McpErrorKind::ConnectionError: return plain(JsonRpcError::INTERNAL_ERROR, "transport: " + text);
    case McpErrorKind::Protocol:
    case McpErrorKind::ProtocolError: return plain(JsonRpcError::INVALID_PARAMS, text);
    case McpErrorKind::Http:
      return plain(JsonRpcError::INTERNAL_ERROR, fmt::format("transport: HTTP {}: {}", error.status(), text));
    case McpErrorKind::Serialization:
    case McpErrorKind::SerializationError:
      // The message is fixed; the actual parse failure travels in data as a JSON string.
      return JsonRpcError{JsonRpcError::PARSE_ERROR, "Parse error", core::JsonText::of(core::Value(text))};
    // An error that already carries a JSON-RPC code keeps it, along with its text.
    case McpErrorKind::JsonRpc: return plain(error.code(), text);
    case McpErrorKind::ToolNotFound: return plain(JsonRpcError::INVALID_PARAMS, "tool not found: " + text);
    case McpErrorKind::ToolExecutionError: return plain(-32000, "tool execution error: " + text);
    case McpErrorKind::Timeout:
      return plain(JsonRpcError::INTERNAL_ERROR, fmt::format("timed out after {}ms", error.millis()));
    case McpErrorKind::TimeoutDuration:
      return plain(JsonRpcError::INTERNAL_ERROR, "timed out after " + core::duration_text(error.duration()));
    case McpErrorKind::NotConnected: return plain(JsonRpcError::INTERNAL_ERROR, "client not connected");
    // Here text() is the request id and detail() the reason. Id 7 with reason "stop" gives
    // "request cancelled (request_id=7): stop" and data {"reason":"stop","requestId":"7"}, the id
    // being a string there.
    case McpErrorKind::RequestCancelled:
      return with_data(-32800, fmt::format("request cancelled (request_id={}): {}", text, error.detail()),
                       core::ValueMap{{"reason", core::Value(error.detail())}, {"requestId", core::Value(text)}});
    case McpErrorKind::SchemaValidation:
      // The message leaves out the request id, which is found only in data.
      return with_data(JsonRpcError::INVALID_PARAMS, fmt::format("schema validation failed: {}", error.detail()),
                       core::ValueMap{{"error", core::Value(error.detail())}, {"requestId", core::Value(text)}});
    case McpErrorKind::ElicitationTimeout:
      return with_data(-32001, fmt::format("elicitation timed out (request_id={})", text),
                       core::ValueMap{{"requestId", core::Value(text)}});
    case McpErrorKind::TransportRebound:
      return with_data(-32002, fmt::format("elicitation transport rebound; {} request(s) failed", error.pending_count()),
                       core::ValueMap{{"pendingCount", core::Value(error.pending_count())}});
    case McpErrorKind::UnsupportedProtocolVersion: {
      core::ValueArray supported;
      for (const std::string& v : error.supported()) supported.emplace_back(v);
      return with_data(-32022, "Unsupported protocol version",
                       core::ValueMap{{"requested", core::Value(text)}, {"supported", core::Value(std::move(supported))}});
    }
    case McpErrorKind::MissingRequiredClientCapability:
      return with_data(-32021, error.message(), core::ValueMap{{"capability", core::Value(text)}});
    case McpErrorKind::ResourceNotFound: return plain(JsonRpcError::INVALID_PARAMS, error.message());
  }
  // Reached only if the kind holds a value outside the cases above; it also keeps the function
  // from ending without a return.
  return plain(JsonRpcError::INTERNAL_ERROR, error.message());
}

}  // namespace rudivir::mcp
