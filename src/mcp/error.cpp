/*
 * Builds MCP error values and renders them as text. One class serves all the kinds: the factories
 * put their arguments into a few shared slots, and the accessors and the two renderers choose the
 * slots that belong to the kind. What a slot means therefore depends on the kind, and a new kind
 * needs a factory, a name, a message and a debug form that agree on it. The message is prose for
 * people, the debug form is the kind's name with its fields, and both pass a missing resource's
 * URI through the same redaction.
 */
#include "mcp/error.h"

#include <fmt/format.h>

#include <utility>

#include "core/debug_text.h"

namespace rudivir::mcp {

namespace {

// These names appear in the debug form and are the way to tell apart kinds that share one message
// text, such as Protocol and ProtocolError. The switch has no default, so compilers that warn
// about unhandled enumerators can point to a newly added kind.
std::string_view kind_name(McpErrorKind kind) noexcept {
  switch (kind) {
    case McpErrorKind::Transport: return "Transport";
    case McpErrorKind::ConnectionError: return "ConnectionError";
    case McpErrorKind::Protocol: return "Protocol";
    case McpErrorKind::ProtocolError: return "ProtocolError";
    case McpErrorKind::Http: return "Http";
    case McpErrorKind::Serialization: return "Serialization";
    case McpErrorKind::SerializationError: return "SerializationError";
    case McpErrorKind::JsonRpc: return "JsonRpc";
    case McpErrorKind::ToolNotFound: return "ToolNotFound";
    case McpErrorKind::ToolExecutionError: return "ToolExecutionError";
    case McpErrorKind::Timeout: return "Timeout";
    case McpErrorKind::TimeoutDuration: return "TimeoutDuration";
    case McpErrorKind::NotConnected: return "NotConnected";
    case McpErrorKind::RequestCancelled: return "RequestCancelled";
    case McpErrorKind::SchemaValidation: return "SchemaValidation";
    case McpErrorKind::ElicitationTimeout: return "ElicitationTimeout";
    case McpErrorKind::TransportRebound: return "TransportRebound";
    case McpErrorKind::UnsupportedProtocolVersion: return "UnsupportedProtocolVersion";
    case McpErrorKind::MissingRequiredClientCapability: return "MissingRequiredClientCapability";
    case McpErrorKind::ResourceNotFound: return "ResourceNotFound";
  }
  // Reached only when the value matches none of the enumerators above.
  return "Unknown";
}

// ["a", "b"]: quoted with the diagnostic escapes, in list order.
void append_text_list(std::string& out, std::span<const std::string> items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    core::append_debug_str(out, items[i]);
  }
  out += ']';
}

}  // namespace

// The factories store the bare text, and append_message adds the prefix. Passing another error's
// full message in here would therefore prefix it twice.
McpError McpError::transport(std::string text) { return {McpErrorKind::Transport, std::move(text)}; }
McpError McpError::connection_error(std::string text) { return {McpErrorKind::ConnectionError, std::move(text)}; }
McpError McpError::protocol(std::string text) { return {McpErrorKind::Protocol, std::move(text)}; }
McpError McpError::protocol_error(std::string text) { return {McpErrorKind::ProtocolError, std::move(text)}; }

McpError McpError::http(std::uint16_t status, std::string message) {
  McpError e(McpErrorKind::Http, std::move(message));
  // The number slot is a signed 64-bit integer, wide enough for both an HTTP status and a negative
  // JSON-RPC code, so status() and code() can narrow it back without loss.
  e.number_ = status;
  return e;
}

McpError McpError::serialization(std::string text) { return {McpErrorKind::Serialization, std::move(text)}; }
McpError McpError::serialization_error(std::string text) {
  return {McpErrorKind::SerializationError, std::move(text)};
}

McpError McpError::json_rpc(std::int32_t code, std::string message) {
  McpError e(McpErrorKind::JsonRpc, std::move(message));
  e.number_ = code;
  return e;
}

