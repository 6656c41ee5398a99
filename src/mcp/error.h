// McpError: the error value of every MCP client, server, transport and elicitation
// operation. One kind (McpErrorKind) plus the data that kind carries; message() renders
// the fixed display text, debug() the diagnostic form. Also the resource-uri redaction
// used by ResourceNotFound, and the two small refusal texts of the permission and
// spending checks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "mcp/error_kind.h"

namespace rudivir::mcp {

class McpError {
 public:
  // One factory per kind, named after it.
  static McpError transport(std::string text);
  static McpError connection_error(std::string text);
  static McpError protocol(std::string text);
  static McpError protocol_error(std::string text);
  static McpError http(std::uint16_t status, std::string message);
  static McpError serialization(std::string text);
  static McpError serialization_error(std::string text);
  static McpError json_rpc(std::int32_t code, std::string message);
  static McpError tool_not_found(std::string name);
  static McpError tool_execution_error(std::string text);
  static McpError timeout(std::uint64_t millis);
  static McpError timeout_duration(core::Duration duration);
  static McpError not_connected();
  static McpError request_cancelled(std::string request_id, std::string reason);
  static McpError schema_validation(std::string request_id, std::string error);
  static McpError elicitation_timeout(std::string request_id);
  static McpError transport_rebound(std::uint64_t pending_count);
  static McpError unsupported_protocol_version(std::string requested, std::vector<std::string> supported);
  static McpError missing_required_client_capability(std::string capability);
  // Keeps the uri as given; every rendering redacts it.
  static McpError resource_not_found(std::string uri);

  McpErrorKind kind() const noexcept { return kind_; }

  // The display text, e.g. "MCP HTTP error: status=503 busy".
  std::string message() const;
  void append_message(std::string& out) const;
  // The diagnostic form, e.g. Timeout(5000), Http { status: 404, message: "x" }.
  std::string debug() const;

  // Data, by kind. text(): the one text of the single-text kinds, the message of Http and
  // JsonRpc, the request id of the elicitation kinds, the requested version, the
  // capability, the (unredacted) uri. detail(): the reason of RequestCancelled, the error
  // of SchemaValidation. Accessors of data a kind does not carry return zero or empty.
  std::string_view text() const noexcept { return text_; }
  std::string_view detail() const noexcept { return detail_; }
  std::uint16_t status() const noexcept;
  std::int32_t code() const noexcept;
  std::uint64_t millis() const noexcept;
  std::uint64_t pending_count() const noexcept;
  core::Duration duration() const noexcept { return duration_; }
  std::span<const std::string> supported() const noexcept { return supported_; }

  friend bool operator==(const McpError&, const McpError&) = default;

 private:
  McpError(McpErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  McpErrorKind kind_;
  std::string text_;
  std::string detail_;
  // status, code, milliseconds or pending count.
  std::int64_t number_ = 0;
  core::Duration duration_;
  std::vector<std::string> supported_;
};

// The uri with its user information, query and fragment replaced by "[redacted]":
// "s3://k:s@b/p?x=1" -> "s3://[redacted]@b/p?[redacted]". Works on any text.
std::string redact_resource_uri(std::string_view uri);

// A per-tool permission refusal: "permission denied for tool '<tool>' (scope_count=<n>)".
struct PermissionDenied {
  std::string tool;
  std::size_t scope_count = 0;
  std::string message() const;
};

// A tool call whose cost estimate is present but not a number.
struct CostEstimateNotNumber {
  std::string message() const;
};

}  // namespace rudivir::mcp
