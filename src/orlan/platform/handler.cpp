/*
 * Carries a matched request to a value handler and turns the outcome into a response. Both
 * dispatch coroutines gather inputs, refuse reserved keys, fill declared parameters and run the
 * handler through guarded_call, but they answer differently: a handler route reports the error
 * itself, while an endpoint reports a fixed 500 and puts the detail in the log and on the event
 * bus. The route functions bind an entry to its dispatch coroutine. A worker cap, shared by
 * whatever is wrapped with it, bounds how many calls run at once.
 */
#include "orlan/platform/handler.h"

#include "core/async/semaphore.h"
#include "core/float_format.h"
#include "core/json.h"
#include "core/log.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "core/value_display.h"
#include "orlan/extract.h"
#include "orlan/json_body.h"
#include "orlan/value_bridge.h"
#include "redact/log_safety.h"

#include <chrono>
#include <cmath>

namespace rudivir::orlan {

namespace net = boost::asio;
using core::LogLevel;
using core::Value;
using core::ValueMap;

namespace {
constexpr std::string_view kTarget = "rudivir_orlan::orlan";
}

// --- parameter kinds --------------------------------------------------------------------

HandlerParamType HandlerParamType::optional(HandlerParamType inner) {
  HandlerParamType t(Kind::Optional);
  // The inner type is immutable behind a shared pointer, so copies of an Optional share it instead
  // of copying the chain.
  t.inner_ = std::make_shared<const HandlerParamType>(std::move(inner));
  return t;
}

std::expected<HandlerParamType, std::string> HandlerParamType::from_name(std::string_view name) {
  if (name == "str" || name == "string") return string();
  if (name == "int" || name == "integer") return integer();
  if (name == "float" || name == "number") return floating();
  if (name == "bool" || name == "boolean") return boolean();
  if (name == "dict" || name == "object") return object();
  if (name == "list" || name == "array") return array();
  if (name == "any") return any();
  return std::unexpected("unknown param type: " + std::string(name));
}

std::string_view HandlerParamType::json_type_name() const noexcept {
  // Walks through nested Optionals, so optional(optional(integer())) gives "integer". An Optional
  // without an inner type stops the walk and reads as "any".
  const HandlerParamType* t = this;
  while (t->kind_ == Kind::Optional && t->inner_) t = t->inner_.get();
  switch (t->kind_) {
    case Kind::String: return "string";
    case Kind::Integer: return "integer";
    case Kind::Float: return "number";
    case Kind::Boolean: return "boolean";
    case Kind::Object: return "object";
    case Kind::Array: return "array";
    case Kind::Optional:
    case Kind::Any: return "any";
  }
  return "any";
}

std::string_view method_text(MethodCode code) noexcept {
  switch (code) {
    case MethodCode::Get: return "GET";
    case MethodCode::Post: return "POST";
    case MethodCode::Put: return "PUT";
    case MethodCode::Delete: return "DELETE";
    case MethodCode::Patch: return "PATCH";
    case MethodCode::Head: return "HEAD";
    case MethodCode::Options: return "OPTIONS";
  }
  return "GET";
}

namespace {
class FnHandler final : public ValueHandler {
 public:
  FnHandler(ValueHandlerFn fn, std::vector<HandlerParam> params, bool legacy)
      : fn_(std::move(fn)), params_(std::move(params)), legacy_(legacy) {}
  net::awaitable<ValueResult> call(ValueMap inputs) override { return fn_(std::move(inputs)); }
  std::vector<HandlerParam> params() const override { return params_; }
  bool is_legacy() const override { return legacy_; }

 private:
  ValueHandlerFn fn_;
  std::vector<HandlerParam> params_;
  bool legacy_;
};
}  // namespace

std::shared_ptr<ValueHandler> value_handler(ValueHandlerFn fn, std::vector<HandlerParam> params, bool legacy) {
  return std::make_shared<FnHandler>(std::move(fn), std::move(params), legacy);
}

// --- the call step ----------------------------------------------------------------------

namespace {
// Steps 1 and 2 of the call: defaults, then required parameters.
std::expected<void, OrlanError> fill_params(const ValueHandler& handler, ValueMap& inputs) {
  // A key already in the inputs is left as sent. The default is tried before the required flag, so
  // a required parameter with a default is filled, not refused. The first missing one in
  // declaration order ends the loop; defaults inserted before it stay in the map, which the
  // callers then drop.
  for (auto& p : handler.params()) {
    if (inputs.contains(p.name)) continue;
    if (p.default_value) {
      inputs.insert(p.name, p.default_value->clone());
    } else if (p.required) {
      return std::unexpected(OrlanError::missing_param(p.name));
    }
  }
  return {};
}

// The await sits inside the try block, so an exception raised after the handler has suspended and
// resumed is caught as well as one thrown at once. The handler comes by reference: the caller must
// keep it alive until the result is there.
net::awaitable<ValueResult> guarded_call(ValueHandler& handler, ValueMap inputs) {
  try {
    co_return co_await handler.call(std::move(inputs));
  } catch (const std::exception& e) {
    // A handler that throws fails like one that returns an error; nothing escapes dispatch.
    co_return std::unexpected(OrlanError::internal(std::string("handler raised: ") + e.what()));
  }
}
}  // namespace

// Parameters are settled before the handler starts, so a missing one is reported without running
// any handler code.
net::awaitable<ValueResult> invoke_with_params(ValueHandler& handler, ValueMap inputs) {
  if (auto ok = fill_params(handler, inputs); !ok) co_return std::unexpected(std::move(ok.error()));
  co_return co_await guarded_call(handler, std::move(inputs));
}

// --- display text -----------------------------------------------------------------------

namespace {
void append_envelope_float(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
  } else if (std::isinf(f)) {
    out += f > 0 ? "Infinity" : "-Infinity";
  } else {
    core::append_display_float(out, f);
    // Whole numbers get a fraction so that they stay recognisable as floats: 3.0 becomes "3.0"
    // where an integer 3 reads "3", and 2.5 is left alone.
    if (f == std::trunc(f)) out += ".0";
  }
}
}  // namespace

