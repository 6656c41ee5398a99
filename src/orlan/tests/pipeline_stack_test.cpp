/*
 * Tests the middleware stack from its presets down to the single layers. Configurations are built
 * from a preset or by hand, a build function wraps them around a small router, and requests then
 * show which layer answers, which headers it adds and what is logged or counted. Some layers are
 * also tested alone, with settings small enough to reach their limits. The tests over a real
 * listener check the order of the layers, which shows in whether a refusal still carries headers,
 * is counted or reaches a route. The metrics tests cover both the store for each stack and the
 * process-wide registry.
 */
#include "orlan/pipeline/stack.h"

#include "orlan/pipeline/auth.h"

#include "core/async/block_on.h"
#include "core/log.h"
#include "orlan/pipeline/metrics.h"
#include "orlan/websocket.h"
#include "orlan/tests/pipeline_test_util.h"
#include "orlan/tests/test_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace rudivir::orlan::pipeline {
namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;
using http::Router;

using pipeline::testing::call;
using pipeline::testing::make;

// The routes the stack is wrapped around. Only /ok counts its hits, so a test can tell whether a
// request got past the layers. /echo answers with the size of the body, which shows how much of it
// arrived.
Router app(std::shared_ptr<std::atomic<int>> hits) {
  Router r;
  r.get("/ok", [hits](Request) -> awaitable<Response> {
    hits->fetch_add(1);
    co_return Response::text(200, "ok");
  });
  r.get("/boom", [](Request) -> awaitable<Response> {
    // Body and header hold details the error handler has to keep from the client; the enterprise
    // test checks that neither gets out.
    Response resp = Response::json(500, R"({"detail":"db password wrong at /srv/x"})");
    resp.headers.set("x-secret", "s3");
    co_return resp;
  });
  r.post("/echo", [](Request req) -> awaitable<Response> { co_return Response::text(200, std::to_string(req.body.size())); });
  r.route("/items/{id}", "*", [](Request) -> awaitable<Response> { co_return Response::text(200, "item"); });
  return r;
}

std::size_t count_events(const core::ScopedLogCapture& cap, std::string_view event) {
  std::size_t n = 0;
  // Adds 1 for each event whose name equals the given one in full; a mere prefix does not count.
  for (const auto& e : cap.events()) n += e.event == event;
  return n;
}

// Pins the values of each preset, since a changed default would alter every application that
// relies on it.
TEST(MiddlewarePresets, TableOfPresets) {
  auto none = MiddlewareConfig::from_preset(OrlanPreset::None);
  EXPECT_FALSE(none.rate_limit || none.body_limit || none.cors || none.enterprise || none.security_headers || none.logging);

  auto light = MiddlewareConfig::from_preset(OrlanPreset::Lightweight);
  ASSERT_TRUE(light.cors);
  EXPECT_TRUE(light.cors->allow_any_origin);
  EXPECT_TRUE(light.cors->allowed_origins.empty());
  EXPECT_EQ(light.cors->max_age_secs, 3600u);
  EXPECT_FALSE(light.rate_limit || light.body_limit || light.enterprise);

  auto standard = MiddlewareConfig::from_preset(OrlanPreset::Standard);
  EXPECT_EQ(standard.rate_limit->max_requests, 1000u);
  // 2097152 bytes is 2 MiB; the enterprise preset below allows 262144, which is 256 KiB.
  EXPECT_EQ(*standard.body_limit, 2097152u);
  EXPECT_EQ(standard.cors->max_age_secs, 600u);
  // Origins are neither open nor listed here, so this preset answers preflights but grants no
  // origin until some are configured.
  EXPECT_FALSE(standard.cors->allow_any_origin);
  EXPECT_FALSE(standard.security_headers || standard.enterprise);

  auto saas = MiddlewareConfig::from_preset(OrlanPreset::Saas);
  EXPECT_EQ(saas.security_headers->x_frame_options, "SAMEORIGIN");
  EXPECT_FALSE(saas.enterprise->auth.required);
  EXPECT_TRUE(saas.enterprise->error_handler.include_stack_trace);
  EXPECT_FALSE(saas.enterprise->audit.enabled);
  EXPECT_TRUE(saas.enterprise->metrics.enabled);
  auto saas_pairs = saas.enterprise->security_headers.to_header_pairs();
  // Only one header comes from the enterprise part of this preset, so its x-frame-options is
  // supplied by the static security headers.
  ASSERT_EQ(saas_pairs.size(), 1u);
  EXPECT_EQ(saas_pairs[0], (std::pair<std::string, std::string>("x-content-type-options", "nosniff")));

  auto ent = MiddlewareConfig::from_preset(OrlanPreset::Enterprise);
  EXPECT_EQ(ent.rate_limit->max_requests, 100u);
  EXPECT_EQ(*ent.body_limit, 262144u);
  EXPECT_TRUE(ent.enterprise->auth.required);
  EXPECT_FALSE(ent.enterprise->error_handler.include_stack_trace);
  EXPECT_TRUE(ent.enterprise->audit.enabled && ent.enterprise->audit.log_writes && !ent.enterprise->audit.log_reads);
  // The static policy and the enterprise one differ by style-src. The enterprise value is the one
  // that reaches the client.
  EXPECT_EQ(ent.security_headers->content_security_policy, "default-src 'none'; script-src 'self'");
  EXPECT_EQ(*ent.enterprise->security_headers.csp, "default-src 'none'; script-src 'self'; style-src 'self'");
  for (auto* c : {&standard, &saas, &ent}) EXPECT_FALSE(c->cors->allow_credentials);
}

