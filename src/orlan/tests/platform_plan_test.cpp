// The route plan's conflict check and the preflight refusals of a platform instance.
#include "orlan/platform/orlan.h"

#include "core/log.h"

#include <gtest/gtest.h>

namespace rudivir::orlan {
namespace {

namespace net = boost::asio;

// Answers an empty value whatever the input. The plan tests only build routers and send no
// request, so just the name, the parameters and the registration matter.
std::shared_ptr<ValueHandler> noop(std::vector<HandlerParam> params = {}) {
  return value_handler([](core::ValueMap) -> net::awaitable<ValueResult> { co_return core::Value(); },
                       std::move(params));
}

// Counterpart of noop for entries that take a raw request. Its 200 is not looked at by the tests
// here.
http::Handler plain() {
  return [](http::Request) -> net::awaitable<http::Response> { co_return http::Response::empty(200); };
}

// With no path given, the entry falls back to the automatic route for its name: extract("orders")
// lands on '/api/orders'. With a path, that path and the given methods form the route.
ExtractHandlerEntry extract(std::string name, std::optional<std::string> path = std::nullopt,
                            std::vector<MethodCode> methods = {}) {
  return ExtractHandlerEntry{std::move(name), std::move(path), std::move(methods), std::nullopt,
                             ExtractHandlerEntry::Kind::Handler, plain()};
}

// Endpoints carry their full path themselves, so "/api/orders" here is written out and is not
// built from a handler name.
EndpointEntry endpoint(std::string path, std::vector<MethodCode> methods) {
  return EndpointEntry{std::move(path), std::move(methods), noop(), std::nullopt, false};
}

// Changes the instance's configuration in place.
void configure(Orlan& o, const std::function<void(OrlanConfig&)>& change) {
  // The change is made on a copy and handed back whole, so fields the callback leaves alone keep
  // the values they had on this instance.
  OrlanConfig c = o.config();
  change(c);
  o.set_config(std::move(c));
}

// One row of a table-driven test. The setup fills a new instance, and the loop then calls router()
// and compares the outcome with the other fields.
struct PlanCase {
  std::string name;
  std::function<void(Orlan&)> setup;
  // Compared only when a refusal is expected. Rows that should build carry Internal as a filler
  // that nothing reads.
  OrlanErrorKind kind;
  std::string message;  // the rendered text, exactly; empty: the build succeeds
};

// Conflicts surface when router() is called, not while routes are being registered, so each setup
// runs to its end first. Expected texts are compared whole, which pins the label of the offending
// route as well as the kind of error.
TEST(PlatformRoutePlan, ConflictsAreRefusedWithTheirLabels) {
  const std::vector<PlanCase> cases = {
      {"handler versus extract handler",
       [](Orlan& o) {
         // Both entries resolve to '/api/orders'. This pair has a text of its own that names the
         // two registration calls, instead of the general "registered more than once".
         o.handler({"orders", noop()});
         o.handler_extract(extract("orders"));
       },
       OrlanErrorKind::RouteConflict,
       "route conflict: handler name collision at '/api/orders' — registered through both Orlan::handler and "
       "Orlan::handler_extract; pick one"},
      {"endpoint on an auto-route, whatever its methods and the API switch",
       [](Orlan& o) {
         // Switching the API off does not free the automatic paths. The GET does not help either:
         // automatic routes answer POST, as the "duplicate handler names" row shows, yet the whole
         // path is held.
         configure(o, [](OrlanConfig& c) { c.enable_api = false; });
         o.handler({"orders", noop()});
         o.endpoint(endpoint("/api/orders", {MethodCode::Get}));
       },
       OrlanErrorKind::RouteConflict, "route conflict: endpoint path '/api/orders' conflicts with handler auto-route"},
      {"capture-name shape", [](Orlan& o) {
         // Replacing each capture by '{}' gives '/items/{}' for both paths. The shapes are equal
         // while the names id and item_id differ, so the pair is refused even though one is GET
         // and the other PUT.
         o.endpoint(endpoint("/items/{id}", {MethodCode::Get}));
         o.endpoint(endpoint("/items/{item_id}", {MethodCode::Put}));
       },
       OrlanErrorKind::RouteConflict,
       "route conflict: endpoint 'PUT /items/{item_id}' conflicts with route '/items/{id}' — the two share the "
       "capture-position shape '/items/{}' but differ in capture name; the HTTP router cannot register both, because "
       "a capture position takes one name."},
      {"same capture name, two methods", [](Orlan& o) {
         // Here shape and capture name both agree, so one path can serve GET and PUT side by side
         // and the build succeeds.
         o.endpoint(endpoint("/items/{id}", {MethodCode::Get}));
         o.endpoint(endpoint("/items/{id}", {MethodCode::Put}));
       },
       OrlanErrorKind::Internal, ""},
      {"duplicate WebSocket route at the event stream",
       [](Orlan& o) {
         // One registration is enough to collide, because the instance already holds GET on this
         // path for its own event stream. A failed ASSERT inside a setup lambda leaves only that
         // lambda, so the loop would still go on to build the router.
         ASSERT_TRUE(o.register_websocket("/events/stream", [](const WsContext&, std::string) -> net::awaitable<void> {
                        co_return;
                      }).has_value());
       },
       OrlanErrorKind::RouteConflict, "route conflict: WebSocket route 'GET /events/stream' is registered more than once"},
      {"WebSocket capture shape versus an event-stream route",
       [](Orlan& o) {
         // WebSocket and event-stream routes are both GET rows of one plan, so the capture-name
         // rule applies across the two kinds: '/ws/{room}' and '/ws/{id}' share the shape
         // '/ws/{}'.
         ASSERT_TRUE(o.register_websocket("/ws/{room}", WsHandlers{}).has_value());
         ASSERT_TRUE(o.register_sse("/ws/{id}", [](http::Request, SseSink) -> net::awaitable<void> { co_return; }, 4)
                         .has_value());
       },
       OrlanErrorKind::RouteConflict,
       "route conflict: user SSE route 'GET /ws/{id}' conflicts with route '/ws/{room}' — the two share the "
       "capture-position shape '/ws/{}' but differ in capture name; the HTTP router cannot register both, because a "
       "capture position takes one name."},
      {"event-stream route without a leading slash",
       [](Orlan& o) {
         // Registration accepts the path as it is. The missing slash is reported by router(), as a
         // configuration error and not as a conflict.
         ASSERT_TRUE(o.register_sse("progress", [](http::Request, SseSink) -> net::awaitable<void> { co_return; }, 4)
                         .has_value());
       },
       OrlanErrorKind::Config,
       "configuration error: user SSE route 'GET progress' has an invalid path: route paths MUST start with '/' (the "
       "HTTP server framework's router would refuse to insert it and abort the build). To bind the mount root, use "
       "\"/\" — and disable the built-in discovery route with `Orlan::with_builtin_root_route(false)` if the method is "
       "GET."},
      {"MCP probe path claimed even when its policy admits nobody",
       [](Orlan& o) {
         // The loop turns MCP off before each setup, so rows about MCP paths must turn it on
         // again. No origin policy is set here, and the path counts as taken all the same.
         configure(o, [](OrlanConfig& c) { c.enable_mcp = true; });
         ASSERT_TRUE(o.register_sse("/mcp/sse", [](http::Request, SseSink) -> net::awaitable<void> { co_return; }, 4)
                         .has_value());
       },
       OrlanErrorKind::RouteConflict, "route conflict: user SSE route 'GET /mcp/sse' is registered more than once"},
      {"endpoint without a leading slash", [](Orlan& o) { o.endpoint(endpoint("users", {MethodCode::Get})); },
       OrlanErrorKind::Config,
       "configuration error: endpoint 'GET users' has an invalid path: route paths MUST start with '/' (the HTTP "
       "server framework's router would refuse to insert it and abort the build). To bind the mount root, use \"/\" — "
       "and disable the built-in discovery route with `Orlan::with_builtin_root_route(false)` if the method is GET."},
      {"endpoint at the root beside the discovery route",
       [](Orlan& o) { o.endpoint(endpoint("/", {MethodCode::Get})); }, OrlanErrorKind::RouteConflict,
       "route conflict: endpoint 'GET /' is registered more than once"},
      {"endpoint at the root without the discovery route",
       [](Orlan& o) {
         // The discovery route holds GET '/' by default, which is what the row before runs into.
         // Once it is switched off, the same endpoint builds.
         o.set_builtin_root_route(false);
         o.endpoint(endpoint("/", {MethodCode::Get}));
       },
       OrlanErrorKind::Internal, ""},
      {"probe on the health path",
       [](Orlan& o) {
         // The health route is moved onto a path that the default probe settings also use. The
         // refusal is worded for the probe, not for the health route.
         MonitoringConfig m;
         m.health_path = "/healthz";
         o.set_monitoring_config(m);
         o.set_k8s_probes(K8sProbeConfig{});
       },
       OrlanErrorKind::RouteConflict, "route conflict: reserved K8s probe route 'GET /healthz' is registered more than once"},
      {"MCP rows reserved while not mounted", [](Orlan& o) {
         // Uses POST because the plan compares method and path together for literal paths, and the
         // reserved row is 'POST /mcp/message'.
         configure(o, [](OrlanConfig& c) { c.enable_mcp = true; });
         o.endpoint(endpoint("/mcp/message", {MethodCode::Post}));
       },
       OrlanErrorKind::RouteConflict, "route conflict: endpoint 'POST /mcp/message' is registered more than once"},
      {"custom prefix on an MCP path is ANY", [](Orlan& o) {
         // The path that refuses a POST endpoint in the row before accepts a mounted router,
         // because a nested prefix is not counted as a second POST row.
         configure(o, [](OrlanConfig& c) { c.enable_mcp = true; });
         o.mount("/mcp/message", http::Router());
       },
       OrlanErrorKind::Internal, ""},
      {"API off still checks the API router (pass two)",
       [](Orlan& o) {
         // The API routes are still checked among themselves when they will not be served.
         // Explicit paths appear in the text as given, '/a/{y}', without the '/api' seen in the
         // labels of automatic routes.
         configure(o, [](OrlanConfig& c) { c.enable_api = false; });
         o.handler_extract(extract("a", "/a/{x}", {MethodCode::Get}));
         o.handler_extract(extract("b", "/a/{y}", {MethodCode::Get}));
       },
       OrlanErrorKind::RouteConflict,
       "route conflict: extract-handler route 'GET /a/{y}' conflicts with route '/a/{x}' — the two share the "
       "capture-position shape '/a/{}' but differ in capture name; the HTTP router cannot register both, because a "
       "capture position takes one name."},
      {"duplicate handler names", [](Orlan& o) {
         // Neither call reports the repeated name. Both entries are kept until router() finds two
         // rows for 'POST /api/echo'.
         o.handler({"echo", noop()});
         o.handler({"echo", noop()});
       },
       OrlanErrorKind::RouteConflict, "route conflict: handler auto-route 'POST /api/echo' is registered more than once"},
      {"handler and explicit-path extract handler of one name", [](Orlan& o) {
         // The routes do not meet, since one is 'POST /api/echo' and the other 'PUT /things/{id}'.
         // The name must still be unique across both kinds of handler, hence a different error
         // kind.
         o.handler({"echo", noop()});
         o.handler_extract(extract("echo", "/things/{id}", {MethodCode::Put}));
       },
       OrlanErrorKind::DuplicateHandler, "duplicate handler name: echo"},
      {"custom router at the root", [](Orlan& o) { o.mount("/", http::Router()); }, OrlanErrorKind::Config,
       "configuration error: custom router prefix '/' cannot be nested: the HTTP router nests only under a non-root "
       "prefix; merge the router's routes into the application instead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Orlan app;
    // MCP is switched off before the setup runs, so that a row can still override it. In the
    // opposite order, the MCP rows would lose their setting and build without a conflict.
    OrlanConfig cfg = app.config();
    cfg.enable_mcp = false;
    app.set_config(cfg);
    c.setup(app);
    auto built = app.router();
    if (c.message.empty()) {
      // The streamed error text is evaluated only if the expectation fails, so error() is not
      // called on a result that holds a router.
      EXPECT_TRUE(built.has_value()) << built.error().message();
      continue;
    }
    // Must be an ASSERT, because the next lines read error(), which is undefined on a successful
    // result. A failure here ends the whole test, and the remaining rows do not run.
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind(), c.kind);
    EXPECT_EQ(built.error().message(), c.message);
  }
}

// These refusals concern settings and installed parts instead of route clashes. The setters accept
// the bad values, and it is router() that turns them down.
TEST(PlatformPreflight, RefusalsComeInTheirOrder) {
  // The table's lambdas capture these two helpers by reference, which holds because table and
  // helpers live in the same test body.
  auto guarded = [](Orlan& o) { o.handler({"secret", noop(), std::nullopt, AuthGuard::require_auth()}); };
  // Only api_key is set and jwt is left unset. Such a plugin installs without error, but it
  // supplies no JWT claims for guards or governance to read.
  auto api_key_plugin = [] {
    pipeline::OrlanAuthPlugin p;
    p.api_key = auth::ApiKeyConfig::create({"key-one"});
    return p;
  };
  const std::vector<PlanCase> cases = {
      {"max_workers 0", [](Orlan& o) {
         configure(o, [](OrlanConfig& c) { c.max_workers = 0; });
       },
       OrlanErrorKind::Config,
       "configuration error: max_workers = 0 would block every handler request forever (a zero-permit semaphore is "
       "never acquirable); use None for no limit, or a positive value for a real cap"},
      {"guard without a plugin, even with the toggle off",
       [&](Orlan& o) {
         // Turning authentication off does not excuse a guarded handler. The build is refused
         // instead of serving the route without its guard.
         configure(o, [](OrlanConfig& c) { c.enable_auth = false; });
         guarded(o);
       },
       OrlanErrorKind::Config,
       "configuration error: auth guards require a OrlanAuthPlugin to be INSTALLED — call "
       "orlan.with_auth(OrlanAuthPlugin::..) or orlan.add_auth(..). Bare orlan.add_plugin(..) is NOT sufficient: it "
       "only registers the plugin, while router() installs the auth middleware from a concrete handle that only "
       "with_auth/add_auth store"},
      {"guard with an API-key-only plugin",
       [&](Orlan& o) {
         guarded(o);
         // Installing the plugin succeeds. The mismatch between guard and plugin shows only in
         // router(), where both are known.
         ASSERT_TRUE(o.add_auth(api_key_plugin()).has_value());
       },
       OrlanErrorKind::Config,
       "configuration error: auth guards are evaluated against JWT claims, but the installed OrlanAuthPlugin has no "
       "JWT configuration — JwtAuthLayer is the only thing that injects them, so every guarded route would reject "
       "with 401. Configure JWT on the plugin, e.g. OrlanAuthPlugin::basic_auth(JwtConfig::new(..))"},
      {"toggle on with nothing installed", [](Orlan& o) {
         // No handler is guarded here, so the toggle alone is enough to demand an installed
         // plugin.
         configure(o, [](OrlanConfig& c) { c.enable_auth = true; });
       },
       OrlanErrorKind::Config,
       "configuration error: config.enable_auth = Some(true) forces authentication on, but no auth stack will be "
       "installed — install one via orlan.with_auth(..) / orlan.add_auth(OrlanAuthPlugin::..) or set "
       "enterprise.auth.required. Refusing to build rather than serving unauthenticated with the toggle on"},
      {"metrics path without a slash", [](Orlan& o) {
         MonitoringConfig m;
         m.metrics_path = "metrics";
         o.set_monitoring_config(m);
       },
       OrlanErrorKind::Config,
       "configuration error: MonitoringConfig::metrics_path must begin with '/' (got \"metrics\"); the HTTP server "
       "framework cannot mount a route at a path without a leading slash"},
      {"event bus capacity 0", [](Orlan& o) {
         configure(o, [](OrlanConfig& c) { c.event_bus_capacity = 0; });
       },
       OrlanErrorKind::Config,
       "configuration error: event_bus_capacity must be at least 1: a zero-capacity broadcast channel cannot be "
       "constructed, so the value could not be applied"},
      {"event bus capacity too large to reserve", [](Orlan& o) {
         // 2 to the power of 62 is 4611686018427387904, far above the limit of 1048576 in the
         // text. The operand must be 64 bits wide, since shifting a plain int this far is
         // undefined.
         configure(o, [](OrlanConfig& c) { c.event_bus_capacity = std::uint64_t{1} << 62; });
       },
       OrlanErrorKind::Config,
       "configuration error: event_bus_capacity = 4611686018427387904 is too large: the bus reserves every slot up "
       "front and at most 1048576 can be reserved, so the value could not be applied; use a smaller capacity"},
      {"MCP fan-out 0 with MCP off", [](Orlan& o) {
         configure(o, [](OrlanConfig& c) { c.mcp_max_response_fanout = 0; });
       },
       OrlanErrorKind::Config,
       "configuration error: mcp_max_response_fanout must be at least 1: a zero ceiling rejects every non-empty MCP "
       "tool result, so the MCP channel would answer nothing"},
      {"governance with an API-key-only plugin and no tenant header",
       [&](Orlan& o) {
         ASSERT_TRUE(o.add_auth(api_key_plugin()).has_value());
         // An empty verifier is set first and a real one after it, so the refusal has to follow
         // from the later call.
         o.set_governance(std::shared_ptr<pipeline::GovernanceVerifier>());
         // The smallest verifier that compiles. The build is refused, so its verdict plays no part
         // in the result.
         struct Never : pipeline::GovernanceVerifier {
           std::string org_id() const override { return "org"; }
           std::expected<pipeline::GovernanceVerdict, std::string> verify_action(std::string_view, std::string_view,
                                                                                 std::string_view) override {
             return pipeline::GovernanceVerdict{};
           }
         };
         o.set_governance(std::make_shared<Never>());
       },
       OrlanErrorKind::Config,
       "configuration error: ZELK governance engine is installed but no source of tenant identity is configured. Add "
       "a JWT auth plugin (Orlan::add_auth / with_auth, or enterprise.auth) so the layer can read verified "
       "`tenant_id` claims — JwtAuthLayer is the only thing that injects them, so an API-key-only plugin does not "
       "count. ONLY IF nothing in this process authenticates the caller — no JWT layer, no API-key layer — and an "
       "upstream gateway both authenticates and overwrites a tenant header at its trust boundary, call "
       "Orlan::set_governance_trusted_tenant_header with that header instead. Without either, every request would be "
       "rejected."},
  };
  // Unlike the first table's loop, this one leaves MCP at its default and has no success branch:
  // an empty message here would not mean that the build should succeed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Orlan app;
    c.setup(app);
    auto built = app.router();
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind(), c.kind);
    EXPECT_EQ(built.error().message(), c.message);
  }
}

