// Handlers of the platform and their dispatch: declared parameters, value handlers, the
// registered handler, endpoint and extractor-based entries, the per-request path from a
// matched route to a handler and back, and the error body of the error-handler settings.
//
//   auto h = value_handler([](core::ValueMap in) -> awaitable<std::expected<core::Value, OrlanError>> {
//     co_return core::Value(in.get("name") ? ... );
//   }, {HandlerParam::of("name", HandlerParamType::string())});
//   router.post("/api/greet", handler_route(std::make_shared<HandlerEntry>(HandlerEntry{"greet", h}), 65536));
#pragma once

#include "core/value.h"
#include "orlan/events.h"
#include "orlan/guard.h"
#include "orlan/orlan_error.h"
#include "orlan/pipeline/config.h"
#include "orlan/router.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::orlan {

// A parameter kind. Optional wraps exactly one inner kind.
class HandlerParamType {
 public:
  enum class Kind : std::uint8_t { String, Integer, Float, Boolean, Object, Array, Optional, Any };
  static HandlerParamType string() { return HandlerParamType(Kind::String); }
  static HandlerParamType integer() { return HandlerParamType(Kind::Integer); }
  static HandlerParamType floating() { return HandlerParamType(Kind::Float); }
  static HandlerParamType boolean() { return HandlerParamType(Kind::Boolean); }
  static HandlerParamType object() { return HandlerParamType(Kind::Object); }
  static HandlerParamType array() { return HandlerParamType(Kind::Array); }
  static HandlerParamType any() { return HandlerParamType(Kind::Any); }
  static HandlerParamType optional(HandlerParamType inner);
  // The Python names: "str"/"string", "int"/"integer", "float"/"number", "bool"/"boolean",
  // "dict"/"object", "list"/"array", "any"; anything else is "unknown param type: <text>".
  static std::expected<HandlerParamType, std::string> from_name(std::string_view name);

  Kind kind() const noexcept { return kind_; }
  const HandlerParamType* inner() const noexcept { return inner_.get(); }
  // "string", "integer", "number", "boolean", "object", "array", "any"; Optional its inner's.
  std::string_view json_type_name() const noexcept;

 private:
  explicit HandlerParamType(Kind k) : kind_(k) {}
  Kind kind_;
  std::shared_ptr<const HandlerParamType> inner_;
};

struct HandlerParam {
  std::string name;
  HandlerParamType param_type = HandlerParamType::string();
  bool required = true;
  std::optional<std::string> description;
  // Inserted by dispatch when the input is absent.
  std::optional<core::Value> default_value;

  static HandlerParam of(std::string name, HandlerParamType type, bool required = true,
                         std::optional<std::string> description = std::nullopt) {
    return HandlerParam{std::move(name), std::move(type), required, std::move(description), std::nullopt};
  }
};

using ValueResult = std::expected<core::Value, OrlanError>;

class ValueHandler {
 public:
  virtual ~ValueHandler() = default;
  virtual boost::asio::awaitable<ValueResult> call(core::ValueMap inputs) = 0;
  virtual std::vector<HandlerParam> params() const = 0;
  // True for the legacy ValueMap -> Value shape; registration warns about it once.
  virtual bool is_legacy() const { return false; }
};

using ValueHandlerFn = std::function<boost::asio::awaitable<ValueResult>(core::ValueMap)>;
std::shared_ptr<ValueHandler> value_handler(ValueHandlerFn fn, std::vector<HandlerParam> params = {},
                                            bool legacy = false);

// HTTP method codes of route-style registrations.
enum class MethodCode : std::uint8_t { Get = 0, Post, Put, Delete, Patch, Head, Options };
// "GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS".
std::string_view method_text(MethodCode code) noexcept;

struct HandlerEntry {
  std::string name;
  std::shared_ptr<ValueHandler> handler;
  std::optional<std::string> description;
  std::optional<AuthGuard> guard;
};

struct EndpointEntry {
  std::string path;
  std::vector<MethodCode> methods;
  std::shared_ptr<ValueHandler> handler;
  std::optional<AuthGuard> guard;
  // The result as the JSON body; otherwise {"result": <display text>}.
  bool json_response = false;
};

// An extractor-based registration: the handler reads the whole request itself.
struct ExtractHandlerEntry {
  enum class Kind : std::uint8_t { Handler, Endpoint };
  std::string name;
  // Served at "/api/<name>" by POST when absent.
  std::optional<std::string> path;
  // POST alone when empty.
  std::vector<MethodCode> methods;
  std::optional<std::string> description;
  Kind kind = Kind::Handler;
  http::Handler handler;
};

// Fills declared defaults, refuses a missing required parameter (MISSING_PARAM), calls.
boost::asio::awaitable<ValueResult> invoke_with_params(ValueHandler& handler, core::ValueMap inputs);

// POST /api/{name}: JSON body (none without a content type) to inputs within the value
// bridge's ceilings, the call, the result as JSON within `max_response_fanout`.
http::Handler handler_route(std::shared_ptr<const HandlerEntry> entry, std::uint64_t max_response_fanout);
// A route-style endpoint: query and body members as inputs, HandlerCalled / Completed /
// Error events on `events`, 500 {"error":"internal server error"} when the handler fails.
http::Handler endpoint_route(std::shared_ptr<const EndpointEntry> entry, std::shared_ptr<EventBus> events);

// The legacy envelope's text of a value: null, true, 3, 3.0, NaN, Infinity, "text"
// (unescaped), <2 bytes>, [1, 2], {"k": 1}.
std::string value_display_text(const core::Value& value);

// {"code", "error"} and, when asked for and given, "request_id".
core::Value handler_error_body(const pipeline::ErrorHandlerConfig& config, std::string_view error,
                               std::string_view code, std::optional<std::string_view> request_id);

// Wraps a route in a concurrency limit over a shared semaphore: a request waits for a permit
// and holds it until its response is produced.
namespace internal {
struct WorkerCap;
}
using WorkerCap = std::shared_ptr<internal::WorkerCap>;
WorkerCap make_worker_cap(std::uint64_t permits);
http::Handler limit_concurrency(http::Handler inner, const WorkerCap& cap);
// invoke_with_params holding one permit of `cap` (none: no limit) while the handler runs.
boost::asio::awaitable<ValueResult> invoke_with_cap(const WorkerCap& cap, std::shared_ptr<ValueHandler> handler,
                                                    core::ValueMap inputs);

}  // namespace rudivir::orlan