// The builder methods check their input at once and return an error, so a bad number is reported
// where it is given and not when the router is built.
TEST(MiddlewarePresets, NamesAndBuilderRefusals) {
  for (auto p : {OrlanPreset::None, OrlanPreset::Lightweight, OrlanPreset::Standard, OrlanPreset::Saas, OrlanPreset::Enterprise}) {
    EXPECT_EQ(parse_preset(preset_name(p)).value(), p);
  }
  // Preset names are matched in their exact case, although the transport and header names
  // elsewhere are not.
  EXPECT_EQ(parse_preset("Standard").error().text(), "unknown preset: Standard");
  EXPECT_EQ(preset_choice_error("x"), "preset must be one of: none, lightweight, standard, saas, enterprise; got x");

  MiddlewareConfig c;
  EXPECT_EQ(c.with_rate_limit(0).error().text(), "rate_limit: max_requests_per_minute must be > 0");
  // The upper bound is inclusive: 60000000 is accepted further down, one more is refused. The
  // message has to name both the value given and the limit.
  auto over = c.with_rate_limit(60000001);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().text().find("60000001"), std::string::npos);
  EXPECT_NE(over.error().text().find("60000000"), std::string::npos);
  EXPECT_TRUE(over.error().text().ends_with("; above this is a misconfiguration"));
  // The refused calls must leave the configuration as it was, with no rate limit set.
  EXPECT_FALSE(c.rate_limit);
  EXPECT_TRUE(c.with_rate_limit(60000000));
  EXPECT_EQ(c.rate_limit->window_secs, 60u);
  EXPECT_EQ(c.with_body_limit(0).error().text(), "body_limit: max_bytes must be > 0");

  // A lone "*" is turned into the allow_any_origin flag and the list stays empty. Beside another
  // origin it is kept as a plain entry, and building the router then refuses that mix.
  c.with_cors({"*"});
  EXPECT_TRUE(c.cors->allow_any_origin && c.cors->allowed_origins.empty());
  c.with_cors({"*", "https://a.example"});
  EXPECT_FALSE(c.cors->allow_any_origin);
  EXPECT_EQ(c.cors->allowed_origins.size(), 2u);
}

TEST(MiddlewareStack, NonePresetChangesNothing) {
  core::ScopedLogCapture cap;
  auto hits = std::make_shared<std::atomic<int>>(0);
  auto built = build_middleware_router(app(hits), MiddlewareConfig::from_preset(OrlanPreset::None));
  ASSERT_TRUE(built);
  Response r = call(*built, make("GET", "/ok"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.size(), 1u);  // content-type only
  // The build and the request together must stay silent, so the capture is opened before the
  // router is built.
  EXPECT_TRUE(cap.events().empty());
}

TEST(MiddlewareStack, BadCorsConfigurationRefusesTheBuild) {
  struct Case {
    CorsSettings cors;
    std::string text;
  };
  // Three faults that would otherwise show only at request time: a control character in an origin,
  // "*" beside a named origin, and credentials together with open origins.
  std::vector<Case> cases = {
      {{{"https://a.example", "https://b\x01.example"}, 600, false, false},
       "CORS configuration error: invalid CORS origin: https://b\x01.example"},
      {{{"*", "https://a.example"}, 600, false, false}, "CORS configuration error: \"*\" cannot be listed beside other origins"},
      {{{}, 600, true, true}, "CORS configuration error: allow_credentials cannot be combined with wildcard methods and headers"},
  };
  for (const auto& c : cases) {
    MiddlewareConfig config;
    config.cors = c.cors;
    auto built = build_middleware_router(app(std::make_shared<std::atomic<int>>(0)), config);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), OrlanErrorKind::Internal);
    EXPECT_EQ(built.error().text(), c.text);
  }
}

// Both the static headers and the enterprise headers set x-frame-options and a content policy
// here, so the test shows which one the client gets and what happens when the preferred value
// cannot be sent.
TEST(MiddlewareStack, EnterpriseHeadersBeatStaticOnesAndBadValuesAreSkipped) {
  auto config = MiddlewareConfig::from_preset(OrlanPreset::Saas);
  config.enterprise->security_headers.x_frame_options = "DENY";
  // A line break is not allowed in a header value. The enterprise policy is dropped with a
  // warning, and the static one stays in force instead of the response having none.
  config.enterprise->security_headers.csp = "default-src 'self'\nscript-src 'none'";
  config.enterprise->security_headers.referrer_policy = "same-origin";
  core::ScopedLogCapture cap;
  auto built = build_platform_middleware_router(app(std::make_shared<std::atomic<int>>(0)), config, {});
  ASSERT_TRUE(built);
  Response r = call(*built, make("GET", "/ok"));
  EXPECT_EQ(r.headers.get("x-frame-options"), "DENY");
  EXPECT_EQ(r.headers.get("referrer-policy"), "same-origin");
  EXPECT_EQ(r.headers.get("content-security-policy"), "default-src 'self'");  // the static one
  // The stronger header must replace the static one; two values side by side would leave the
  // choice to the browser.
  EXPECT_EQ(r.headers.get_all("x-frame-options").size(), 1u);
  EXPECT_EQ(count_events(cap, "security header value is not a valid HTTP header value; skipping this header"), 1u);
  // The platform's own call never warns about the exposition route.
  EXPECT_EQ(count_events(cap, "enterprise security headers middleware enabled"), 1u);
  for (const auto& e : cap.events()) EXPECT_FALSE(e.event.starts_with("metrics.allow_unauthenticated")) << e.event;
}

// The same configuration is built three ways. Each block has its own capture or router, so the
// events of one build do not count in the next.
TEST(MiddlewareStack, MetricsRouteWarningAndSkipping) {
  auto config = MiddlewareConfig::from_preset(OrlanPreset::Saas);
  {
    core::ScopedLogCapture cap;
    auto built = build_middleware_router(app(std::make_shared<std::atomic<int>>(0)), config);
    ASSERT_TRUE(built);
    std::size_t warnings = 0;
    // Each comparison adds 0 or 1, so the sum is the number of matching events.
    for (const auto& e : cap.events()) warnings += e.event.starts_with("metrics.allow_unauthenticated is false");
    EXPECT_EQ(warnings, 1u);
    EXPECT_TRUE(built->has_route("/metrics"));
    Response r = call(*built, make("GET", "/metrics"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  }
  {
    core::ScopedLogCapture cap;
    // The caller leaves the route out, and with no exposition route there is nothing to warn
    // about.
    auto built = build_middleware_router_with(app(std::make_shared<std::atomic<int>>(0)), config, {.skip_metrics_route = true});
    ASSERT_TRUE(built);
    EXPECT_FALSE(built->has_route("/metrics"));
    for (const auto& e : cap.events()) EXPECT_FALSE(e.event.starts_with("metrics.allow_unauthenticated")) << e.event;
  }
  {
    // An exposition path that clashes with an existing GET route is a build error, not a crash.
    Router r;
    // Registered before the build adds its own GET route at the same path, which produces the
    // conflict.
    r.get("/metrics", [](Request) -> awaitable<Response> { co_return Response::text(200, "mine"); });
    auto built = build_middleware_router(std::move(r), config);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), OrlanErrorKind::RouteConflict);
  }
}