std::string value_display_text(const Value& value) {
  std::string out;
  core::append_value_display(out, value, &append_envelope_float);
  return out;
}

// --- routes -----------------------------------------------------------------------------

namespace {

http::Response json_value_response(std::uint16_t status, const Value& body) {
  return http::Response::json(status, core::to_json(body));
}

http::Response internal_server_error() { return http::Response::json(500, R"({"error":"internal server error"})"); }

std::string new_request_id() {
  auto id = core::Uuid::new_v4();
  // When no UUID can be made the id is empty; the request goes on regardless.
  return id ? id->hyphenated() : std::string();
}

// Error texts may quote client input or a handler's detail; the event stream is mounted
// without authentication, so what reaches the bus is the log-safe rendering.
std::string event_safe(std::string_view text) { return redact::log_safe_error(redact::ErrorView{text, std::nullopt}); }

// The entry and the request are taken by value so that they live in the coroutine frame across
// every suspension; the handler reference passed on below depends on that.
net::awaitable<http::Response> dispatch_handler(std::shared_ptr<const HandlerEntry> entry, std::uint64_t fanout,
                                                http::Request request) {
  const std::string_view request_id = request_id_of(request);
  Value body = Value::empty_object();
  // Without a content type the body is not parsed and the inputs start empty, so declared defaults
  // and required parameters decide the outcome.
  if (request.headers.contains("content-type")) {
    auto parsed = http::json_body(request);
    if (!parsed) co_return std::move(parsed.error());
    body = std::move(*parsed);
  }
  // The reserved-key check has to come first, because the conversion after it consumes the body.
  if (auto ok = check_reserved_input_keys("http.handler", body); !ok) co_return to_response(ok.error(), request_id);
  auto inputs = json_to_value_map(std::move(body));
  if (!inputs) co_return to_response(inputs.error(), request_id);
  auto result = co_await invoke_with_params(*entry->handler, std::move(*inputs));
  if (!result) co_return to_response(result.error(), request_id);
  auto json = value_to_json_with_fanout(std::move(*result), 0, fanout);
  if (!json) co_return to_response(json.error(), request_id);
  co_return json_value_response(200, *json);
}

// A JSON member as an endpoint input: scalars as they are, containers as their compact text.
Value endpoint_input(const Value& member) {
  // A member such as {"tags": [1, 2]} reaches the handler as one string holding the array's JSON
  // text, not as a list.
  if (member.is_array() || member.is_object()) return Value(core::to_json(member));
  return member.clone();
}

net::awaitable<http::Response> dispatch_endpoint(std::shared_ptr<const EndpointEntry> entry,
                                                 std::shared_ptr<EventBus> events, http::Request request) {
  ValueMap inputs;
  if (auto q = request.query()) {
    for (auto& [k, v] : parse_query(*q, RepeatedName::LastWins)) inputs.insert(k, Value(v));
  }
  if (request.headers.contains("content-type")) {
    auto parsed = http::json_body(request);
    if (!parsed) co_return std::move(parsed.error());
    // A body that parses to something other than an object, such as an array, adds no inputs and
    // is not refused here.
    if (const ValueMap* obj = parsed->as_object()) {
      for (const auto& [k, v] : *obj) inputs.insert(k, endpoint_input(v));
    }
  }
  // Runs on the merged map, so names from the query and from the body are covered by one check.
  if (auto ok = check_reserved_input_map_keys("http.endpoint", inputs); !ok) co_return to_response(ok.error());
  // Without a bus the events are dropped and the request is served the same way.
  auto publish = [&](OrlanEvent e) {
    if (events) events->publish(std::move(e));
  };
  // The error layer's id when it gave one, so the events name the id the answer carries.
  std::string request_id(request_id_of(request));
  // An id made here serves the events alone; the responses and log lines below keep using the
  // request's own.
  if (request_id.empty()) request_id = new_request_id();
  // Parameters are filled here rather than through invoke_with_params so that a missing one gets
  // its own error answer instead of the fixed 500, and so that no HandlerCalled event precedes it.
  if (auto ok = fill_params(*entry->handler, inputs); !ok) {
    publish(OrlanEvent::handler_error(entry->path, request_id, event_safe(ok.error().message())));
    co_return to_response(ok.error(), request_id_of(request));
  }
  publish(OrlanEvent::handler_called(entry->path, request_id));
  // The steady clock keeps the duration right when the system time is adjusted.
  auto started = std::chrono::steady_clock::now();
  auto result = co_await guarded_call(*entry->handler, std::move(inputs));
  if (!result) {
    // The answer stays the fixed one; the cause (with a Python raise's class) goes to the log.
    log_server_failure(result.error(), request_id_of(request));
    publish(OrlanEvent::handler_error(entry->path, request_id, event_safe(result.error().message())));
    co_return internal_server_error();
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  // Published before the result is serialized, so the duration covers the handler alone, and a
  // result refused below has still been reported as completed. The cast truncates: 1.9 ms is
  // reported as 1.
  publish(OrlanEvent::handler_completed(
      entry->path, request_id,
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())));
  if (entry->json_response) {
    // The fan-out ceiling is fixed for endpoints, whereas handler routes receive theirs from the
    // caller.
    auto json = value_to_json_with_fanout(std::move(*result), 0, 65536);
    if (!json) {
      RUDIVIR_LOG(LogLevel::Warn, kTarget, "endpoint response serialization refused", {"path", entry->path},
                  {"error", json.error().message()}, {"request_id", request_id_of(request)});
      co_return internal_server_error();
    }
    co_return json_value_response(200, *json);
  }
  ValueMap envelope;
  envelope.insert("result", Value(value_display_text(*result)));
  co_return json_value_response(200, Value(std::move(envelope)));
}

}  // namespace

