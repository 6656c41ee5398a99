// JSON-RPC 2.0 messages: the request identifier (JsonRpcId), requests and notifications
// (JsonRpcRequest), responses (JsonRpcResponse), error objects (JsonRpcError) with the
// five standard ones, their JSON text forms, and classify_jsonrpc_message, which tells a
// transport whether a message it is about to send awaits a response and under which id.
//
// Records are written compactly with their members in declaration order; JSON values
// inside them (params, result, data) are held as core::JsonText, so integers stay exact
// over the signed and unsigned 64-bit ranges, with object members sorted by name. Reading refuses
// unknown and repeated members, reads a null optional member as absent, and also takes
// the positional array form. Errors carry the JSON reader's texts and positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "core/json_text.h"
#include "core/record.h"
#include "core/value.h"

namespace rudivir::mcp {

class JsonRpcId {
 public:
  JsonRpcId() : value_(std::int64_t{0}) {}
  static JsonRpcId number(std::int64_t n) { return JsonRpcId(n); }
  static JsonRpcId string(std::string s) { return JsonRpcId(std::move(s)); }
  // An integer Value becomes a number, a string a string; anything else fails with
  // "id must be int or str".
  static std::expected<JsonRpcId, std::string> from_value(const core::Value& v);

  bool is_number() const noexcept { return value_.index() == 0; }
  bool is_string() const noexcept { return value_.index() == 1; }
  // The payload of the form the id has (0 / empty for the other form).
  std::int64_t as_number() const noexcept { return is_number() ? std::get<0>(value_) : 0; }
  std::string_view as_string() const noexcept { return is_string() ? std::string_view(std::get<1>(value_)) : ""; }

  // The id alone as JSON text: 7 or "abc".
  std::string to_json() const;
  static std::expected<JsonRpcId, core::JsonError> from_json(std::string_view text);
  core::Value to_value() const;

  friend bool operator==(const JsonRpcId&, const JsonRpcId&) = default;

 private:
  explicit JsonRpcId(std::int64_t n) : value_(n) {}
  explicit JsonRpcId(std::string s) : value_(std::move(s)) {}
  std::variant<std::int64_t, std::string> value_;
};

struct JsonRpcError {
  static constexpr std::int32_t PARSE_ERROR = -32700;
  static constexpr std::int32_t INVALID_REQUEST = -32600;
  static constexpr std::int32_t METHOD_NOT_FOUND = -32601;
  static constexpr std::int32_t INVALID_PARAMS = -32602;
  static constexpr std::int32_t INTERNAL_ERROR = -32603;

  std::int32_t code = 0;
  std::string message;
  std::optional<core::JsonText> data;

  static JsonRpcError parse_error();
  static JsonRpcError invalid_request(std::optional<core::JsonText> data = std::nullopt);
  // "Method not found: <method>".
  static JsonRpcError method_not_found(std::string_view method);
  static JsonRpcError invalid_params(std::string message);
  static JsonRpcError internal_error(std::string message);

  std::string to_json() const;
  static std::expected<JsonRpcError, core::JsonError> from_json(std::string_view text);
  // The same document as a JSON value.
  core::Value to_value() const;

  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

struct JsonRpcRequest {
  std::string jsonrpc = "2.0";
  std::string method;
  std::optional<core::JsonText> params;
  std::optional<JsonRpcId> id;

  static JsonRpcRequest request(std::string method, std::optional<core::JsonText> params, JsonRpcId id);
  // A request without id.
  static JsonRpcRequest notification(std::string method, std::optional<core::JsonText> params = std::nullopt);
  bool is_notification() const noexcept { return !id.has_value(); }

  std::string to_json() const;
  static std::expected<JsonRpcRequest, core::JsonError> from_json(std::string_view text);
  core::Value to_value() const;

