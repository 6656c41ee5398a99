// The JSON-RPC vocabulary of the agent-to-agent binding: request ids, the eleven
// methods, the protocol version, the parsed call, the error object and the response
// envelope, and the two parameter rules the method checks share.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "a2a/error.h"
#include "core/json_text.h"

namespace rudivir::a2a {

// A request id: text, a signed 64-bit integer, or null (monostate).
using RpcId = std::variant<std::monostate, std::string, std::int64_t>;

enum class A2aMethod : std::uint8_t {
  SendMessage,
  SendStreamingMessage,
  GetTask,
  ListTasks,
  CancelTask,
  SubscribeToTask,
  CreateTaskPushNotificationConfig,
  GetTaskPushNotificationConfig,
  ListTaskPushNotificationConfigs,
  DeleteTaskPushNotificationConfig,
  GetExtendedAgentCard,
};
inline constexpr std::size_t kMethodCount = 11;

std::string_view method_name(A2aMethod method) noexcept;
// The method spelled exactly `name` (case-sensitive), or nothing.
std::optional<A2aMethod> method_from_name(std::string_view name) noexcept;

struct ProtocolVersion {
  std::uint32_t major = 1;
  std::uint32_t minor = 0;
  // "1.0".
  std::string display() const;
  friend bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
};

// One accepted call as the endpoint hands it to the dispatcher.
struct ParsedRequest {
  A2aMethod method = A2aMethod::SendMessage;
  ProtocolVersion version;
  RpcId id;
  core::JsonText params;                 // null when the request had none
  std::vector<std::string> extensions;   // requested with A2A-Extensions, in order
  std::optional<std::string> authorization;  // the Authorization header, unread here
};

// Appends the JSON object of one detail: "@type" and the detail's members, sorted.
void write_detail(core::JsonWriter& w, const ErrorDetail& detail);
// Appends the JSON-RPC error object {code, message, data}; client-failure details are
// left out, and "data" is too when nothing remains.
void write_jsonrpc_error(core::JsonWriter& w, const A2aError& error);

// The JSON text of a JSON result: written by one of the record writers, so compact.
using JsonResult = std::expected<std::string, A2aError>;

// The response envelope: "jsonrpc", "id", then "result" (a compact JSON text) or "error".
std::string jsonrpc_response(const RpcId& id, const JsonResult& answer);

// The text of params' member `name` when it is a string; else INVALID_PARAMS
// "params.{name} is required and must be a string" with its BadRequest detail.
std::expected<std::string, A2aError> require_string_param(const core::JsonText& params, std::string_view name);

// Not empty, at most 256 bytes, no control characters: nothing, or the reason.
std::optional<std::string_view> validate_context_id(std::string_view context_id) noexcept;
// INVALID_PARAMS "contextId is not acceptable: {reason}" naming message.contextId.
A2aError context_id_error(std::string_view reason);

}  // namespace rudivir::a2a
