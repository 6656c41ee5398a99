/*
 * Turns an OrlanError into what each audience may see: a status, a stable code string, a full
 * message for logs and a reduced one for clients. Factories fix the kind and its extra data, and
 * the kind then drives code(), status() and message() through a table and switches. to_response()
 * combines these into an HTTP response, choosing by kind whether the detail reaches the client or
 * goes to the log. public_message() makes a similar choice for callers that need text alone, with
 * its own set of hidden kinds. The remaining builders write small JSON bodies without an
 * OrlanError.
 */
#include "orlan/orlan_error.h"

#include "core/json.h"
#include "core/log.h"

#include <algorithm>
#include <span>

namespace rudivir::orlan {

using core::LogLevel;

namespace {
constexpr std::string_view kTarget = "rudivir_orlan::error";

// Key and value both go through the JSON string writer, so quotes or control characters in a
// reason cannot break the body. The caller writes the braces and passes `first` as true for the
// opening member, which leaves out the comma.
void add_member(std::string& out, std::string_view key, std::string_view value, bool first) {
  if (!first) out.push_back(',');
  core::write_json_string(out, key);
  out.push_back(':');
  core::write_json_string(out, value);
}
}  // namespace

// The message is taken before the error is moved into shared storage; the other order would read a
// moved-from object. The text then serves message(), while the original error stays reachable
// through execution_.
OrlanError OrlanError::execution(runtime::RuntimeError error) {
  OrlanError e = text_kind(OrlanErrorKind::Execution, error.message());
  e.execution_ = std::make_shared<const runtime::RuntimeError>(std::move(error));
  return e;
}

OrlanError OrlanError::depth_exceeded(std::string context, std::uint64_t limit) {
  OrlanError e = text_kind(OrlanErrorKind::DepthExceeded, std::move(context));
  e.limit_ = limit;
  return e;
}

OrlanError OrlanError::fanout_exceeded(std::string context, std::uint64_t limit, FanoutUnit unit) {
  OrlanError e = text_kind(OrlanErrorKind::FanoutExceeded, std::move(context));
  e.limit_ = limit;
  e.unit_ = unit;
  return e;
}

// The status is stored unchecked here; status() applies the range when it is read.
OrlanError OrlanError::typed_status(std::uint16_t status, std::string body) {
  OrlanError e = text_kind(OrlanErrorKind::TypedStatus, std::move(body));
  e.status_ = status;
  return e;
}

OrlanError OrlanError::typed_status_with_headers(std::uint16_t status, std::string body, HeaderPairs headers) {
  OrlanError e = text_kind(OrlanErrorKind::TypedStatusWithHeaders, std::move(body));
  e.status_ = status;
  e.headers_ = std::move(headers);
  return e;
}

std::string_view OrlanError::code() const noexcept {
  // Indexed by the numeric value of the kind, so the entries must stay in enumerator order. Both
  // typed kinds need their own slot although they share a string: dropping one would shift
  // INTERNAL_ERROR.
  static constexpr std::string_view kCodes[] = {
      "HANDLER_NOT_FOUND", "INVALID_INPUT",  "MISSING_PARAM",   "DUPLICATE_HANDLER", "EXECUTION_ERROR",
      "SERIALIZATION_ERROR", "BIND_ERROR",   "MCP_ERROR",       "PLUGIN_ERROR",      "CONFIG_ERROR",
      "ROUTE_CONFLICT",    "AUTH_REQUIRED",  "FORBIDDEN",       "DEPTH_EXCEEDED",    "FANOUT_EXCEEDED",
      "RESERVED_INPUT_KEY", "TYPED_STATUS",  "TYPED_STATUS",    "INTERNAL_ERROR",
  };
  return kCodes[static_cast<std::size_t>(kind_)];
}

std::uint16_t OrlanError::status() const noexcept {
  switch (kind_) {
    case OrlanErrorKind::HandlerNotFound: return 404;
    case OrlanErrorKind::DuplicateHandler:
    case OrlanErrorKind::RouteConflict: return 409;
    case OrlanErrorKind::AuthRequired: return 401;
    case OrlanErrorKind::Forbidden: return 403;
    case OrlanErrorKind::Execution:
    case OrlanErrorKind::Bind:
    case OrlanErrorKind::Plugin:
    case OrlanErrorKind::Config:
    case OrlanErrorKind::Internal: return 500;
    case OrlanErrorKind::TypedStatus:
    // A status outside three digits becomes 500, so a stored 42 is sent as 500, while message()
    // still prints 42.
    case OrlanErrorKind::TypedStatusWithHeaders: return (status_ >= 100 && status_ <= 999) ? status_ : 500;
    // Input, serialization, MCP, depth, fanout and reserved-key errors land here, as would a kind
    // added without its own case.
    default: return 400;
  }
}

std::string OrlanError::message() const {
  switch (kind_) {
    case OrlanErrorKind::HandlerNotFound: return "handler not found: " + text_;
    case OrlanErrorKind::InvalidInput: return "invalid input: " + text_;
    case OrlanErrorKind::MissingParam: return "missing required parameter: " + text_;
    case OrlanErrorKind::DuplicateHandler: return "duplicate handler name: " + text_;
    case OrlanErrorKind::Execution: return "execution error: " + text_;
    case OrlanErrorKind::Serialization: return "serialization error: " + text_;
    case OrlanErrorKind::Bind: return "server bind error: " + text_;
    case OrlanErrorKind::Mcp: return "MCP protocol error: " + text_;
    case OrlanErrorKind::Plugin: return "plugin error: " + text_;
    case OrlanErrorKind::Config: return "configuration error: " + text_;
    case OrlanErrorKind::RouteConflict: return "route conflict: " + text_;
    case OrlanErrorKind::AuthRequired: return "authentication required: " + text_;
    case OrlanErrorKind::Forbidden: return "insufficient privileges: " + text_;
    case OrlanErrorKind::DepthExceeded:
      return "nesting depth exceeded (" + std::to_string(limit_) + ") while walking " + text_;
    case OrlanErrorKind::FanoutExceeded:
      return "fanout exceeded (" + std::to_string(limit_) +
             (unit_ == FanoutUnit::ArrayElements ? " array elements" : " object keys") + ") while walking " + text_;
    case OrlanErrorKind::ReservedInputKey:
      return "reserved input key `" + text_ +
             "` is assigned by the server and cannot be supplied by a client (RESERVED_INPUT_KEY)";
    // The text of a typed status is a response body, so the message gives just the number and
    // leaves the body out.
    case OrlanErrorKind::TypedStatus: return "handler-raised typed status " + std::to_string(status_);
    case OrlanErrorKind::TypedStatusWithHeaders:
      return "handler-raised typed status " + std::to_string(status_) + " with headers";
    case OrlanErrorKind::Internal: return "internal error: " + text_;
  }
  return text_;
}

// The result is a view into the request's extensions, so it must not outlive the request. It is
// empty when no id was attached.
std::string_view request_id_of(const http::Request& request) noexcept {
  const auto* id = request.extensions.get<http::RequestId>();
  return id ? std::string_view(id->value) : std::string_view();
}

void log_server_failure(const OrlanError& error, std::string_view request_id) {
  // Checked first so that a disabled level costs no message string.
  if (!core::log_enabled(LogLevel::Error)) return;
  std::string detail = error.message();
  // request_id has to stay last: an empty id is dropped by shortening the span from three fields
  // to two.
  core::LogField fields[] = {{"error", detail}, {"code", error.code()}, {"request_id", request_id}};
  core::log_event(LogLevel::Error, kTarget, "orlan.api_error status=5xx",
                  std::span<const core::LogField>(fields, request_id.empty() ? 2 : 3));
}

http::Response to_response(const OrlanError& error) { return to_response(error, {}); }

http::Response to_response(const OrlanError& error, std::string_view request_id) {
  const std::uint16_t status = error.status();
  http::Response resp;
  resp.status = status;
  // A typed status sends its text as the whole body, unescaped and unlogged, so it must already be
  // in the form the client expects.
  if (error.kind() == OrlanErrorKind::TypedStatus || error.kind() == OrlanErrorKind::TypedStatusWithHeaders) {
    resp.body = error.text();
    resp.headers.add("content-type", "application/json");
    // The first pair of a name replaces that header (so a carried content type wins); later
    // pairs of the same name add values. Unusable pairs, and pairs past the cap, are skipped.
    std::vector<std::string_view> seen;
    // Counts accepted pairs, so invalid ones do not use up the cap.
    std::size_t used = 0;
    for (const auto& [name, value] : error.headers()) {
      if (used == kMaxCarriedHeaders) break;
      if (!http::valid_header_name(name) || !http::valid_header_value(value)) continue;
      // Names compare without regard to case: `X-A: 1` followed by `x-a: 2` sets the first value
      // and then adds the second.
      bool again = std::any_of(seen.begin(), seen.end(), [&](std::string_view s) { return http::iequals(s, name); });
      if (again) {
        resp.headers.add(name, value);
      } else {
        resp.headers.set(name, value);
        seen.push_back(name);
      }
      ++used;
    }
    return resp;
  }

  std::string client;
  switch (error.kind()) {
    // Server-side kinds answer with a fixed text, and the real message goes to the error log with
    // the request id.
    case OrlanErrorKind::Execution:
    case OrlanErrorKind::Bind:
    case OrlanErrorKind::Plugin:
    case OrlanErrorKind::Config:
    case OrlanErrorKind::Internal: {
      log_server_failure(error, request_id);
      client = "internal server error";
      break;
    }
    // The detail itself is logged at Debug; the Warn line carries just its length, so ordinary
    // logs show that something was withheld but not what.
    case OrlanErrorKind::InvalidInput:
    case OrlanErrorKind::Serialization:
    case OrlanErrorKind::Mcp: {
      std::string detail = error.message();
      RUDIVIR_LOG(LogLevel::Debug, kTarget, "orlan.api_error.redacted_detail", {"error", detail},
                  {"code", error.code()}, {"status", static_cast<std::uint64_t>(status)});
      RUDIVIR_LOG(LogLevel::Warn, kTarget, "orlan.api_error status=4xx detail redacted from client body",
                  {"code", error.code()}, {"status", static_cast<std::uint64_t>(status)},
                  {"detail_len", static_cast<std::uint64_t>(detail.size())});
      client = "Request rejected";
      break;
    }
    // The remaining kinds show their full message to the client. A new kind falls through to here
    // too, so one with private detail needs a case above.
    default:
      client = error.message();
  }
  std::string body = "{";
  add_member(body, "error", client, true);
  add_member(body, "code", error.code(), false);
  body.push_back('}');
  resp.body = std::move(body);
  resp.headers.add("content-type", "application/json");
  return resp;
}

// Hides more than to_response(): typed statuses are replaced as well, and server failures get the
// same text as bad input. The hidden detail is logged at Debug level alone, without the Error
// entry that to_response() makes.
std::string public_message(const OrlanError& error) {
  switch (error.kind()) {
    case OrlanErrorKind::InvalidInput:
    case OrlanErrorKind::Execution:
    case OrlanErrorKind::Serialization:
    case OrlanErrorKind::Bind:
    case OrlanErrorKind::Mcp:
    case OrlanErrorKind::Plugin:
    case OrlanErrorKind::Config:
    case OrlanErrorKind::TypedStatus:
    case OrlanErrorKind::TypedStatusWithHeaders:
    case OrlanErrorKind::Internal: {
      std::string detail = error.message();
      RUDIVIR_LOG(LogLevel::Debug, "rudivir_orlan::mcp", "orlan.mcp.redacted_detail", {"error", detail});
      return "Request rejected";
    }
    default:
      return error.message();
  }
}

// Writes `code` before `error`, the reverse of to_response(), which matters to anything comparing
// bodies byte for byte. The message is sent as given, with no redaction.
http::Response json_error_response(std::uint16_t status, std::string_view message, std::string_view code) {
  std::string body = "{";
  add_member(body, "code", code, true);
  add_member(body, "error", message, false);
  body.push_back('}');
  return http::Response::json(status, std::move(body));
}

// The reason reaches the client in full, so callers must pass text fit to be shown.
http::Response governance_block_response(std::string_view reason) {
  std::string body = "{";
  add_member(body, "error", "blocked", true);
  add_member(body, "reason", reason, false);
  body.push_back('}');
  return http::Response::json(403, std::move(body));
}

// Same body shape as the governance block, told apart by the `error` value and status 400.
http::Response malformed_request_response(std::string_view reason) {
  std::string body = "{";
  add_member(body, "error", "malformed_request", true);
  add_member(body, "reason", reason, false);
  body.push_back('}');
  return http::Response::json(400, std::move(body));
}

}  // namespace rudivir::orlan