TEST(PlatformPreflight, DefaultInstanceBuildsAndExplainsTheUnmountedChannels) {
  // The capture must exist before router() runs, and at Debug level, or the A2A event would not be
  // recorded.
  core::ScopedLogCapture capture(core::LogLevel::Debug);
  Orlan app;
  ASSERT_TRUE(app.router().has_value());
  bool mcp_warning = false, a2a_debug = false;
  for (const auto& e : capture.events()) {
    if (e.event.starts_with("MCP is ENABLED but its Origin policy admits nobody")) {
      // Level and field are checked together with the text. This is a plain assignment, so if
      // several events matched, the last one would decide.
      mcp_warning = e.level == core::LogLevel::Warn && e.field("mcp_ingress") == "admits-nothing";
    }
    if (e.event.starts_with("A2A is enabled but no service is installed")) a2a_debug = e.level == core::LogLevel::Debug;
  }
  EXPECT_TRUE(mcp_warning);
  EXPECT_TRUE(a2a_debug);
}

// A registry taken earlier is a snapshot: it keeps its single handler after "b" is added, while a
// fresh call sees generation 2 after two registrations.
TEST(PlatformRegistration, SnapshotsAndPlugins) {
  Orlan app;
  app.handler({"a", noop()});
  auto first = app.registry();
  app.handler({"b", noop()});
  EXPECT_EQ(first->handlers.size(), 1u);
  EXPECT_EQ(app.registry()->generation, 2u);

  // A 31-byte HS256 secret is refused by the registration hook; nothing is recorded.
  pipeline::OrlanAuthPlugin weak;
  // 31 bytes is one short of the 32 that HS256 needs here, so this sits right at the edge of the
  // check.
  weak.jwt = auth::JwtConfig::create(std::string(31, 'k'));
  // with_auth consumes the instance, so app must not be used after this line. The expected text
  // holds "plugin error" twice, once from the registration step and once from the hook's own
  // error.
  auto refused = std::move(app).with_auth(std::move(weak));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "plugin error: plugin orlan-auth failed to register: plugin error: OrlanAuthPlugin JWT validation failed: "
            "JWT secret too weak: must be at least 32 bytes for HS256");

  struct Failing : OrlanPlugin {
    // The quote in the name shows that the message inserts names unescaped.
    std::string_view name() const override { return "p\"q"; }
    std::expected<void, OrlanError> on_register() override { return std::unexpected(OrlanError::plugin("boom")); }
  };
  struct NamedAuth : OrlanPlugin {
    std::string name_;
    explicit NamedAuth(std::string n) : name_(std::move(n)) {}
    std::string_view name() const override { return name_; }
    std::expected<void, OrlanError> on_register() override { return {}; }
  };
  Orlan other;
  auto failed = other.add_plugin(std::make_shared<Failing>());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "plugin error: plugin p\"q failed to register: plugin error: boom");
  // A plugin whose hook fails is not kept, so the count stays at zero.
  EXPECT_EQ(other.plugin_count(), 0u);
  // The auth plugin is recognised by its exact name, with case taken into account: "Orlan-Auth" is
  // accepted as an ordinary plugin and leaves the flag false.
  ASSERT_TRUE(other.add_plugin(std::make_shared<NamedAuth>("Orlan-Auth")).has_value());
  EXPECT_FALSE(other.auth_plugin_registered());
  ASSERT_TRUE(other.add_plugin(std::make_shared<NamedAuth>("orlan-auth")).has_value());
  EXPECT_TRUE(other.auth_plugin_registered());
  EXPECT_EQ(other.plugin_names(), (std::vector<std::string>{"Orlan-Auth", "orlan-auth"}));
  // Registered but not installed: a guarded handler is refused with the second text.
  other.handler({"secret", noop(), std::nullopt, AuthGuard::require_auth()});
  auto built = other.router();
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(built.error().message().find("this plugin was only REGISTERED via bare orlan.add_plugin(..)") !=
              std::string::npos);
}