// A server error is rebuilt from scratch: new body, new headers and perhaps another status, chosen
// by the class the handler names in x-orlan-error-class. That header is for the layer alone and
// must not reach the client on any answer.
TEST(MiddlewareStack, ErrorHandlerRewritesServerErrors) {
  struct Case {
    std::vector<StatusOverride> overrides;
    bool include_request_id;
    std::string error_class;  // empty: none
    std::uint16_t want_status;
    std::string want_code;
  };
  // The first matching override wins, so class E gives 502 and not 503. A status of 1000 is not
  // usable, so only the code is taken and the answer stays 500. Class names are compared exactly,
  // so "e" does not match "E", and a class with non-ASCII bytes does not match even its own entry.
  std::vector<Case> cases = {
      {{}, true, "", 500, "INTERNAL_ERROR"},
      {{{"LlmTimeoutError", 504, "UPSTREAM_TIMEOUT"}}, true, "LlmTimeoutError", 504, "UPSTREAM_TIMEOUT"},
      {{{"E", 502, "FIRST"}, {"E", 503, "SECOND"}}, true, "E", 502, "FIRST"},
      {{{"E", 1000, "CODE_ONLY"}}, false, "E", 500, "CODE_ONLY"},
      {{{"E", 502, "X"}}, true, "e", 500, "INTERNAL_ERROR"},
      {{{"E\xC3\xA9", 502, "X"}}, true, "E\xC3\xA9", 500, "INTERNAL_ERROR"},
  };
  for (const auto& c : cases) {
    Router r;
    // The handler takes a copy, because it runs later as a coroutine.
    std::string cls = c.error_class;
    r.get("/boom", [cls](Request) -> awaitable<Response> {
      Response resp = Response::json(500, R"({"detail":"secret"})");
      resp.headers.set("x-leak", "1");
      if (!cls.empty()) resp.headers.set("x-orlan-error-class", cls);
      co_return resp;
    });
    r.get("/fine", [](Request) -> awaitable<Response> {
      Response resp = Response::text(200, "fine");
      resp.headers.set("x-orlan-error-class", "Nope");
      co_return resp;
    });
    auto layered = std::move(r).layer(error_handler_layer(std::make_shared<const ErrorHandlerConfig>(
        ErrorHandlerConfig{c.overrides, true, c.include_request_id, false})));
    // The client sends its own id of 13 characters; the length of 36 checked below shows that it
    // was not taken over.
    Response resp = call(layered, make("GET", "/boom", {{"x-request-id", "client-chosen"}}));
    EXPECT_EQ(resp.status, c.want_status);
    auto id = resp.headers.get("x-request-id");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 36u);
    std::string want = R"({"code":")" + c.want_code + R"(","error":"Internal server error")";
    // The setting decides only whether the id appears in the error body. The header is on the 500
    // answer in both cases, while successful answers carry it only when the setting is on.
    want += c.include_request_id ? R"(,"request_id":")" + std::string(*id) + "\"}" : "}";
    EXPECT_EQ(resp.body, want);
    EXPECT_EQ(resp.headers.size(), 2u);  // content-type and x-request-id only
    Response fine = call(layered, make("GET", "/fine"));
    EXPECT_FALSE(fine.headers.contains("x-orlan-error-class"));
    EXPECT_EQ(fine.headers.contains("x-request-id"), c.include_request_id);
    Response missing = call(layered, make("GET", "/nowhere"));
    EXPECT_EQ(missing.status, 404);
    if (c.include_request_id) {
      // Each request gets an id of its own, so a later answer must not repeat the one from /boom.
      EXPECT_NE(missing.headers.get("x-request-id"), id);
    }
  }
}

// The Origin header decides when it can be read, and the Referer is looked at only when it is
// absent or unreadable.
TEST(MiddlewareStack, CsrfChecksOriginThenReferer) {
  auto layer = csrf_layer(std::make_shared<const CsrfConfig>(CsrfConfig{{"https://app.example"}, true}));
  Router r;
  r.route("/x", "*", [](Request) -> awaitable<Response> { co_return Response::text(200, "in"); });
  r.layer(layer);
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint16_t status;
  };
  // GET, HEAD and OPTIONS pass unchecked, while TRACE and the unknown PURGE are checked like POST.
  // Origins are compared exactly, so a trailing slash or upper case is refused. A wrong Origin is
  // not rescued by a good Referer, but an Origin with non-ASCII bytes counts as absent and the
  // Referer decides. An empty Origin is refused, and so is a Referer without a path after the
  // origin.
  std::vector<Case> cases = {
      {"GET", {}, 200},
      {"HEAD", {}, 200},
      {"OPTIONS", {}, 200},
      {"POST", {}, 403},
      {"TRACE", {}, 403},
      {"PURGE", {}, 403},
      {"POST", {{"origin", "https://app.example"}}, 200},
      {"DELETE", {{"origin", "https://app.example/"}}, 403},
      {"PUT", {{"origin", "https://APP.example"}}, 403},
      {"POST", {{"origin", "https://evil.example"}, {"referer", "https://app.example/page"}}, 403},
      {"POST", {{"referer", "https://app.example/page?q=1"}}, 200},
      {"POST", {{"referer", "https://app.example"}}, 403},
      {"POST", {{"origin", "https://app.example\xC3\xA9"}, {"referer", "https://app.example/p"}}, 200},
      {"PATCH", {{"origin", ""}}, 403},
  };
  for (const auto& c : cases) {
    Response resp = call(r, make(c.method, "/x", c.headers));
    EXPECT_EQ(resp.status, c.status) << c.method;
    if (c.status == 403) {
      EXPECT_EQ(resp.body, R"({"code":"CSRF_REJECTED","error":"CSRF validation failed"})");
      EXPECT_EQ(resp.headers.get("content-type"), "application/json");
    }
  }
  // Opened after the loop, so that only the one request below is in it.
  core::ScopedLogCapture cap;
  call(r, make("POST", "/x"));
  auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "CSRF validation failed: origin not in allowed list");
  EXPECT_EQ(events[0].field("origin"), "none");
}