McpError McpError::tool_not_found(std::string name) { return {McpErrorKind::ToolNotFound, std::move(name)}; }
McpError McpError::tool_execution_error(std::string text) {
  return {McpErrorKind::ToolExecutionError, std::move(text)};
}

McpError McpError::timeout(std::uint64_t millis) {
  McpError e(McpErrorKind::Timeout, {});
  // A value above the signed range is stored as a negative number, and the cast in millis()
  // restores it: the saturated value from RequestTimeout::from_seconds is held as -1 and read back
  // as 18446744073709551615.
  e.number_ = static_cast<std::int64_t>(millis);
  return e;
}

// Keeps the duration as given, in a slot of its own, so millis() returns 0 for this kind.
McpError McpError::timeout_duration(core::Duration duration) {
  McpError e(McpErrorKind::TimeoutDuration, {});
  e.duration_ = duration;
  return e;
}

McpError McpError::not_connected() { return {McpErrorKind::NotConnected, {}}; }

// The request id takes the main text slot and the reason the detail slot. Both renderers rely on
// that assignment, and schema_validation uses the slots the same way.
McpError McpError::request_cancelled(std::string request_id, std::string reason) {
  McpError e(McpErrorKind::RequestCancelled, std::move(request_id));
  e.detail_ = std::move(reason);
  return e;
}

McpError McpError::schema_validation(std::string request_id, std::string error) {
  McpError e(McpErrorKind::SchemaValidation, std::move(request_id));
  e.detail_ = std::move(error);
  return e;
}

McpError McpError::elicitation_timeout(std::string request_id) {
  return {McpErrorKind::ElicitationTimeout, std::move(request_id)};
}

McpError McpError::transport_rebound(std::uint64_t pending_count) {
  McpError e(McpErrorKind::TransportRebound, {});
  // Shares the number slot with status, code and milliseconds; pending_count() reads it back for
  // this kind alone.
  e.number_ = static_cast<std::int64_t>(pending_count);
  return e;
}

McpError McpError::unsupported_protocol_version(std::string requested, std::vector<std::string> supported) {
  McpError e(McpErrorKind::UnsupportedProtocolVersion, std::move(requested));
  e.supported_ = std::move(supported);
  return e;
}

McpError McpError::missing_required_client_capability(std::string capability) {
  return {McpErrorKind::MissingRequiredClientCapability, std::move(capability)};
}

// The URI is stored in full and redacted only when it is rendered, so new code that prints the
// text slot of this kind has to call redact_resource_uri itself.
McpError McpError::resource_not_found(std::string uri) { return {McpErrorKind::ResourceNotFound, std::move(uri)}; }

// Four kinds share the number slot, so each of these accessors checks the kind and returns 0 for a
// foreign one. As 0 can also be a stored value, callers should test the kind before relying on the
// number.
std::uint16_t McpError::status() const noexcept {
  return kind_ == McpErrorKind::Http ? static_cast<std::uint16_t>(number_) : 0;
}
std::int32_t McpError::code() const noexcept {
  return kind_ == McpErrorKind::JsonRpc ? static_cast<std::int32_t>(number_) : 0;
}
std::uint64_t McpError::millis() const noexcept {
  return kind_ == McpErrorKind::Timeout ? static_cast<std::uint64_t>(number_) : 0;
}
std::uint64_t McpError::pending_count() const noexcept {
  return kind_ == McpErrorKind::TransportRebound ? static_cast<std::uint64_t>(number_) : 0;
}