TEST(PlatformRegistration, EventBusCapacityChangeRebuildsTheBus) {
  core::ScopedLogCapture capture(core::LogLevel::Warn);
  Orlan app;
  // This receiver belongs to the bus that exists now. It tells the two cases apart: an event
  // arrives only while that same bus is still in use.
  auto rx = app.event_bus()->subscribe();
  OrlanConfig same = app.config();
  // Setting an unchanged configuration keeps the bus, so the next event still reaches rx.
  app.set_config(same);
  app.event_bus()->publish(OrlanEvent::custom("x", core::Value(1)));
  EXPECT_TRUE(rx.try_receive().has_value());
  OrlanConfig bigger = app.config();
  // A different capacity puts a new bus in place. The receiver is not moved over, so "y" does not
  // reach it, and callers have to fetch event_bus() again and resubscribe.
  bigger.event_bus_capacity = 512;
  app.set_config(bigger);
  app.event_bus()->publish(OrlanEvent::custom("y", core::Value(2)));
  EXPECT_FALSE(rx.try_receive().has_value());
  auto events = capture.events();
  // Exactly one warning is expected for both set_config calls, so the unchanged one must stay
  // silent. The one live subscriber it reports is rx.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("live_subscribers"), "1");
  EXPECT_EQ(events[0].field("new_capacity"), "512");
}

}  // namespace
}  // namespace rudivir::orlan