// A WebSocket upgrade meets the Origin rule the stack always installs: the explicit list
// when one is given, else the CORS origins; an upgrade from another origin is refused with
// 403 before the route runs, other requests from it are served without the CORS header; an
// upgrade without Origin, or from the request's own origin ("http://x" for Host x), passes.
TEST(MiddlewareStack, WebSocketUpgradesMeetTheOriginRule) {
  // Builds a router whose one route serves both an upgrade and a plain request, so the same path
  // shows the Origin rule for the first and the CORS header for the second.
  auto ws_app = [](std::optional<CorsSettings> cors, std::set<std::string> listed) {
    Router r;
    r.get("/ws", [](Request req) -> awaitable<Response> {
      if (!req.headers.contains("upgrade")) co_return Response::text(200, "plain");
      // Accepts the upgrade and closes at once; the test needs only the status 101.
      co_return http::websocket_upgrade(req, [](http::WebSocket ws) -> awaitable<void> { co_await ws.close(); });
    });
    MiddlewareConfig config;
    config.cors = std::move(cors);
    MiddlewareRouterOptions options;
    options.websocket_origins = std::move(listed);
    return std::move(*build_middleware_router_with(std::move(r), config, options));
  };
  const std::string refused = " 403 origin not allowed";
  // The text in want lists six probes in a fixed order, divided by "|": the origin from the CORS
  // case, a foreign one, no Origin, the literal "null", the request's own host, and a plain
  // request from the foreign origin. Plain results end in the allow-origin header, or "-" when it
  // is missing.
  struct Case {
    std::optional<CorsSettings> cors;
    std::set<std::string> listed;
    std::string want;
  } cases[] = {
      {CorsSettings{{"https://app.example"}, 600, false, false}, {},
       "good 101|evil" + refused + "|none 101|null" + refused + "|own 101|evil plain 200 -"},
      {CorsSettings{{}, 600, true, false}, {}, "good 101|evil 101|none 101|null 101|own 101|evil plain 200 *"},
      {CorsSettings{{}, 600, false, false}, {},
       "good" + refused + "|evil" + refused + "|none 101|null" + refused + "|own 101|evil plain 200 -"},
      {std::nullopt, {},
       "good" + refused + "|evil" + refused + "|none 101|null" + refused + "|own 101|evil plain 200 -"},
      {std::nullopt, {"https://app.example"},
       "good 101|evil" + refused + "|none 101|null" + refused + "|own 101|evil plain 200 -"},
      {CorsSettings{{"https://app.example"}, 600, false, false}, {"*"},
       "good 101|evil 101|none 101|null 101|own 101|evil plain 200 -"},
  };
  // CORS settings without origins and no CORS settings at all give the same result: upgrades from
  // elsewhere are refused. In the last case the explicit "*" opens upgrades to everyone although
  // CORS names one origin, yet the plain request still gets no CORS header, so the list governs
  // upgrades only.
  for (const Case& c : cases) {
    orlan::testing::ServerFixture server(ws_app(c.cors, c.listed));
    auto out = orlan::testing::run_python(R"PY(
import socket, sys
port = int(sys.argv[1])
def upgrade(origin, upgrade=True):
    s = socket.create_connection(("127.0.0.1", port)); s.settimeout(5)
    head = b"GET /ws HTTP/1.1\r\nHost: x\r\n"
    if upgrade:
        head += b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
    else:
        head += b"Connection: close\r\n"
    if origin is not None:
        head += b"Origin: " + origin + b"\r\n"
    s.sendall(head + b"\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk: break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = head.split(b" ")[1].decode()
    if status == "101": return status
    while len(body) < 5:
        chunk = s.recv(65536)
        if not chunk: break
        body += chunk
    if upgrade: return status + " " + body.decode()
    acao = [l.split(b": ", 1)[1].decode() for l in head.split(b"\r\n") if l.lower().startswith(b"access-control-allow-origin")]
    return body.decode() + " " + status + " " + (acao[0] if acao else "-")
print("|".join(["good " + upgrade(b"https://app.example"), "evil " + upgrade(b"https://evil.example"),
                "none " + upgrade(None), "null " + upgrade(b"null"), "own " + upgrade(b"http://X"),
                "evil " + upgrade(b"https://evil.example", False)]))
)PY", server.port());
    EXPECT_EQ(out.out, c.want + "\n");
  }
}

TEST(MiddlewareStack, AuditLogsWhatItIsToldTo) {
  Router r;
  r.route("/items", "*", [](Request req) -> awaitable<Response> {
    // DELETE gives a failure, PUT a redirect and the other methods a success, so one route covers
    // the outcomes the audit tells apart.
    co_return Response::empty(req.method == "DELETE" ? 404 : req.method == "PUT" ? 302 : 200);
  });
  // Auditing is on with reads left out and writes included, so the GET below must leave no event.
  r.layer(audit_layer(std::make_shared<const AuditMiddlewareConfig>(AuditMiddlewareConfig{true, false, true})));
  core::ScopedLogCapture cap;
  call(r, make("GET", "/items"));
  call(r, make("PATCH", "/items?id=3", {{"x-user-id", "alice"}}));
  // The name holds non-ASCII bytes and is logged as "anonymous". The literal is in two parts
  // because b is a hex digit and would otherwise be read as part of the escape.
  call(r, make("DELETE", "/items", {{"x-user-id", "b\xC3\xB6" "b"}}));
  call(r, make("PUT", "/items"));
  std::vector<core::OwnedLogEvent> audit;
  for (auto& e : cap.events()) {
    if (e.event == "audit_event") audit.push_back(e);
  }
  // Three events for four requests. They stand in the order of the calls, so index 0 is the PATCH,
  // 1 the DELETE and 2 the PUT.
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0].level, core::LogLevel::Info);
  EXPECT_EQ(audit[0].field("audit.actor"), "alice");
  EXPECT_EQ(audit[0].field("audit.action"), "PATCH");
  // The resource is the path alone; the query "?id=3" stays out of the audit log.
  EXPECT_EQ(audit[0].field("audit.resource"), "/items");
  EXPECT_EQ(audit[0].field("audit.outcome"), "success");
  EXPECT_EQ(audit[1].field("audit.actor"), "anonymous");
  EXPECT_EQ(audit[1].field("audit.outcome"), "failure");
  EXPECT_EQ(audit[1].field("audit.status"), "404");
  // The 302 answer counts as a success; the 404 above it is a failure.
  EXPECT_EQ(audit[2].field("audit.outcome"), "success");
  EXPECT_TRUE(audit[2].has_field("audit.duration_ms"));
}