http::Handler handler_route(std::shared_ptr<const HandlerEntry> entry, std::uint64_t max_response_fanout) {
  // The lambda is not a coroutine itself: it starts one that copies the entry into its own frame,
  // so a request in flight does not depend on this closure staying alive.
  return [entry = std::move(entry), max_response_fanout](http::Request request) {
    return dispatch_handler(entry, max_response_fanout, std::move(request));
  };
}

http::Handler endpoint_route(std::shared_ptr<const EndpointEntry> entry, std::shared_ptr<EventBus> events) {
  return [entry = std::move(entry), events = std::move(events)](http::Request request) {
    return dispatch_endpoint(entry, events, std::move(request));
  };
}

Value handler_error_body(const pipeline::ErrorHandlerConfig& config, std::string_view error, std::string_view code,
                         std::optional<std::string_view> request_id) {
  ValueMap m;
  m.insert("error", Value(error));
  m.insert("code", Value(code));
  // Needs both the setting and an id; otherwise the member is absent rather than null.
  if (request_id && config.include_request_id) m.insert("request_id", Value(*request_id));
  return Value(std::move(m));
}

// --- worker cap -------------------------------------------------------------------------

namespace internal {
struct WorkerCap {
  explicit WorkerCap(std::uint64_t permits) : semaphore(static_cast<std::size_t>(permits)) {}
  core::async::Semaphore semaphore;
};
}  // namespace internal

WorkerCap make_worker_cap(std::uint64_t permits) { return std::make_shared<internal::WorkerCap>(permits); }

namespace {
net::awaitable<http::Response> limited(http::Handler inner, WorkerCap cap, http::Request request) {
  // The permit must stay a named local: it is held until the inner response is ready, and a
  // discarded result would give it back before the route ran. A failed acquire answers 503 without
  // calling the route.
  auto permit = co_await cap->semaphore.acquire();
  if (!permit) co_return http::Response::json(503, R"({"error":"service unavailable"})");
  co_return co_await inner(std::move(request));
}
}  // namespace

// The cap is shared, not copied: two routes wrapped with one cap of 4 permits run at most 4
// requests between them.
http::Handler limit_concurrency(http::Handler inner, const WorkerCap& cap) {
  return [inner = std::move(inner), cap](http::Request request) { return limited(inner, cap, std::move(request)); };
}

net::awaitable<ValueResult> invoke_with_cap(const WorkerCap& cap, std::shared_ptr<ValueHandler> handler,
                                            core::ValueMap inputs) {
  // Declared outside the block so that the permit outlives it and is held while the handler runs.
  std::optional<core::async::SemaphorePermit> permit;
  if (cap) {
    // The cap arrives by reference, so this copy keeps the semaphore alive while the coroutine
    // waits for a permit.
    WorkerCap held = cap;
    auto acquiring = held->semaphore.acquire();
    auto acquired = co_await std::move(acquiring);
    if (!acquired) co_return std::unexpected(OrlanError::internal("service unavailable: the worker cap is closed"));
    permit = std::move(*acquired);
  }
  auto running = invoke_with_params(*handler, std::move(inputs));
  co_return co_await std::move(running);
}

}  // namespace rudivir::orlan
