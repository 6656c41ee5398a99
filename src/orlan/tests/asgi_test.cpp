/*
 * Drives the ASGI bridge without a server: scopes and request messages are turned into a router
 * request, and the router's answer is turned back into ASGI messages or, for a streamed body, a
 * reader. The body collection and scope conversion are tested alone first, then together through a
 * small router. WebSocket scopes are judged by a router with the auth and middleware layers in
 * place, which yields either a refusal or an opening. The remaining tests cover the security
 * header settings with their layer, and the behaviour a plugin inherits. Coroutines are run to
 * completion on one shared host.
 */
#include "orlan/asgi.h"

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "orlan/pipeline/auth.h"
#include "orlan/pipeline/stack.h"
#include "orlan/plugin.h"
#include "orlan/security_headers.h"

#include <gtest/gtest.h>

#include <atomic>

namespace rudivir::orlan {
namespace {

using boost::asio::awaitable;
using Kind = AsgiMessage::Kind;

// Created on first use and kept until the process ends, so the tests share one pool instead of
// starting their own.
core::async::ThreadPoolHost& host() {
  static core::async::ThreadPoolHost h("orlan-asgi", 1);
  return h;
}

// A value the caller puts into the request extensions; the echo route prints it, which shows that
// extensions survive the trip through the bridge.
struct Loop {
  int value = 0;
};

// Routes for the answers the bridge has to translate: plain text, an empty body, repeated headers,
// a stream, and a status that allows no body.
http::Router app() {
  http::Router r;
  r.post("/echo", [](http::Request req) -> awaitable<http::Response> {
    std::string loop = req.extensions.get<Loop>() ? std::to_string(req.extensions.get<Loop>()->value) : "-";
    co_return http::Response::text(200, req.method + " " + req.target + " " + req.body + " loop=" + loop);
  });
  r.get("/empty", [](http::Request) -> awaitable<http::Response> { co_return http::Response::empty(200); });
  r.get("/cookies", [](http::Request) -> awaitable<http::Response> {
    http::Response resp = http::Response::text(200, "c");
    // The cookies are added in different letter case with another header between them, so the test
    // can see how the bridge arranges and spells repeated names.
    resp.headers.add("Set-Cookie", "a=1");
    resp.headers.add("x-other", "o");
    resp.headers.add("set-cookie", "b=2");
    co_return resp;
  });
  r.get("/chunks", [](http::Request) -> awaitable<http::Response> {
    http::Response resp = http::Response::text(200, "");
    // The stream takes the place of the empty text body, and the bridge must hand out these chunks
    // instead.
    resp.stream = http::chunks_stream({"a", "b", "c"});
    co_return resp;
  });
  r.get("/no-content", [](http::Request) -> awaitable<http::Response> { co_return http::Response::text(204, "dropped"); });
  return r;
}

// Runs one request through a router that is built once and shared by the calls. The outer result
// belongs to block_on and is checked here; the inner one, which may hold an AsgiError, goes to the
// caller, who dereferences it.
std::expected<AsgiResponse, AsgiError> dispatch(const AsgiScope& scope, std::vector<AsgiMessage> msgs,
                                                std::optional<http::Extensions> ext = std::nullopt,
                                                std::uint64_t limit = http::kDefaultBodyLimit) {
  static const http::Router router = app();
  auto out = core::async::block_on(host(), dispatch_asgi_http(router, scope, msgs, std::move(ext), limit));
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

TEST(AsgiTest, RequestBodyCollection) {
  auto two = collect_asgi_request_body({AsgiMessage::request("ab", true), AsgiMessage::request("cd", false),
                                        AsgiMessage{Kind::Disconnect}});
  EXPECT_EQ(two.value(), "abcd");  // the message after the last one is never looked at
  // The pieces are handed on as they came, joined only when contiguous text is asked for.
  {
    // The empty middle message adds no piece: three messages give two pieces with four bytes in
    // total.
    auto pieces = collect_asgi_request_body({AsgiMessage::request("ab", true), AsgiMessage::request("", true),
                                             AsgiMessage::request("cd", false)});
    http::Body body = std::move(**pieces);
    EXPECT_TRUE(body.chunked());
    EXPECT_EQ(body.size(), 4u);
    EXPECT_EQ(body.pieces(), (std::vector<std::string_view>{"ab", "cd"}));
    // Reading the body as one view joins the pieces in place, so it is no longer chunked
    // afterwards. Appending then starts a second piece next to the joined one, and take hands over
    // the joined text and leaves the body empty.
    EXPECT_EQ(std::string_view(body), "abcd");
    EXPECT_FALSE(body.chunked());
    body.append(http::Body("ef"));
    EXPECT_EQ(body.pieces().size(), 2u);
    EXPECT_EQ(body.take(), "abcdef");
    EXPECT_TRUE(body.empty());
    EXPECT_TRUE(body.pieces().empty());
  }
  // No message at all and a last message that still promises more are the same fault: the final
  // piece never came.
  for (auto msgs : {std::vector<AsgiMessage>{}, std::vector<AsgiMessage>{AsgiMessage::request("x", true)}}) {
    auto e = collect_asgi_request_body(msgs);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(),
              "incomplete request body: the request-message stream ended while more_body was still true (terminal "
              "http.request event missing)");
  }
  auto unexpected = collect_asgi_request_body({AsgiMessage{Kind::Disconnect}});
  EXPECT_EQ(unexpected.error().message(), "unexpected ASGI message: expected http.request, got http.disconnect");
  // Five bytes against a limit of four is not an error but a success without a value. This keeps
  // an oversized body apart from a broken message stream, and the dispatcher answers it with 413.
  EXPECT_EQ(collect_asgi_request_body({AsgiMessage::request("12345", false)}, 4).value(), std::nullopt);
}

TEST(AsgiTest, ScopeConversion) {
  AsgiScope s;
  // The good scope uses awkward but accepted spellings: the type in capitals and a version with
  // spaces around it, where 2.0 becomes 20. The raw path wins over the decoded one, and the query
  // is joined to it with a question mark.
  s.type = "HTTP";
  s.method = "POST";
  s.path = "/ignored";
  s.raw_path = "/echo";
  s.query_string = "q=1";
  s.http_version = " 2.0 ";
  s.headers = {{"x-a", "1"}, {"x-a", "2"}};
  auto req = asgi_scope_to_request(s, "body");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->target, "/echo?q=1");
  EXPECT_EQ(req->version, 20u);
  EXPECT_EQ(req->headers.get_all("x-a").size(), 2u);