TEST(MiddlewareStack, ErrorLayerHandsItsRequestIdInward) {
  Router r;
  r.get("/boom", [](Request req) -> awaitable<Response> {
    co_return Response::text(500, std::string(request_id_of(req)));
  });
  r.get("/fine", [](Request req) -> awaitable<Response> {
    co_return Response::text(200, std::string(request_id_of(req)));
  });
  // The client's header is not what the inner layers see either.
  for (const char* path : {"/boom", "/fine"}) {
    // Layering uses up the router it is called on, so each round works on a copy. The plain r is
    // needed again at the end, without the layer.
    Router inner = r;
    auto layered = std::move(inner).layer(error_handler_layer(std::make_shared<const ErrorHandlerConfig>()));
    Response resp = call(layered, make("GET", path, {{"x-request-id", "client-chosen"}}));
    auto id = resp.headers.get("x-request-id");
    ASSERT_TRUE(id) << path;
    EXPECT_EQ(id->size(), 36u);
    // The body of /boom is rewritten by the layer and no longer shows what the handler saw, so the
    // ids can be compared only for /fine.
    if (std::string_view(path) == "/fine") {
      EXPECT_EQ(resp.body, *id);
    }
  }
  // Without the layer there is no id.
  EXPECT_EQ(call(r, make("GET", "/fine", {{"x-request-id", "client-chosen"}})).body, "");
}

TEST(MiddlewareStack, AuditActorIsTheVerifiedCaller) {
  auto jwt = std::make_shared<const auth::JwtConfig>(auth::JwtConfig::create("an-audit-test-secret-of-32-bytes!!"));
  auto token = jwt->create_token(auth::JwtClaims::create("alice"));
  ASSERT_TRUE(token);
  // The audit layer is added last and so lies outside the token check. It sees refused requests
  // too, yet has to learn the verified caller from the layer inside it.
  auto audited = [&](bool verified) {
    Router r;
    r.post("/items", [](Request) -> awaitable<Response> { co_return Response::empty(200); });
    r.layer(jwt_auth_layer(jwt));
    r.layer(audit_layer(std::make_shared<const AuditMiddlewareConfig>(AuditMiddlewareConfig{true, true, true}), verified));
    return r;
  };
  struct Case {
    // Tells the audit layer whether to take the actor from the verified caller or from the
    // x-user-id header.
    bool verified;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string actor;
    std::optional<std::string> claimed;
  };
  const std::string bearer = "Bearer " + *token;
  // With verification on, the header never becomes the actor; it is logged apart as a claim. The
  // third request has no token and is refused, but is still audited, as "anonymous". With
  // verification off the header is the actor and nothing is logged as claimed.
  const std::vector<Case> cases = {
      {true, {{"authorization", bearer}, {"x-user-id", "mallory"}}, "alice", "mallory"},
      {true, {{"authorization", bearer}}, "alice", std::nullopt},
      {true, {{"x-user-id", "mallory"}}, "anonymous", "mallory"},  // refused before verifying anyone
      {false, {{"x-user-id", "mallory"}}, "mallory", std::nullopt},
  };
  for (const auto& c : cases) {
    Router r = audited(c.verified);
    core::ScopedLogCapture cap;
    Request req = make("POST", "/items");
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    call(r, std::move(req));
    auto events = cap.sink().events_named("audit_event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("audit.actor"), c.actor);
    // The field must be missing, not empty, when nobody claimed a name.
    EXPECT_EQ(events[0].has_field("audit.claimed_actor"), c.claimed.has_value());
    if (c.claimed) {
      EXPECT_EQ(events[0].field("audit.claimed_actor"), *c.claimed);
    }
  }
}

TEST(MiddlewareStack, StackLimiterIsSharedAndAnswers429) {
  Router r = app(std::make_shared<std::atomic<int>>(0));
  // Two requests in ten seconds, counted over all routes together: /ok and /echo use them up, and
  // /items/1 is refused.
  r.layer(stack_rate_limit_layer({2, 10}));
  EXPECT_EQ(call(r, make("GET", "/ok")).status, 200);
  EXPECT_EQ(call(r, make("POST", "/echo")).status, 200);  // another route, same budget
  Response refused = call(r, make("GET", "/items/1"));
  EXPECT_EQ(refused.status, 429);
  // The value is 60 here although the window is ten seconds.
  EXPECT_EQ(refused.headers.get("retry-after"), "60");
  EXPECT_EQ(refused.body, R"({"error":"rate limit exceeded","code":"RATE_LIMIT_EXCEEDED"})");

  // Windows are counted in whole wall-clock seconds: start just after a second begins, so
  // the two calls below cannot straddle a window boundary.
  const auto now = std::chrono::system_clock::now();
  // Waits for the next full second plus 10 ms, which leaves nearly a whole second for the two
  // calls.
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(10));
  Router fresh = app(std::make_shared<std::atomic<int>>(0));
  fresh.layer(stack_rate_limit_layer({1, 1}));
  EXPECT_EQ(call(fresh, make("GET", "/ok")).status, 200);
  EXPECT_EQ(call(fresh, make("GET", "/ok")).status, 429);
  // Longer than the window of one second. Starting about 10 ms into a second, it ends about 0.1 s
  // into a later one, so the next two calls fall in one window again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(call(fresh, make("GET", "/ok")).status, 200);  // a new window, counting from 1
  EXPECT_EQ(call(fresh, make("GET", "/ok")).status, 429);
}