// Appends to the text and leaves what is already there; message() starts from an empty string.
void McpError::append_message(std::string& out) const {
  // The iterator pushes to the end of the string, so formatting through it can be mixed with
  // direct appends to `out` and the pieces stay in order.
  auto it = std::back_inserter(out);
  switch (kind_) {
    case McpErrorKind::Transport: fmt::format_to(it, "MCP transport error: {}", text_); break;
    case McpErrorKind::ConnectionError: fmt::format_to(it, "MCP connection error: {}", text_); break;
    // Paired kinds share one wording, so a caller who must tell them apart has to look at the kind
    // or the debug form.
    case McpErrorKind::Protocol:
    case McpErrorKind::ProtocolError: fmt::format_to(it, "MCP protocol error: {}", text_); break;
    // For example, status 404 with the text "Not Found" gives "MCP HTTP error: status=404 Not
    // Found".
    case McpErrorKind::Http: fmt::format_to(it, "MCP HTTP error: status={} {}", status(), text_); break;
    case McpErrorKind::Serialization:
    case McpErrorKind::SerializationError: fmt::format_to(it, "MCP serialization error: {}", text_); break;
    case McpErrorKind::JsonRpc: fmt::format_to(it, "MCP JSON-RPC error: code={} message={}", code(), text_); break;
    case McpErrorKind::ToolNotFound: fmt::format_to(it, "MCP tool not found: {}", text_); break;
    case McpErrorKind::ToolExecutionError: fmt::format_to(it, "MCP tool execution error: {}", text_); break;
    case McpErrorKind::Timeout: fmt::format_to(it, "MCP operation timed out after {}ms", millis()); break;
    case McpErrorKind::TimeoutDuration:
      out += "MCP operation timed out after ";
      core::append_duration_text(out, duration_);
      break;
    case McpErrorKind::NotConnected: out += "MCP client is not connected"; break;
    case McpErrorKind::RequestCancelled:
      fmt::format_to(it, "MCP elicitation cancelled (request_id={}): {}", text_, detail_);
      break;
    case McpErrorKind::SchemaValidation:
      fmt::format_to(it, "MCP elicitation schema validation failed (request_id={}): {}", text_, detail_);
      break;
    case McpErrorKind::ElicitationTimeout: fmt::format_to(it, "MCP elicitation timed out (request_id={})", text_); break;
    case McpErrorKind::TransportRebound:
      fmt::format_to(it,
                     "MCP elicitation transport rebound; {} pending request(s) failed \u2014 caller must re-issue",
                     pending_count());
      break;
    case McpErrorKind::UnsupportedProtocolVersion:
      // The parenthesis opened here is closed after the list, as in: requested 2020-01-01
      // (supported: ["2024-11-05", "2025-11-25"]).
      fmt::format_to(it, "MCP unsupported protocol version: requested {} (supported: ", text_);
      append_text_list(out, supported_);
      out += ')';
      break;
    case McpErrorKind::MissingRequiredClientCapability:
      // This message and the one for a missing resource do not begin with "MCP", so that word
      // cannot serve as a test for text from this class.
      fmt::format_to(it, "client did not declare the {} capability at initialize", text_);
      break;
    case McpErrorKind::ResourceNotFound:
      out += "resource not found: ";
      out += redact_resource_uri(text_);
      break;
  }
}

std::string McpError::message() const {
  std::string out;
  append_message(out);
  return out;
}

