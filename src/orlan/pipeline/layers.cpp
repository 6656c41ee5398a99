/*
 * Builds the layers that wrap an HTTP handler: size and rate limits, CORS, response headers,
 * logging, error rewriting, origin check and audit. Each factory returns a function from an inner
 * handler to a coroutine that answers at once or awaits the inner handler and then edits or
 * records its response. Settings and counters are captured by value or through shared pointers, so
 * they outlive the factory call. The request is moved inward, so whatever is needed afterwards is
 * copied or shared first. The error and audit layers also hand objects inward through the
 * request's extensions.
 */
#include "core/log.h"
#include "orlan/pipeline/text.h"
#include "core/uuid.h"
#include "orlan/pipeline/auth.h"
#include "orlan/pipeline/stack.h"

#include <atomic>
#include <chrono>
#include <charconv>

namespace rudivir::orlan::pipeline {

namespace {

using boost::asio::awaitable;
using core::LogLevel;

constexpr std::string_view kTraceTarget = "rudivir_orlan::middleware::trace";
constexpr std::string_view kRateTarget = "rudivir_orlan::middleware::rate_limit";
constexpr std::string_view kCsrfTarget = "rudivir_orlan::middleware::csrf";
constexpr std::string_view kAuditTarget = "rudivir_orlan::middleware::audit_mw";
constexpr std::string_view kErrorTarget = "rudivir_orlan::middleware::error_handler";

// Tab and visible ASCII only.

std::optional<std::uint64_t> parse_content_length(std::string_view v) noexcept {
  // "+12" reads as 12. An empty value, trailing text as in "12x" or a number beyond 64 bits gives
  // nullopt, and the caller then goes by its own limit alone.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

std::uint64_t unix_now() noexcept {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge one.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

http::Response too_large() { return http::Response::text(413, "length limit exceeded"); }

}  // namespace

// Checks the declared length first and the buffered size second. The limit is inclusive: a body of
// exactly max_bytes passes.
http::Layer body_limit_layer(std::uint64_t max_bytes) {
  return [max_bytes](http::Handler inner) -> http::Handler {
    return [max_bytes, inner = std::move(inner)](http::Request req) -> awaitable<http::Response> {
      std::uint64_t cap = max_bytes;
      if (auto cl = req.headers.get("content-length")) {
        if (auto declared = parse_content_length(*cl)) {
          if (*declared > max_bytes) co_return too_large();
          // The declared length tightens the limit: with max_bytes 100 and a declared 10, a body
          // of 12 bytes gets 413.
          cap = *declared;
        }
      }
      // The body is already buffered: a body longer than allowed fails as its read would.
      if (req.body.size() > cap) co_return too_large();
      co_return co_await inner(std::move(req));
    };
  };
}

// A fixed-window counter shared by all requests through this layer, not kept per client. With
// max_requests 100, requests 1 to 100 of a window pass and number 101 gets 429; refused requests
// go on counting. A new window opens with the first request after the old one has expired, not on
// a clock boundary.
http::Layer stack_rate_limit_layer(const RateLimitConfig& config) {
  struct State {
    std::uint64_t max_requests;
    std::uint64_t window_secs;
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> window_start;
  };
  // The values follow the member order: limit, window length, a count of zero, and the current
  // second as the start of the first window.
  auto state = std::make_shared<State>(config.max_requests, config.window_secs, 0, unix_now());
  return [state](http::Handler inner) -> http::Handler {
    return [state, inner = std::move(inner)](http::Request req) -> awaitable<http::Response> {
      std::uint64_t now = unix_now();
      std::uint64_t start = state->window_start.load(std::memory_order_acquire);
      // If the clock steps back, the subtraction would wrap; it counts as no time elapsed and the
      // window stays open.
      std::uint64_t elapsed = now > start ? now - start : 0;
      bool allowed;
      // When several requests see the window expired, the exchange lets one of them open the new
      // window and be its first; the others fail it and count through fetch_add.
      if (elapsed >= state->window_secs && state->window_start.compare_exchange_strong(start, now)) {
        state->count.store(1, std::memory_order_release);
        allowed = true;
      } else {
        // fetch_add returns the old count, so the +1 includes this request: with a limit of 100,
        // an old value of 99 passes and 100 does not.
        allowed = state->count.fetch_add(1, std::memory_order_acq_rel) + 1 <= state->max_requests;
      }
      if (!allowed) {
        RUDIVIR_LOG(LogLevel::Warn, kRateTarget, "rate limit exceeded");
        http::Response r = http::Response::json(429, R"({"error":"rate limit exceeded","code":"RATE_LIMIT_EXCEEDED"})");
        r.headers.set("retry-after", "60");
        co_return r;
      }
      co_return co_await inner(std::move(req));
    };
  };
}

// The settings are checked once, so a bad list is an error when the layer is built and not on some
// later request. With allow_any_origin the list is neither checked nor consulted.
std::expected<http::Layer, OrlanError> cors_layer(const CorsSettings& settings) {
  auto fail = [](std::string why) { return std::unexpected(OrlanError::internal("CORS configuration error: " + why)); };
  bool any = settings.allow_any_origin;
  if (!any) {
    for (const auto& o : settings.allowed_origins) {
      if (!http::valid_header_value(o)) return fail("invalid CORS origin: " + o);
      // "*" is no origin a browser sends; listed beside others it would silently mean
      // either nothing or everything.
      if (o == "*") return fail("\"*\" cannot be listed beside other origins");
    }
  }
  // Browsers ignore "*" methods and headers on credentialed requests.
  if (settings.allow_credentials) return fail("allow_credentials cannot be combined with wildcard methods and headers");
  // Holds copies, so the handlers do not depend on the caller's settings object; the max age is
  // turned into text once.
  struct State {
    std::vector<std::string> origins;
    bool any;
    std::string max_age;
  };
  auto state = std::make_shared<const State>(State{settings.allowed_origins, any, std::to_string(settings.max_age_secs)});
  return [state](http::Handler inner) -> http::Handler {
    return [state, inner = std::move(inner)](http::Request req) -> awaitable<http::Response> {
      std::optional<std::string> allow;
      if (auto origin = req.headers.get("origin")) {
        if (state->any) {
          allow = "*";
        } else {
          for (const auto& o : state->origins) {
            if (o == *origin) {
              allow = o;
              break;
            }
          }
        }
      }
      // An OPTIONS request without the request-method header is no preflight and reaches the inner
      // handler. A real preflight is answered here, and nothing further in sees it.
      bool preflight = req.method == "OPTIONS" && req.headers.contains("access-control-request-method");
      http::Response r;
      if (preflight) {
        r = http::Response::empty(200);
        r.headers.set("access-control-allow-methods", "*");
        r.headers.set("access-control-allow-headers", "*");
        r.headers.set("access-control-max-age", state->max_age);
      } else {
        r = co_await inner(std::move(req));
      }
      if (allow) r.headers.set("access-control-allow-origin", *allow);
      // Caches must keep answers for different origins apart. This goes out even when no origin
      // matched, or a stored answer without the allow header could be served to a listed origin.
      r.headers.add("vary", "origin, access-control-request-method, access-control-request-headers");
      co_return r;
    };
  };
}

// The header is set after the inner handler has answered, so this value replaces one the handler
// gave under the same name. Both strings are copied for each wrapped handler, because the layer
// function can be applied more than once.
http::Layer response_header_layer(std::string name, std::string value) {
  return [name = std::move(name), value = std::move(value)](http::Handler inner) -> http::Handler {
    return [name, value, inner = std::move(inner)](http::Request req) -> awaitable<http::Response> {
      http::Response r = co_await inner(std::move(req));
      r.headers.set(name, value);
      co_return r;
    };
  };
}

// The span is made before the request is moved, while method and target can still be read from it.
// The latency covers everything inside this layer, and a status of 500 or more adds an Error
// record to the Debug one.
http::Layer request_logging_layer() {
  return [](http::Handler inner) -> http::Handler {
    return [inner = std::move(inner)](http::Request req) -> awaitable<http::Response> {
      // Headers are never recorded: they carry credentials.
      core::LogSpan span(LogLevel::Debug, kTraceTarget, "request",
                         {{"method", req.method}, {"uri", req.target}, {"version", req.version}});
      RUDIVIR_LOG_IN(span.data(), LogLevel::Debug, kTraceTarget, "started processing request");
      auto start = std::chrono::steady_clock::now();
      http::Response r = co_await inner(std::move(req));
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      RUDIVIR_LOG_IN(span.data(), LogLevel::Debug, kTraceTarget, "finished processing request", {"latency_ms", ms},
                     {"status", r.status});
      if (r.status >= 500) {
        RUDIVIR_LOG_IN(span.data(), LogLevel::Error, kTraceTarget, "response failed", {"latency_ms", ms},
                       {"status", r.status});
      }
      co_return r;
    };
  };
}

// A response outside 500 to 599 keeps its status and body. One inside that range is dropped,
// headers included, and rebuilt with a fixed message, so internal error text does not reach the
// client. x-orlan-error-class is a signal between layers: it is removed from passing responses and
// not copied into rebuilt ones.
http::Layer error_handler_layer(std::shared_ptr<const ErrorHandlerConfig> config) {
  return [config](http::Handler inner) -> http::Handler {
    return [config, inner = std::move(inner)](http::Request req) -> awaitable<http::Response> {
      // Without entropy no id can be minted; the answer then goes out without one. The id
      // also goes inward on the request (replacing whatever a client or an outer layer put
      // there), so the records of a failure can name it.
      static const std::string kNoId;
      std::shared_ptr<http::RequestId> given;
      if (auto id = core::Uuid::new_v4()) {
        given = std::make_shared<http::RequestId>(http::RequestId{id->hyphenated()});
        req.extensions.insert_shared(given);
      }
      // Refers into the shared RequestId, which `given` keeps alive after the request has been
      // moved away.
      const std::string& request_id = given ? given->value : kNoId;
      http::Response r = co_await inner(std::move(req));
      if (r.status < 500 || r.status > 599) {
        if (config->include_request_id && !request_id.empty()) r.headers.set("x-request-id", request_id);
        r.headers.remove("x-orlan-error-class");
        co_return r;
      }
      std::uint16_t status = r.status;
      std::string code = "INTERNAL_ERROR";
      auto cls = r.headers.get("x-orlan-error-class");
      if (!config->status_overrides.empty() && cls && plain_ascii(*cls)) {
        RUDIVIR_LOG(LogLevel::Debug, kErrorTarget, "consulting status_overrides for caught 5xx", {"request_id", request_id});
        // The first entry with the class name wins. Its code is always taken, its status only from
        // 100 to 999: an entry {"Busy", 0, "BUSY"} on a 503 answers 503 with the code BUSY.
        for (const auto& o : config->status_overrides) {
          if (o.class_name == *cls) {
            code = o.code;
            if (o.status >= 100 && o.status <= 999) status = o.status;
            break;
          }
        }
      }
      std::string body = json_error_response(status, "Internal server error", code).body;
      if (config->include_request_id) {
        // Reopens the finished object to append a member: {...} becomes {...,"request_id":"..."}.
        // This needs json_error_response to end its body with the closing brace. The id needs no
        // escaping, as a hyphenated UUID holds just hex digits and hyphens.
        body.pop_back();
        body += ",\"request_id\":\"" + request_id + "\"}";
      }
      http::Response out = http::Response::json(status, std::move(body));
      if (!request_id.empty()) out.headers.set("x-request-id", request_id);
      co_return out;
    };
  };
}

std::optional<std::string_view> request_origin(const http::Headers& headers) noexcept {
  if (auto o = headers.get("origin"); o && plain_ascii(*o)) return *o;
  if (auto ref = headers.get("referer"); ref && plain_ascii(*ref)) {
    auto scheme = ref->find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    auto slash = ref->find('/', scheme + 3);
    if (slash == std::string_view::npos) return std::nullopt;
    return ref->substr(0, slash);
  }
  return std::nullopt;
}

http::Layer csrf_layer(std::shared_ptr<const CsrfConfig> config) {
  return [config](http::Handler inner) -> http::Handler {
    return [config, inner = std::move(inner)](http::Request req) -> awaitable<http::Response> {
      // These three methods pass unchecked, so their handlers must not change state.
      if (!config->enabled || req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") {
        co_return co_await inner(std::move(req));
      }
      auto origin = request_origin(req.headers);
      // The origin must equal a listed one byte for byte. A request that offers neither usable
      // header falls through to the refusal.
      if (origin) {
        for (const auto& allowed : config->allowed_origins) {
          if (allowed == *origin) co_return co_await inner(std::move(req));
        }
      }
      RUDIVIR_LOG(LogLevel::Warn, kCsrfTarget, "CSRF validation failed: origin not in allowed list", {"method", req.method},
                  {"origin", origin ? *origin : std::string_view("none")});
      co_return json_error_response(403, "CSRF validation failed", "CSRF_REJECTED");
    };
  };
}

// Writes one event once the response is known, so refusals by layers further in are recorded too.
// verified_actor chooses the source of the actor: a VerifiedCaller filled in further inside, or
// the x-user-id header.
http::Layer audit_layer(std::shared_ptr<const AuditMiddlewareConfig> config, bool verified_actor) {
  return [config, verified_actor](http::Handler inner) -> http::Handler {
    return [config, verified_actor, inner = std::move(inner)](http::Request req) -> awaitable<http::Response> {
      bool read = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
      // Reads and writes are switched separately; a method outside the three above counts as a
      // write.
      if (!config->enabled || (read ? !config->log_reads : !config->log_writes)) {
        co_return co_await inner(std::move(req));
      }
      // CONNECT's authority form has no path.
      std::string resource(req.target.starts_with('/') ? req.path() : std::string_view());
      auto user = req.headers.get("x-user-id");
      std::optional<std::string> claimed;
      if (user && plain_ascii(*user)) claimed = std::string(*user);
      std::shared_ptr<VerifiedCaller> caller;
      if (verified_actor) {
        caller = std::make_shared<VerifiedCaller>();
        // This layer keeps its own pointer to the same object, so what is written into it further
        // in can be read here after the request is gone.
        req.extensions.insert_shared(caller);
      }
      std::string action = req.method;
      auto start = std::chrono::steady_clock::now();
      http::Response r = co_await inner(std::move(req));
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      // Redirects count as success: 302 is "success", 404 is "failure".
      std::string_view outcome = r.status >= 400 ? "failure" : "success";
      if (!caller) {
        // Without authentication in this process the header is all there is.
        std::string_view actor = claimed ? std::string_view(*claimed) : std::string_view("anonymous");
        RUDIVIR_LOG(LogLevel::Info, kAuditTarget, "audit_event", {"audit.actor", actor}, {"audit.action", action},
                    {"audit.resource", resource}, {"audit.outcome", outcome}, {"audit.status", r.status},
                    {"audit.duration_ms", ms});
        co_return r;
      }
      // A client writes what it likes into x-user-id: the actor is whom the plugin verified,
      // "anonymous" for a request refused before it verified anyone.
      std::string_view actor = caller->jwt_subject ? std::string_view(*caller->jwt_subject)
                               : caller->api_key  ? std::string_view(*caller->api_key)
                                                  : std::string_view("anonymous");
      // The header's claim is logged beside the verified actor under its own key, not in its
      // place.
      if (claimed) {
        RUDIVIR_LOG(LogLevel::Info, kAuditTarget, "audit_event", {"audit.actor", actor}, {"audit.action", action},
                    {"audit.resource", resource}, {"audit.outcome", outcome}, {"audit.status", r.status},
                    {"audit.duration_ms", ms}, {"audit.claimed_actor", *claimed});
      } else {
        RUDIVIR_LOG(LogLevel::Info, kAuditTarget, "audit_event", {"audit.actor", actor}, {"audit.action", action},
                    {"audit.resource", resource}, {"audit.outcome", outcome}, {"audit.status", r.status},
                    {"audit.duration_ms", ms});
      }
      co_return r;
    };
  };
}

}  // namespace rudivir::orlan::pipeline