// The limit works twice: a declared length over it is refused without reading, and the body itself
// is counted as well.
TEST(MiddlewareStack, BodyLimitReadsContentLength) {
  Router r = app(std::make_shared<std::atomic<int>>(0));
  r.layer(body_limit_layer(10));
  struct Case {
    std::string content_length;  // empty: none
    std::string body;
    std::uint16_t status;
  };
  // With a limit of 10, ten bytes pass and eleven do not, and a declared 11 is refused even with
  // an empty body. A leading plus sign is accepted, so "+11" counts as 11. "abc" and the twenty
  // nines, too large for 64 bits, are not usable as a length, and only the real body counts. With
  // "4" declared, a fifth byte is refused although it is far below 10.
  std::vector<Case> cases = {
      {"", "0123456789", 200}, {"", "0123456789x", 413},   {"11", "", 413},
      {"+11", "", 413},        {"abc", "0123", 200},       {"4", "01234", 413},
      {"+4", "0123", 200},     {"99999999999999999999", "", 200},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    // An empty entry means that no header is sent at all, which is not the same as sending an
    // empty one.
    if (!c.content_length.empty()) h.emplace_back("content-length", c.content_length);
    Response resp = call(r, make("POST", "/echo", h, c.body));
    EXPECT_EQ(resp.status, c.status) << c.content_length << " " << c.body;
    if (resp.status == 413) {
      EXPECT_EQ(resp.body, "length limit exceeded");
      EXPECT_EQ(resp.headers.get("content-type"), "text/plain; charset=utf-8");
    }
  }
}

// The enterprise preset over a real listener: the order of the layers shows in what each
// answer carries and in what reaches the route.
TEST(MiddlewareStack, EnterprisePresetOverHttp) {
  auto hits = std::make_shared<std::atomic<int>>(0);
  auto config = MiddlewareConfig::from_preset(OrlanPreset::Enterprise);
  config.with_cors({"https://app.example"});
  config.cors->max_age_secs = 600;
  // Six requests in a minute, which the script uses up exactly: the large POST, /boom and four
  // times /ok. The next /ok is the seventh and is refused, so the oversized POST did count against
  // the limit.
  config.rate_limit = RateLimitConfig{6, 60};
  auto store = std::make_shared<MetricsStore>();
  core::ScopedLogCapture cap(core::LogLevel::Debug);
  // The test passes in its own metrics store, so it can read the counters directly after the run.
  auto built = build_platform_middleware_router(app(hits), config, {.metrics_store = store});
  ASSERT_TRUE(built);
  orlan::testing::ServerFixture server(std::move(*built));
  // Prints one line for each observation, with a tag first and fields divided by "|". The order of
  // the requests matters, since they share one rate budget; the eight preflights would exceed it
  // alone if they counted.
  auto out = orlan::testing::run_python(R"PY(
import sys, requests
base = "http://127.0.0.1:%s" % sys.argv[1]
def show(tag, r, *names):
    print(tag, r.status_code, *[r.headers.get(n, "-") for n in names], sep="|")
r = requests.post(base + "/echo", data=b"x" * 300000)
show("big", r, "x-frame-options", "content-security-policy", "referrer-policy", "strict-transport-security", "content-type")
print("bigbody|" + r.text)
print("bigid|%d" % len(r.headers.get("x-request-id", "")))
for i in range(8):
    r = requests.options(base + "/ok", headers={"origin": "https://app.example", "access-control-request-method": "GET"})
show("preflight", r, "access-control-allow-origin", "access-control-max-age", "x-frame-options", "access-control-allow-methods")
print("preflightid|%d" % len(r.headers.get("x-request-id", "")))
r = requests.get(base + "/boom")
print("boom|%d|%s|%s|%s" % (r.status_code, r.text, r.headers.get("x-request-id"), r.headers.get("x-secret", "-")))
for i in range(4):
    r = requests.get(base + "/ok", headers={"origin": "https://app.example"})
    show("ok", r, "access-control-allow-origin")
r = requests.get(base + "/ok")
show("limited", r, "retry-after", "x-frame-options")
print("limitedbody|" + r.text)
r = requests.get(base + "/metrics")
show("metrics", r, "content-type", "x-frame-options")
)PY", server.port());
  ASSERT_EQ(out.status, 0) << out.out;
  std::map<std::string, std::vector<std::string>> lines;
  std::istringstream in(out.out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream ls(line);
    while (std::getline(ls, part, '|')) parts.push_back(part);
    // Keyed by the tag, so a repeated tag keeps its last line: for "ok" that is the fourth
    // request, the last one within the budget.
    if (!parts.empty()) lines[parts[0]] = parts;
  }
  // A 413 from the innermost stack layer still passes out through every header layer.
  EXPECT_EQ(lines["big"], (std::vector<std::string>{"big", "413", "DENY", "default-src 'none'; script-src 'self'; style-src 'self'",
                                                   "no-referrer", "max-age=31536000; includeSubDomains",
                                                   "text/plain; charset=utf-8"}));
  // The POST sent 300000 bytes against the preset's limit of 262144.
  EXPECT_EQ(lines["bigbody"][1], "length limit exceeded");
  EXPECT_EQ(lines["bigid"][1], "36");
  // Preflights are answered by CORS: they reach neither the route nor the limiter.
  EXPECT_EQ(lines["preflight"], (std::vector<std::string>{"preflight", "200", "https://app.example", "600", "DENY", "*"}));
  EXPECT_EQ(lines["preflightid"][1], "36");
  // Checked first because the lines below index up to field 4, and a missing tag would give an
  // empty list.
  ASSERT_EQ(lines["boom"].size(), 5u) << out.out;
  EXPECT_EQ(lines["boom"][1], "500");
  // The id in the body must be the one in the header, so that a client's report can be matched
  // with it.
  EXPECT_EQ(lines["boom"][2], R"({"code":"INTERNAL_ERROR","error":"Internal server error","request_id":")" + lines["boom"][3] + "\"}");
  EXPECT_EQ(lines["boom"][4], "-");
  EXPECT_EQ(lines["ok"], (std::vector<std::string>{"ok", "200", "https://app.example"}));
  // The refusal still carries x-frame-options, so the limiter lies inside the layer that sets the
  // security headers.
  EXPECT_EQ(lines["limited"], (std::vector<std::string>{"limited", "429", "60", "DENY"}));
  EXPECT_EQ(lines["limitedbody"][1], R"({"error":"rate limit exceeded","code":"RATE_LIMIT_EXCEEDED"})");
  // The exposition route sits outside the limiter.
  EXPECT_EQ(lines["metrics"], (std::vector<std::string>{"metrics", "200", "text/plain; version=0.0.4; charset=utf-8", "-"}));
  // Only the four served requests reached the route; the preflights and the refused one did not.
  EXPECT_EQ(hits->load(), 4);

  std::map<std::string, EndpointSnapshot> by_path;
  for (auto& e : store->snapshot()) by_path[e.endpoint] = e;
  EXPECT_EQ(by_path["/echo"].request_count, 1u);
  EXPECT_EQ(by_path["/echo"].status_4xx, 1u);
  // Metrics are counted outside CORS and the limiter, so answers given by those layers are
  // included: 8 + 4 + 1 = 13.
  EXPECT_EQ(by_path["/ok"].request_count, 13u);  // 8 preflights, 4 served, 1 refused
  EXPECT_EQ(by_path["/ok"].status_4xx, 1u);
  EXPECT_EQ(by_path["/boom"].status_5xx, 1u);
  EXPECT_EQ(by_path["/metrics"].status_2xx, 1u);

  bool logged_413 = false;
  bool audited_413 = false;
  for (const auto& e : cap.events()) {
    if (e.event == "finished processing request" && e.field("status") == "413") {
      // The event must also lie within the span "request", as its outermost one.
      logged_413 = !e.spans.empty() && e.spans[0].name == "request";
    }
    if (e.event == "audit_event" && e.field("audit.status") == "413") audited_413 = true;
  }
  // Both the request log and the audit lie outside the body limit, so a request it refuses is
  // still recorded by each.
  EXPECT_TRUE(logged_413);
  EXPECT_TRUE(audited_413);
}