// Picks one of three shapes by kind: a bare name, a name with one unnamed value, or a name with
// named fields.
std::string McpError::debug() const {
  std::string out;
  core::DebugWriter w(out, false);
  const std::string_view name = kind_name(kind_);
  // The shared frame for kinds with one unnamed value; the callback passed in writes only that
  // value.
  auto single = [&](auto write) {
    w.begin_tuple(name);
    w.entry();
    write();
    w.end();
  };
  switch (kind_) {
    case McpErrorKind::Transport:
    case McpErrorKind::ConnectionError:
    case McpErrorKind::Protocol:
    case McpErrorKind::ProtocolError:
    case McpErrorKind::Serialization:
    case McpErrorKind::SerializationError:
    case McpErrorKind::ToolNotFound:
    case McpErrorKind::ToolExecutionError: single([&] { w.str(text_); }); break;
    case McpErrorKind::Timeout: single([&] { w.unsigned_integer(millis()); }); break;
    case McpErrorKind::TimeoutDuration: single([&] { w.raw(core::duration_text(duration_)); }); break;
    case McpErrorKind::NotConnected: out += name; break;
    // The field names are chosen kind by kind: the same text slot is shown as message, request_id,
    // requested, capability or uri.
    case McpErrorKind::Http:
      w.begin_struct(name);
      w.field("status");
      w.unsigned_integer(status());
      w.field_str("message", text_);
      w.end();
      break;
    case McpErrorKind::JsonRpc:
      w.begin_struct(name);
      w.field("code");
      w.integer(code());
      w.field_str("message", text_);
      w.end();
      break;
    case McpErrorKind::RequestCancelled:
      w.begin_struct(name);
      w.field_str("request_id", text_);
      w.field_str("reason", detail_);
      w.end();
      break;
    case McpErrorKind::SchemaValidation:
      w.begin_struct(name);
      w.field_str("request_id", text_);
      w.field_str("error", detail_);
      w.end();
      break;
    case McpErrorKind::ElicitationTimeout:
      w.begin_struct(name);
      w.field_str("request_id", text_);
      w.end();
      break;
    case McpErrorKind::TransportRebound:
      w.begin_struct(name);
      w.field("pending_count");
      w.unsigned_integer(pending_count());
      w.end();
      break;
    case McpErrorKind::UnsupportedProtocolVersion:
      w.begin_struct(name);
      w.field_str("requested", text_);
      w.field("supported");
      // The list is written straight into `out`, past the writer, so it has to stand between the
      // call that names the field and the one that ends the struct.
      append_text_list(out, supported_);
      w.end();
      break;
    case McpErrorKind::MissingRequiredClientCapability:
      w.begin_struct(name);
      w.field_str("capability", text_);
      w.end();
      break;
    case McpErrorKind::ResourceNotFound:
      w.begin_struct(name);
      w.field_str("uri", redact_resource_uri(text_));
      w.end();
      break;
  }
  return out;
}

std::string redact_resource_uri(std::string_view uri) {
  constexpr std::string_view kRedacted = "[redacted]";
  // The fragment is cut off first because a question mark after "#" belongs to the fragment:
  // "a#b?c" has no query and becomes "a#[redacted]".
  const std::size_t hash = uri.find('#');
  const bool has_fragment = hash != std::string_view::npos;
  // When the mark is absent the position is npos, and substr then takes the whole text, so neither
  // cut needs a branch.
  const std::string_view before_fragment = uri.substr(0, hash);
  const std::size_t question = before_fragment.find('?');
  const bool has_query = question != std::string_view::npos;
  const std::string_view head = before_fragment.substr(0, question);

  std::string out;
  out.reserve(uri.size() + 2 * kRedacted.size());
  std::string_view rest = head;
  // The prefix is copied out before the search for a slash; otherwise the slashes of "://" would
  // end the authority too early.
  if (const std::size_t sep = head.find("://"); sep != std::string_view::npos) {
    out += head.substr(0, sep + 3);
    rest = head.substr(sep + 3);
  } else if (head.starts_with("//")) {
    out += "//";
    rest = head.substr(2);
  }
  // Without a scheme or a leading "//", the text up to the first slash is still treated as the
  // authority, so "u:p@h/x" becomes "[redacted]@h/x".
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The last "@" ends the user part, so a user part that contains one itself is hidden whole:
  // "u@x:p@h" becomes "[redacted]@h".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out += kRedacted;
    out += '@';
    out += authority.substr(at + 1);
  } else {
    out += authority;
  }
  out += path;
  // The mark stays, so a reader can see that a query was there. Even an empty one is marked: "a?"
  // becomes "a?[redacted]".
  if (has_query) {
    out += '?';
    out += kRedacted;
  }
  if (has_fragment) {
    out += '#';
    out += kRedacted;
  }
  return out;
}

// Names the tool but gives only the number of scopes, in keeping with the permission table's rule
// that scope texts are not logged.
std::string PermissionDenied::message() const {
  return fmt::format("permission denied for tool '{}' (scope_count={})", tool, scope_count);
}

// A fixed text that leaves out the value which was found in place of a number.
std::string CostEstimateNotNumber::message() const {
  return "cost_estimate is present but is not a number, so the spending limit cannot be evaluated";
}

}  // namespace rudivir::mcp
