// OrlanError: the one error of the service platform, its stable codes and display texts,
// and its conversion into an HTTP answer; plus the small JSON answers the platform sends.
//
//   OrlanError e = OrlanError::handler_not_found("greet");
//   e.code()      // "HANDLER_NOT_FOUND"
//   e.message()   // "handler not found: greet"
//   http::Response r = to_response(e);   // 404 {"error":"handler not found: greet","code":"HANDLER_NOT_FOUND"}
//
// Server-side kinds answer "internal server error" and the redacted client kinds
// "Request rejected"; their detail goes only to the log.
#pragma once

#include "orlan/http.h"
#include "runtime/runtime_error.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudivir::orlan {

enum class OrlanErrorKind : std::uint8_t {
  HandlerNotFound,
  InvalidInput,
  MissingParam,
  DuplicateHandler,
  Execution,
  Serialization,
  Bind,
  Mcp,
  Plugin,
  Config,
  RouteConflict,
  AuthRequired,
  Forbidden,
  DepthExceeded,
  FanoutExceeded,
  ReservedInputKey,
  TypedStatus,
  TypedStatusWithHeaders,
  Internal,
};

enum class FanoutUnit : std::uint8_t { ArrayElements, ObjectKeys };

class OrlanError {
 public:
  using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

  static OrlanError handler_not_found(std::string t) { return text_kind(OrlanErrorKind::HandlerNotFound, std::move(t)); }
  static OrlanError invalid_input(std::string t) { return text_kind(OrlanErrorKind::InvalidInput, std::move(t)); }
  static OrlanError missing_param(std::string t) { return text_kind(OrlanErrorKind::MissingParam, std::move(t)); }
  static OrlanError duplicate_handler(std::string t) { return text_kind(OrlanErrorKind::DuplicateHandler, std::move(t)); }
  static OrlanError execution(runtime::RuntimeError error);
  static OrlanError serialization(std::string t) { return text_kind(OrlanErrorKind::Serialization, std::move(t)); }
  static OrlanError bind(std::string t) { return text_kind(OrlanErrorKind::Bind, std::move(t)); }
  static OrlanError mcp(std::string t) { return text_kind(OrlanErrorKind::Mcp, std::move(t)); }
  static OrlanError plugin(std::string t) { return text_kind(OrlanErrorKind::Plugin, std::move(t)); }
  static OrlanError config(std::string t) { return text_kind(OrlanErrorKind::Config, std::move(t)); }
  static OrlanError route_conflict(std::string t) { return text_kind(OrlanErrorKind::RouteConflict, std::move(t)); }
  static OrlanError auth_required(std::string t) { return text_kind(OrlanErrorKind::AuthRequired, std::move(t)); }
  static OrlanError forbidden(std::string t) { return text_kind(OrlanErrorKind::Forbidden, std::move(t)); }
  static OrlanError depth_exceeded(std::string context, std::uint64_t limit);
  static OrlanError fanout_exceeded(std::string context, std::uint64_t limit, FanoutUnit unit);
  static OrlanError reserved_input_key(std::string key) { return text_kind(OrlanErrorKind::ReservedInputKey, std::move(key)); }
  static OrlanError typed_status(std::uint16_t status, std::string body);
  static OrlanError typed_status_with_headers(std::uint16_t status, std::string body, HeaderPairs headers);
  static OrlanError internal(std::string t) { return text_kind(OrlanErrorKind::Internal, std::move(t)); }

  OrlanErrorKind kind() const noexcept { return kind_; }
  // The carried text: the detail, the walk context, the key or the typed body.
  const std::string& text() const noexcept { return text_; }
  std::uint64_t limit() const noexcept { return limit_; }
  FanoutUnit unit() const noexcept { return unit_; }
  std::uint16_t carried_status() const noexcept { return status_; }
  const HeaderPairs& headers() const noexcept { return headers_; }
  // The run's error of an Execution error.
  const runtime::RuntimeError* runtime_error() const noexcept { return execution_.get(); }

  std::string_view code() const noexcept;
  // The HTTP status: fixed per kind; the typed kinds use their own when within 100..999.
  std::uint16_t status() const noexcept;
  // The display text.
  std::string message() const;

  friend bool operator==(const OrlanError&, const OrlanError&) = default;

 private:
  static OrlanError text_kind(OrlanErrorKind kind, std::string text) {
    OrlanError e;
    e.kind_ = kind;
    e.text_ = std::move(text);
    return e;
  }
  OrlanErrorKind kind_ = OrlanErrorKind::Internal;
  std::string text_;
  std::uint64_t limit_ = 0;
  FanoutUnit unit_ = FanoutUnit::ArrayElements;
  std::uint16_t status_ = 0;
  HeaderPairs headers_;
  std::shared_ptr<const runtime::RuntimeError> execution_;
};

// Most header pairs one typed answer adds; later pairs are skipped.
inline constexpr std::size_t kMaxCarriedHeaders = 64;

// The answer for an error; never fails. Logs server-side and redacted kinds on
// "rudivir_orlan::error".
http::Response to_response(const OrlanError& error);
// The same, for the request whose id is `request_id` (see request_id_of): the ERROR record
// of a server-side kind carries it in its `request_id` field.
http::Response to_response(const OrlanError& error, std::string_view request_id);

// The id the error layer gave the request, empty when it gave none (no error layer, or no
// entropy for one).
std::string_view request_id_of(const http::Request& request) noexcept;

// The ERROR record "orlan.api_error status=5xx" of a server-side failure, on
// "rudivir_orlan::error": the error's display text (with the exception's class for a Python
// raise), its code and, when not empty, the request id the answer carries.
void log_server_failure(const OrlanError& error, std::string_view request_id);

// The text an MCP client may see: "Request rejected" for the kinds that may carry internal
// detail (invalid input, execution, serialization, bind, MCP, plugin, configuration, typed
// status, internal), whose display text goes to a debug event; the display text otherwise.
std::string public_message(const OrlanError& error);

// {"code": code, "error": message} with the given status.
http::Response json_error_response(std::uint16_t status, std::string_view message, std::string_view code);
// 403 {"error":"blocked","reason": reason}.
http::Response governance_block_response(std::string_view reason);
// 400 {"error":"malformed_request","reason": reason}.
http::Response malformed_request_response(std::string_view reason);

}  // namespace rudivir::orlan