// Durations go in as microseconds and come out as seconds. The text lists endpoints in sorted
// order, whatever the order of recording.
TEST(MetricsStoreTest, RecordsAndRenders) {
  MetricsStore store;
  store.record("/b", 200, 1500);
  store.record("/a", 304, 10);
  store.record("/a", 404, 0);
  // Brings /a to 10 + 0 + 2000001 = 2000011 microseconds, shown as 2.000011. Its three requests
  // split into one client error and one server error; the 304 appears only in the total.
  store.record("/a", 503, 2'000'001);
  // Holds the three characters the text format escapes in a label: quote, backslash and line feed.
  store.record("/a\"q\\\n", 201, 0);
  EXPECT_EQ(store.total_requests(), 5u);
  std::string text = store.prometheus_text();
  std::string want_tail =
      "orlan_http_requests_total{path=\"/a\"} 3\n"
      "orlan_http_success_total{path=\"/a\"} 0\n"
      "orlan_http_client_errors_total{path=\"/a\"} 1\n"
      "orlan_http_server_errors_total{path=\"/a\"} 1\n"
      "orlan_http_request_duration_seconds{path=\"/a\"} 2.000011\n"
      "orlan_http_requests_total{path=\"/a\\\"q\\\\\\n\"} 1\n"
      "orlan_http_success_total{path=\"/a\\\"q\\\\\\n\"} 1\n"
      "orlan_http_client_errors_total{path=\"/a\\\"q\\\\\\n\"} 0\n"
      "orlan_http_server_errors_total{path=\"/a\\\"q\\\\\\n\"} 0\n"
      "orlan_http_request_duration_seconds{path=\"/a\\\"q\\\\\\n\"} 0.000000\n"
      "orlan_http_requests_total{path=\"/b\"} 1\n"
      "orlan_http_success_total{path=\"/b\"} 1\n"
      "orlan_http_client_errors_total{path=\"/b\"} 0\n"
      "orlan_http_server_errors_total{path=\"/b\"} 0\n"
      "orlan_http_request_duration_seconds{path=\"/b\"} 0.001500\n";
  ASSERT_GE(text.size(), want_tail.size());
  // Only the end is compared here. What stands before it is the description text, checked next by
  // its first line and against an empty store.
  EXPECT_EQ(text.substr(text.size() - want_tail.size()), want_tail);
  EXPECT_TRUE(text.starts_with("# HELP orlan_http_requests_total Total HTTP requests per endpoint.\n"));
  // An empty store must give exactly the part before the endpoint lines, so the descriptions do
  // not depend on recorded data.
  EXPECT_EQ(MetricsStore().prometheus_text(), text.substr(0, text.size() - want_tail.size()));

  // The text parses, escapes included.
  char path[] = "/tmp/orlan-metrics-XXXXXX";
  // Replaces the X characters in place, which is why path is a writable array.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  // Lets the Prometheus client library read the file, so the escaping is checked by a parser that
  // is independent of the store's writer.
  auto parsed = orlan::testing::run_shell(
      "/usr/bin/python3 -c 'import sys\nfrom prometheus_client.parser import text_string_to_metric_families as f\n"
      "print(sorted(s.labels[\"path\"] for m in f(open(sys.argv[1]).read()) for s in m.samples "
      "if s.name == \"orlan_http_requests_total\"))' " +
      std::string(path));
  ::unlink(path);
  // This is Python's own notation of the names: the backslash is shown doubled and the line feed
  // as \n, so the original path came back unchanged.
  EXPECT_EQ(parsed.out, "['/a', '/a\"q\\\\\\n', '/b']\n");
}

TEST(MetricsStoreTest, CapsEndpointsAndCountsExactlyUnderContention) {
  MetricsStore store;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      // The 64 paths are shared by all threads, so they meet on the same counters. Odd i records
      // 200 and even i records 500, half of each; the duration depends on the thread, so a lost
      // update would show in the sum.
      for (int i = 0; i < kPerThread; ++i) store.record("/p" + std::to_string(i % 64), i % 2 ? 200 : 500, 1 + t);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.total_requests(), std::uint64_t{kThreads} * kPerThread);
  std::uint64_t ok = 0, bad = 0, dur = 0;
  for (auto& e : store.snapshot()) {
    ok += e.status_2xx;
    bad += e.status_5xx;
    dur += e.total_duration_us;
  }
  EXPECT_EQ(ok, bad);
  // Each thread adds its own value 20000 times: 20000 * 36 = 720000.
  EXPECT_EQ(dur, std::uint64_t{kPerThread} * (1 + 2 + 3 + 4 + 5 + 6 + 7 + 8));

  MetricsStore full;
  // Fills the store to its bound of 1024 endpoints.
  for (int i = 0; i < 1024; ++i) full.record("/e" + std::to_string(i), 200, 0);
  full.record("/new", 200, 0);
  full.record("/e0", 200, 0);
  EXPECT_EQ(full.endpoints(), 1024u);
  // "/new" found no room and is not counted even in the total, while "/e0" already had its place
  // and still counts: 1024 + 1.
  EXPECT_EQ(full.total_requests(), 1025u);
}