  friend bool operator==(const JsonRpcRequest&, const JsonRpcRequest&) = default;
};

// The text of JsonRpcRequest::request(method, params, id).to_json() with `params` given
// as normalised JSON text, written into `out` (its text replaced, its capacity reused).
void write_request_into(std::string& out, std::string_view method, std::optional<std::string_view> params,
                        const JsonRpcId& id);
// The same with the params' normalised text appended by `append_params` (about
// `params_bytes` of it), so a large one is written once, straight into the message.
void write_request_into(std::string& out, std::string_view method, std::size_t params_bytes,
                        const std::function<void(std::string&)>& append_params, const JsonRpcId& id);

// The text of JsonRpcResponse::success(id, result).to_json() up to its result, appended
// to `out`: the caller appends the result's normalised text and then a closing '}'. Lets a
// large result be written straight into the reply instead of being copied into it.
void append_success_head(std::string& out, const std::optional<JsonRpcId>& id);

struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  std::optional<JsonRpcId> id;  // written as null when absent
  std::optional<core::JsonText> result;  // a null result reads as absent
  std::optional<JsonRpcError> error;

  static JsonRpcResponse success(std::optional<JsonRpcId> id, core::JsonText result);
  static JsonRpcResponse failure(std::optional<JsonRpcId> id, JsonRpcError error);
  bool is_success() const noexcept { return result.has_value(); }
  bool is_error() const noexcept { return error.has_value(); }

  // Exactly one of result and error: otherwise "JsonRpcResponse cannot have both result
  // and error" / "JsonRpcResponse must have either result or error".
  std::expected<void, std::string_view> validate() const;

  std::string to_json() const;
  static std::expected<JsonRpcResponse, core::JsonError> from_json(std::string_view text);
  core::Value to_value() const;

  friend bool operator==(const JsonRpcResponse&, const JsonRpcResponse&) = default;
};

// How a peer will treat an outbound message.
struct JsonRpcMessageClass {
  enum class Kind : std::uint8_t {
    AwaitsResponse,  // a request: the reply carries `id`
    NoResponse,      // a notification, or a response to the peer
    Unrecognised,
  };
  Kind kind = Kind::Unrecognised;
  // A copy of the message's "id" member, whatever its JSON type (AwaitsResponse only).
  core::Value id;

  static JsonRpcMessageClass awaits_response(core::Value id) { return {Kind::AwaitsResponse, std::move(id)}; }
  static JsonRpcMessageClass no_response() { return {Kind::NoResponse, {}}; }
  static JsonRpcMessageClass unrecognised() { return {Kind::Unrecognised, {}}; }
  friend bool operator==(const JsonRpcMessageClass&, const JsonRpcMessageClass&) = default;
};

// The members a message is routed by, read from its text without building the rest: the
// whole text is checked as JSON all the same (nullopt when it is not). Of repeated
// members the last counts.
struct JsonRpcMembers {
  bool object = false;  // false: valid JSON of another type
  bool has_method = false;
  std::optional<std::string> method;  // when "method" is a string
  std::optional<core::Value> id;      // any JSON type, null included
  bool has_result = false;
  bool has_error = false;
};
std::optional<JsonRpcMembers> skim_jsonrpc_members(std::string_view text);

// Looks only at the members "method", "id", "result" and "error" of one JSON object (the
// last of repeated members counts); never fails: anything unreadable is Unrecognised.
JsonRpcMessageClass classify_jsonrpc_message(std::string_view text);

}  // namespace rudivir::mcp

template <>
struct std::hash<rudivir::mcp::JsonRpcId> {
  std::size_t operator()(const rudivir::mcp::JsonRpcId& id) const noexcept;
};

namespace rudivir::core {

template <>
struct JsonCodec<mcp::JsonRpcId> {
  static JsonResult read(JsonReader& r, mcp::JsonRpcId& out);
  static void write(JsonWriter& w, const mcp::JsonRpcId& id);
};
template <>
struct JsonCodec<mcp::JsonRpcError> {
  static JsonResult read(JsonReader& r, mcp::JsonRpcError& out);
  static void write(JsonWriter& w, const mcp::JsonRpcError& e);
};
template <>
struct JsonCodec<mcp::JsonRpcRequest> {
  static JsonResult read(JsonReader& r, mcp::JsonRpcRequest& out);
  static void write(JsonWriter& w, const mcp::JsonRpcRequest& req);
};
template <>
struct JsonCodec<mcp::JsonRpcResponse> {
  static JsonResult read(JsonReader& r, mcp::JsonRpcResponse& out);
  static void write(JsonWriter& w, const mcp::JsonRpcResponse& resp);
};

}  // namespace rudivir::core