  struct Case {
    AsgiScope scope;
    std::string message;
  };
  // Each bad scope is a copy of the accepted one with a single field spoiled, so the message can
  // only stem from that field.
  AsgiScope ws = s;
  ws.type = "websocket";
  AsgiScope bad_method = s;
  bad_method.method = "GE T";
  AsgiScope bad_uri = s;
  bad_uri.raw_path = "/a b";
  AsgiScope bad_name = s;
  bad_name.headers = {{"x y", "1"}};
  AsgiScope bad_value = s;
  bad_value.headers = {{"x-y", "a\r\nb"}};
  Case cases[] = {
      {ws, "invalid ASGI scope: expected scope type \"http\", got websocket"},
      {bad_method, "invalid HTTP method \"GE T\": invalid HTTP method"},
      {bad_uri, "invalid request URI \"/a b?q=1\": invalid uri character"},
      {bad_name, "invalid header \"x y\": invalid header name: invalid HTTP header name"},
      {bad_value, "invalid header \"x-y\": invalid header value: failed to parse header value"},
  };
  for (const Case& c : cases) {
    auto r = asgi_scope_to_request(c.scope, "");
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  AsgiScope root;
  // An empty path is read as the root, since a request target cannot be empty.
  root.path = "";
  EXPECT_EQ(asgi_scope_to_request(root, "")->target, "/");
}

TEST(AsgiTest, DispatchThroughTheRouter) {
  AsgiScope post;
  post.method = "POST";
  post.path = "/echo";
  http::Extensions ext;
  ext.insert(Loop{7});
  auto echo = dispatch(post, {AsgiMessage::request("ab", true), AsgiMessage::request("cd", false)}, std::move(ext));
  ASSERT_EQ(echo->messages.size(), 2u);
  EXPECT_EQ(echo->messages[0].kind, Kind::ResponseStart);
  EXPECT_EQ(echo->messages[0].status, 200);
  EXPECT_EQ(echo->messages[1].body, "POST /echo abcd loop=7");
  EXPECT_FALSE(echo->messages[1].more_body);

  // The method stays at its default, which the GET routes accept; only the path changes from here
  // on.
  AsgiScope get;
  get.path = "/empty";
  auto empty = dispatch(get, {AsgiMessage::request("", false)});
  // An answer with an empty body still gets its body message, because that is what ends an ASGI
  // response.
  ASSERT_EQ(empty->messages.size(), 2u);
  EXPECT_EQ(empty->messages[1].body, "");

  get.path = "/cookies";
  auto cookies = dispatch(get, {AsgiMessage::request("", false)});
  using P = std::pair<std::string, std::string>;
  // Names come out in lower case, and the two cookies stay separate entries, side by side and in
  // the order they were added. Joining them into one value would corrupt them.
  EXPECT_EQ(cookies->messages[0].headers,
            (std::vector<P>{{"content-type", "text/plain; charset=utf-8"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"},
                            {"x-other", "o"}}));

  get.path = "/nowhere";
  EXPECT_EQ(dispatch(get, {AsgiMessage::request("", false)})->messages[0].status, 404);
  get.path = "/no-content";
  auto nc = dispatch(get, {AsgiMessage::request("", false)});
  EXPECT_EQ(nc->messages[0].status, 204);
  EXPECT_EQ(nc->messages[1].body, "");

  // A streamed body is handed over as a reader, chunk by chunk with one chunk of look-ahead.
  get.path = "/chunks";
  auto chunks = dispatch(get, {AsgiMessage::request("", false)});
  // For a stream the message list holds only the start; the body has to be pulled from the reader.
  ASSERT_EQ(chunks->messages.size(), 1u);
  ASSERT_TRUE(chunks->reader);
  std::vector<std::pair<std::string, bool>> seen;
  for (;;) {
    // Three layers are unwrapped: the result of block_on, the reader's own result, and an optional
    // that is empty once the stream has ended.
    auto m = core::async::block_on(host(), chunks->reader->next());
    ASSERT_TRUE(m.has_value() && m->has_value());
    if (!**m) break;
    seen.emplace_back((**m)->body, (**m)->more_body);
  }
  // Because the reader looks one chunk ahead, c is already marked as the last, and no extra empty
  // message is needed to close the body.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", true}, {"c", false}}));

  // The request body cap holds for the bridge too.
  auto big = dispatch(post, {AsgiMessage::request(std::string(100, 'x'), false)}, std::nullopt, 10);
  // 100 bytes against a cap of 10: the caller gets an ordinary 413 answer, not an AsgiError.
  EXPECT_EQ(big->messages[0].status, 413);
}

TEST(SecurityHeadersTest, PairsAndLayer) {
  using P = std::vector<std::pair<std::string, std::string>>;
  EnterpriseSecurityHeadersConfig d;
  EXPECT_EQ(d.to_header_pairs(), (P{{"content-security-policy", "default-src 'self'"},
                                    {"strict-transport-security", "max-age=31536000; includeSubDomains"},
                                    {"x-content-type-options", "nosniff"},
                                    {"x-frame-options", "DENY"}}));
  // Fields left out of the initialiser keep their defaults, so this also shows that the referrer
  // policy sends nothing unless it is set.
  EnterpriseSecurityHeadersConfig off{.csp = std::nullopt, .hsts = false, .x_content_type_options = false,
                                      .x_frame_options = std::nullopt};
  EXPECT_TRUE(off.to_header_pairs().empty());
  EnterpriseSecurityHeadersConfig preload{.csp = std::nullopt, .hsts_max_age = 5, .hsts_include_subdomains = false,
                                          .hsts_preload = true, .x_content_type_options = false,
                                          .x_frame_options = std::nullopt};
  EXPECT_EQ(preload.to_header_pairs(), (P{{"strict-transport-security", "max-age=5; preload"}}));

  // A value with a line break would put a second header on the wire. The layer leaves out that one
  // header and still adds the others.
  EnterpriseSecurityHeadersConfig broken;
  broken.referrer_policy = "no-referrer\r\nx-evil: 1";
  http::Router r;
  r.get("/", [](http::Request) -> awaitable<http::Response> { co_return http::Response::text(200, "ok"); });
  r.layer(security_headers_layer(broken));
  http::Request req;
  auto resp = core::async::block_on(host(), r.call(std::move(req)));
  EXPECT_EQ(resp->headers.get("x-frame-options"), "DENY");
  EXPECT_FALSE(resp->headers.contains("referrer-policy"));
  EXPECT_FALSE(resp->headers.contains("x-evil"));
}

// A WebSocket scope's upgrade passes the router's layers: refused, the router's answer comes
// back whole and no callback runs; admitted, the route's opening carries the claims the JWT
// layer verified. Headers a scope leaves out of the handshake are supplied.
TEST(AsgiTest, WebSocketScopesMeetTheRouterLayers) {
  // 32 bytes is the least length accepted for an HS256 secret.
  const std::string secret(32, 's');
  auto connects = std::make_shared<std::atomic<int>>(0);
  auto handlers = std::make_shared<WsHandlers>();
  // The counter is shared with the test so it can prove that judging a scope never runs the
  // callback, whether the scope is refused or admitted.
  handlers->on_connect = [connects](std::string, WsConnectInfo) -> awaitable<std::optional<std::string>> {
    ++*connects;
    co_return std::nullopt;
  };
  http::Router routes = build_websocket_route("/ws", handlers, *WsBroadcaster::create(4));
  pipeline::OrlanAuthPlugin plugin;
  plugin.jwt = auth::JwtConfig::create(secret);
  // The auth plugin is applied to the bare routes first and the middleware stack is built around
  // the result, so a scope has to get past both before the route can open it.
  auto router = pipeline::build_middleware_router(std::move(*pipeline::apply_auth_plugin(plugin, std::move(routes))),
                                                  pipeline::MiddlewareConfig{});
  ASSERT_TRUE(router);
  // Judges one scope and unwraps both result layers, so it suits only scopes that can be turned
  // into a request. The headers given are the whole set; none of the callers passes the upgrade
  // headers themselves.
  auto judge = [&](std::vector<std::pair<std::string, std::string>> headers, std::string path = "/ws") {
    AsgiScope scope;
    scope.type = "websocket";
    scope.path = std::move(path);
    scope.headers = std::move(headers);
    auto out = core::async::block_on(host(), judge_asgi_websocket(*router, scope, std::nullopt));
    EXPECT_TRUE(out.has_value() && out->has_value());
    return std::move(**out);
  };
  // Reduces a verdict to a short text. A refusal holds its start message first and its body
  // second, as in an HTTP answer.
  auto status = [](const AsgiWsUpgrade& u) {
    return u.opening ? std::string("open") : std::to_string(u.refusal.at(0).status) + " " + u.refusal.at(1).body.str();
  };
  auto token = *plugin.jwt->create_token(auth::JwtClaims::create("alice").with_role("admin"));
  const std::pair<std::string, std::string> bearer{"authorization", "Bearer " + token};

  EXPECT_EQ(status(judge({})).substr(0, 4), "401 ");
  EXPECT_EQ(status(judge({{"authorization", "Bearer x.y.z"}})).substr(0, 4), "401 ");
  // A valid token does not make up for a foreign origin.
  EXPECT_EQ(status(judge({bearer, {"origin", "https://evil.example"}})), "403 origin not allowed");
  EXPECT_EQ(status(judge({bearer}, "/elsewhere")).substr(0, 4), "404 ");
  // A version the scope does state is kept rather than replaced by the supplied one, so version 8
  // is refused with 426.
  EXPECT_EQ(status(judge({bearer, {"sec-websocket-version", "8"}})).substr(0, 4), "426 ");
  EXPECT_EQ(connects->load(), 0);

  // The origin names the same host and port as the Host header, and this is enough here without a
  // list of allowed origins.
  AsgiWsUpgrade open = judge({bearer, {"origin", "http://127.0.0.1:80"}, {"host", "127.0.0.1:80"}});
  ASSERT_TRUE(open.opening);
  ASSERT_TRUE(open.opening->info.claims);
  EXPECT_EQ(open.opening->info.claims->sub, "alice");
  EXPECT_EQ(open.opening->info.claims->role, "admin");
  EXPECT_EQ(open.opening->info.origin, "http://127.0.0.1:80");
  // The same handlers object must come back, not a copy, since the caller runs the session with
  // it.
  EXPECT_EQ(open.opening->handlers, handlers);
  EXPECT_EQ(connects->load(), 0);  // the session is the caller's to open

  AsgiScope bad;
  bad.type = "websocket";
  bad.path = "/ws";
  bad.headers = {{"bad name", "v"}};
  // A header name that cannot be put into a request gives an error, not a refusal, because there
  // is no request the router could answer.
  auto refused = core::async::block_on(host(), judge_asgi_websocket(*router, bad, std::nullopt));
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().kind, AsgiError::Kind::InvalidHeader);
}

TEST(PluginTest, DefaultsOfAMinimalPlugin) {
  // Overrides only the name and the registration, so whatever else is asked of it below shows the
  // inherited behaviour.
  struct Minimal : OrlanPlugin {
    std::string_view name() const override { return "orlan-auth"; }
    std::expected<void, OrlanError> on_register() override { return {}; }
  } p;
  EXPECT_TRUE(p.dependencies().empty());
  EXPECT_TRUE(p.on_unload().has_value());
  // The inherited reload fails on purpose: its error tells the caller to unload and register the
  // plugin again.
  auto reload = p.on_reload();
  ASSERT_FALSE(reload.has_value());
  EXPECT_EQ(reload.error().code(), "INTERNAL_ERROR");
  EXPECT_EQ(reload.error().message(), "internal error: on_reload not implemented, falling back to unload/register cycle");
  EXPECT_EQ(p.health_check().value(), HealthStatus::healthy());
}

}  // namespace
}  // namespace rudivir::orlan