TEST(MetricsLayerTest, QueryStringsShareOneEndpoint) {
  auto store = std::make_shared<MetricsStore>();
  Router r = app(std::make_shared<std::atomic<int>>(0));
  r.layer(metrics_layer(std::make_shared<const MetricsConfig>(MetricsConfig::enabled_at("/m")), store));
  call(r, make("GET", "/ok?a=1"));
  call(r, make("GET", "/ok?b=2"));
  call(r, make("GET", "/items/1"));
  call(r, make("GET", "/items/2"));
  std::map<std::string, std::uint64_t> counts;
  for (auto& e : store->snapshot()) counts[e.endpoint] = e.request_count;
  // The query is cut off, so both calls to /ok share an entry. The store goes by the concrete path
  // and not by the route pattern, so /items/1 and /items/2 stay apart.
  EXPECT_EQ(counts, (std::map<std::string, std::uint64_t>{{"/items/1", 1}, {"/items/2", 1}, {"/ok", 2}}));
}

}  // namespace
}  // namespace rudivir::orlan::pipeline

#include "observability/metrics.h"

namespace rudivir::orlan::pipeline {
namespace {

// Checks the second place the metrics layer writes to, the registry shared by the process. There
// the label is the route pattern, which keeps the number of series small however many ids are
// requested.
TEST(MetricsLayerTest, WritesTheProcessWideSeries) {
  Router r;
  r.get("/facade-probe/{id}", [](Request) -> awaitable<Response> { co_return Response::empty(304); });
  // A method outside the usual set; it is expected under the label "other", so that made-up
  // methods cannot add series.
  r.route("/facade-probe/{id}", "PURGE", [](Request) -> awaitable<Response> { co_return Response::empty(502); });
  r.layer(metrics_layer(std::make_shared<const MetricsConfig>(MetricsConfig::enabled_at("/m")), std::make_shared<MetricsStore>()));
  Router exposition;
  exposition.get("/m", metrics_exposition_handler());
  // The registry belongs to the whole process and may have been installed before this test runs.
  // Only when there is none can the empty answer be checked, and it must be installed before the
  // requests below for them to be counted.
  if (!observability::global_metrics()) {
    Response empty = call(exposition, make("GET", "/m"));
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");
    observability::install_global_metrics(observability::MetricsRegistry::create({}));
  }
  call(r, make("GET", "/facade-probe/1"));
  call(r, make("GET", "/facade-probe/2?x=1"));
  call(r, make("PURGE", "/facade-probe/3"));
  std::string text = call(exposition, make("GET", "/m")).body;
  // Searches for whole sample lines, because the registry may also hold series from other tests.
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
  // 304 counts as 2xx and no error; two concrete paths share one route value.
  EXPECT_TRUE(has(R"(rudivir_http_requests_total{route="/facade-probe/{id}",method="GET",status_class="2xx"} 2)")) << text;
  // The error series is checked to be absent for GET altogether, not just to be zero.
  EXPECT_FALSE(has(R"(rudivir_http_request_errors_total{route="/facade-probe/{id}",method="GET")"));
  EXPECT_TRUE(has(R"(rudivir_http_request_errors_total{route="/facade-probe/{id}",method="other",status_class="5xx"} 1)"));
  EXPECT_TRUE(has(R"(rudivir_http_request_duration_seconds_count{route="/facade-probe/{id}",method="GET",status_class="2xx"} 2)"));
}

}  // namespace
}  // namespace rudivir::orlan::pipeline

namespace rudivir::orlan::pipeline {
namespace {

// Every preset over a real listener: what an ordinary request and a preflight receive.
TEST(MiddlewareStack, EveryPresetOverHttp) {
  struct Case {
    OrlanPreset preset;
    std::string want;  // status|x-frame-options|x-request-id length|csp|hsts|allow-origin|preflight status
  };
  // Without CORS the OPTIONS request reaches the router and gets 405, as /ok has only GET.
  // Standard answers the preflight with 200 but grants no origin, because none is configured;
  // Lightweight grants "*". Request ids and security headers begin with Saas, and only Enterprise
  // sends strict-transport-security.
  std::vector<Case> cases = {
      {OrlanPreset::None, "200|-|0|-|-|-|405"},
      {OrlanPreset::Lightweight, "200|-|0|-|-|*|200"},
      {OrlanPreset::Standard, "200|-|0|-|-|-|200"},
      {OrlanPreset::Saas, "200|SAMEORIGIN|36|default-src 'self'|-|-|200"},
      {OrlanPreset::Enterprise,
       "200|DENY|36|default-src 'none'; script-src 'self'; style-src 'self'|max-age=31536000; includeSubDomains|-|200"},
  };
  for (const auto& c : cases) {
    auto built = build_platform_middleware_router(app(std::make_shared<std::atomic<int>>(0)),
                                                  MiddlewareConfig::from_preset(c.preset), {});
    ASSERT_TRUE(built);
    orlan::testing::ServerFixture server(std::move(*built));
    // Sends a GET and a preflight from an origin that no preset lists, then joins the findings in
    // the order the want field describes.
    auto out = orlan::testing::run_python(R"PY(
import sys, requests
base = "http://127.0.0.1:%s/ok" % sys.argv[1]
r = requests.get(base, headers={"origin": "https://x.example"})
h = r.headers
p = requests.options(base, headers={"origin": "https://x.example", "access-control-request-method": "GET"})
print("|".join([str(r.status_code), h.get("x-frame-options", "-"), str(len(h.get("x-request-id", ""))),
                h.get("content-security-policy", "-"), h.get("strict-transport-security", "-"),
                h.get("access-control-allow-origin", "-"), str(p.status_code)]))
)PY", server.port());
    ASSERT_EQ(out.status, 0) << out.out;
    EXPECT_EQ(out.out, c.want + "\n") << preset_name(c.preset);
  }
}

}  // namespace
}  // namespace rudivir::orlan::pipeline
