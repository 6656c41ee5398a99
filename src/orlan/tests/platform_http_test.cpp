// A platform instance served on 127.0.0.1 port 0 and driven with curl: dispatch, the
// built-in routes, the order of the layers, start failures and the drain.
#include "core/async/sleep.h"
#include "core/log.h"
#include "observability/metrics.h"
#include "orlan/tests/platform_test_util.h"
#include "test_support/eventually.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <thread>

namespace rudivir::orlan {
namespace {

namespace net = boost::asio;
using testing::curl;
using testing::local_app;
using testing::RunningPlatform;

// Starts platform instances on a loopback port and checks from outside what clients, subscribers
// and the log get to see. A test configures an Orlan, moves it into a RunningPlatform and sends
// requests with curl. Because the move gives the instance away, whatever a test wants to read
// later, such as an event receiver, a counter, a clock or a list of calls, is created or fetched
// first and shared with the callbacks. The small handler factories supply the routes; later tests
// provoke failed starts, cut drains and lagging subscribers. State that exists once per process is
// checked in a child process running this same binary.
std::shared_ptr<ValueHandler> echo_handler() {
  return value_handler([](core::ValueMap in) -> net::awaitable<ValueResult> { co_return core::Value(std::move(in)); });
}

// Returns an object of `n` members, n taken from the input.
std::shared_ptr<ValueHandler> wide_handler() {
  return value_handler([](core::ValueMap in) -> net::awaitable<ValueResult> {
    core::ValueMap out;
    // A missing or non-integer n counts as 0 and gives an empty object, and a negative n skips the
    // loop in the same way.
    std::int64_t n = in.get("n") ? in.get("n")->as_integer().value_or(0) : 0;
    // Keys run from k0 to k(n-1), so n = 65536 ends with k65535, the member the dispatch table
    // looks for.
    for (std::int64_t i = 0; i < n; ++i) out.insert("k" + std::to_string(i), core::Value(i));
    co_return core::Value(std::move(out));
  });
}

// The delay is copied into the lambda because the handler runs long after this function has
// returned. The wait suspends the coroutine instead of blocking its thread, so requests that run
// one after another do so because of the worker cap and not because of a busy thread.
std::shared_ptr<ValueHandler> slow_handler(std::chrono::milliseconds d) {
  return value_handler([d](core::ValueMap) -> net::awaitable<ValueResult> {
    (void)co_await core::async::sleep_for(d);
    co_return core::Value("done");
  });
}

// One server answers the whole table in order, then a Python session, and only then are the
// collected events read. The expected event lists therefore depend on which rows hit which
// endpoint: a new row for /fail, /wide or /needs also changes the lists at the end.
TEST(PlatformHttp, DispatchAnswers) {
  Orlan app = local_app();
  app.handler({"echo", echo_handler(), std::string("Echoes"),  std::nullopt});
  // x is required and y is not: an empty object is refused with MISSING_PARAM, while {"x":1}
  // passes and comes back unchanged, with no y added for the absent parameter.
  app.handler({"need", value_handler([](core::ValueMap in) -> net::awaitable<ValueResult> { co_return core::Value(std::move(in)); },
                                     {HandlerParam::of("x", HandlerParamType::integer()),
                                      HandlerParam::of("y", HandlerParamType::optional(HandlerParamType::floating()), false)})});
  app.handler({"wide", wide_handler()});
  // The expected replies show that the path's id does not reach the input: /items/7?tag=a&tag=b
  // echoes only tag, with the last of the repeated values. On the POST row the body's tag 5 wins
  // over the query's tag=a.
  app.endpoint(EndpointEntry{"/items/{id}", {MethodCode::Get, MethodCode::Post}, echo_handler(), std::nullopt, false});
  // The receiver has to be taken while app is still owned here. It is read only after the
  // requests, so the bus must hold all their events until then.
  auto events = app.event_bus()->subscribe();
  app.endpoint(EndpointEntry{"/fail", {MethodCode::Post},
                             value_handler([](core::ValueMap) -> net::awaitable<ValueResult> {
                               // The text carries a connection string with a password, so that two
                               // things can be checked: the client gets only the generic 500 body,
                               // and the published event keeps the start of the text without the
                               // password.
                               co_return std::unexpected(OrlanError::internal("db down at postgres://u:hunter2@h/db"));
                             }),
                             std::nullopt, true});
  app.endpoint(EndpointEntry{"/wide", {MethodCode::Post}, wide_handler(), std::nullopt, true});
  // The handler declares a required x but is called without a body, so the request is refused
  // before the handler runs.
  app.endpoint(EndpointEntry{"/needs",
                             {MethodCode::Post},
                             value_handler([](core::ValueMap) -> net::awaitable<ValueResult> { co_return core::Value(); },
                                           {HandlerParam::of("x", HandlerParamType::string())}),
                             std::nullopt, false});
  // JSON has no NaN number; the table expects the value as the text "NaN" under "result".
  app.endpoint(EndpointEntry{"/nan", {MethodCode::Get},
                             value_handler([](core::ValueMap) -> net::awaitable<ValueResult> {
                               co_return core::Value(std::numeric_limits<double>::quiet_NaN());
                             }),
                             std::nullopt, false});
  RunningPlatform server(std::move(app));
  ASSERT_NE(server.port(), 0);
  // The spaces at both ends let this be spliced between other curl arguments without joining
  // words.
  const std::string json = " -H 'content-type: application/json' ";
  struct Case {
    std::string args;
    int status;
    std::string body;  // exact, or a substring when it starts with "~"
  };
  // The first two rows differ in the content type: with the header removed, a body that is not
  // JSON counts as empty input and echoes {}, while text/plain is refused with 415 even though its
  // body is valid JSON. The wide rows sit on both sides of the limit: 65,536 members pass and
  // 65,537 do not. The /api route tells the caller so with a 400, whereas the /wide endpoint
  // answers the generic 500.
  const std::vector<Case> cases = {
      {"-X POST -H 'content-type:' --data-binary 'not json at all' " + server.url("/api/echo"), 200, "{}"},
      {"-X POST -H 'content-type: text/plain' --data-binary '{}' " + server.url("/api/echo"), 415, "~"},
      {"-X POST" + json + "--data-binary '{\"__run__\":1}' " + server.url("/api/echo"), 400, "~RESERVED_INPUT_KEY"},
      {"-X POST" + json + "--data-binary '[1]' " + server.url("/api/echo"), 400, "~INVALID_INPUT"},
      {"-X POST" + json + "--data-binary '{}' " + server.url("/api/need"), 400, "~MISSING_PARAM"},
      {"-X POST" + json + "--data-binary '{\"x\":1}' " + server.url("/api/need"), 200, "{\"x\":1}"},
      {"-X POST" + json + "--data-binary '{\"n\":65536}' " + server.url("/api/wide"), 200, "~\"k65535\":65535"},
      {"-X POST" + json + "--data-binary '{\"n\":65537}' " + server.url("/api/wide"), 400, "~FANOUT_EXCEEDED"},
      {"'" + server.url("/items/7?tag=a&tag=b") + "'", 200, R"({"result":"{\"tag\": \"b\"}"})"},
      {"-X POST" + json + "--data-binary '{\"tag\":5,\"o\":{\"b\":[1,2],\"a\":null}}' '" +
           server.url("/items/7?tag=a") + "'",
       200, R"({"result":"{\"o\": \"{\"a\":null,\"b\":[1,2]}\", \"tag\": 5}"})"},
      {"-X POST " + server.url("/fail"), 500, R"({"error":"internal server error"})"},
      {"-X POST" + json + "--data-binary '{\"n\":65537}' " + server.url("/wide"), 500,
       R"({"error":"internal server error"})"},
      {"-X POST" + json + "--data-binary '{\"n\":2}' " + server.url("/wide"), 200, R"({"k0":0,"k1":1})"},
      {"-X POST " + server.url("/needs"), 400, "~MISSING_PARAM"},
      {server.url("/nan"), 200, R"({"result":"NaN"})"},
      {server.url("/health"), 200, R"({"handlers":["echo","need","wide"],"status":"ok","version":"4.47.2"})"},
      {"-I " + server.url("/health"), 200, ""},
      {server.url("/"), 200,
       R"([{"description":"Echoes","method":"POST","name":"echo","params":[],"path":"/api/echo"},)"
       R"({"description":null,"method":"POST","name":"need","params":[{"description":null,"name":"x","required":true,"type":"integer"},)"
       R"({"description":null,"name":"y","required":false,"type":"number"}],"path":"/api/need"},)"
       R"({"description":null,"method":"POST","name":"wide","params":[],"path":"/api/wide"}])"},
      {server.url("/nowhere"), 404, "~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = curl(c.args);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty() && c.body[0] == '~') {
      // A bare "~" leaves an empty search text, which is found in any body, so those rows check
      // the status alone.
      EXPECT_NE(r.body.find(c.body.substr(1)), std::string::npos) << r.body;
    } else if (c.args.rfind("-I ", 0) != 0) {
      // A HEAD reply has no body to compare, which is why arguments starting with "-I " are kept
      // out of this check; rfind with position 0 can match only at the very start.
      EXPECT_EQ(r.body, c.body);
    }
  }
  // One keep-alive session of python-requests: the connection is reused across routes.
  auto session = testing::run_python(R"PY(
import sys, requests
base = "http://127.0.0.1:" + sys.argv[1]
with requests.Session() as s:
    a = s.post(base + "/api/echo", json={"k": [1, 2]})
    b = s.get(base + "/health")
    c = s.post(base + "/api/need", json={"x": 5, "y": 1.5})
    print(a.status_code, a.json(), b.json()["status"], c.json(), a.headers.get("connection"))
)PY",
                                     server.port());
  // The trailing None is the missing Connection header: HTTP/1.1 connections persist by default,
  // so the server need not announce it.
  EXPECT_EQ(session.out, "200 {'k': [1, 2]} ok {'x': 5, 'y': 1.5} None\n");

  // The failing endpoint: HandlerCalled, then HandlerError whose text lost the credentials.
  std::vector<OrlanEvent> seen;
  while (auto e = events.try_receive()) seen.push_back(std::move(*e));
  // Grouping by endpoint name keeps the order within one endpoint and ignores how events of
  // different endpoints follow each other.
  std::map<std::string, std::vector<std::string>> kinds;
  std::string error_json;
  for (const auto& e : seen) {
    kinds[e.name()].emplace_back(e.event_type());
    if (e.name() == "/fail" && e.kind() == OrlanEvent::Kind::HandlerError) error_json = e.to_json().value_or("");
  }
  EXPECT_EQ(kinds["/fail"], (std::vector<std::string>{"handler_called", "handler_error"}));
  // The refused 65,537-member result still follows a completed call.
  EXPECT_EQ(kinds["/wide"], (std::vector<std::string>{"handler_called", "handler_completed", "handler_called",
                                                      "handler_completed"}));
  // No handler_called comes first, because the missing parameter was found before the call.
  EXPECT_EQ(kinds["/needs"], (std::vector<std::string>{"handler_error"}));
  EXPECT_EQ(error_json.find("hunter2"), std::string::npos) << error_json;
  // This also proves that an event was found at all: without one error_json would be empty, and
  // the check for the absent password would pass by itself.
  EXPECT_NE(error_json.find("internal error: db"), std::string::npos) << error_json;
}

// Two requests of 400 ms each are sent side by side. With one worker the second waits for the
// first, so both take about 800 ms; running together they would be done after about 400 ms.
TEST(PlatformHttp, WorkerCapRunsHandlersOneAfterAnother) {
  Orlan app = local_app();
  OrlanConfig c = app.config();
  c.max_workers = 1;
  app.set_config(c);
  app.handler({"slow", slow_handler(std::chrono::milliseconds(400))});
  RunningPlatform server(std::move(app));
  auto started = std::chrono::steady_clock::now();
  std::thread other([&] { curl("-X POST " + server.url("/api/slow")); });
  auto r = curl("-X POST " + server.url("/api/slow"));
  // Joining before the clock is read makes the elapsed time cover both requests, whichever of them
  // got the worker first.
  other.join();
  EXPECT_EQ(r.status, 200);
  // 790 instead of 800 leaves 10 ms for timer rounding and is still far above the 400 ms of a
  // parallel run.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(790));
}

// Approves whatever it is asked and counts the questions, so a test can tell from the counter
// whether a request reached the governance layer.
class CountingGovernance : public pipeline::GovernanceVerifier {
 public:
  std::string org_id() const override { return "org"; }
  std::expected<pipeline::GovernanceVerdict, std::string> verify_action(std::string_view, std::string_view,
                                                                        std::string_view) override {
    ++calls;
    return pipeline::GovernanceVerdict{pipeline::GovernanceVerdict::Zone::AutoApproved, ""};
  }
  // Atomic because the count goes up while the server handles requests and is read from the test's
  // thread.
  std::atomic<int> calls{0};
};

// The plugin and the test build their JWT configurations separately from this one value; tokens
// minted by the test are accepted only while both use the same text.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef-secret";

// Finds the nesting of the layers by sending requests that stop at different depths. From the
// outside in, the replies show the middleware stack and the sessions, then the JWT check, then
// governance, then the guard of the single route. Probes branch off before the JWT check, and the
// metrics route between the JWT check and governance.
TEST(PlatformHttp, LayersWrapInTheirOrder) {
  Orlan app = local_app();
  app.handler({"echo", echo_handler()});
  app.handler({"admin", echo_handler(), std::nullopt, AuthGuard::require_role("admin")});
  pipeline::OrlanAuthPlugin plugin;
  plugin.jwt = auth::JwtConfig::create(std::string(kSecret));
  ASSERT_TRUE(app.add_auth(std::move(plugin)).has_value());
  // The test keeps its own pointer, since the counter must stay readable after app has moved into
  // the server.
  auto governance = std::make_shared<CountingGovernance>();
  app.set_governance(governance);
  // The starting state has not been marked ready, which gives /readyz its "not ready" answer while
  // /healthz already reports alive.
  app.set_k8s_probes(K8sProbeConfig{}, K8sProbeState::starting());
  MonitoringConfig monitoring;  // metrics at /metrics, behind authentication
  app.set_monitoring_config(monitoring);
  app.set_session(pipeline::SessionConfig{}, std::make_shared<pipeline::MemorySessionStore>());
  RunningPlatform server(std::move(app));
  ASSERT_NE(server.port(), 0);

  auto config = auth::JwtConfig::create(std::string(kSecret));
  // Both tokens are valid and name the same tenant. The admin route's guard asks for a role, so
  // the 403 and the 200 at the end come from the role claim.
  auto user = config.create_token(auth::JwtClaims::create("alice").with_tenant_id("t1").with_role("user"));
  auto admin = config.create_token(auth::JwtClaims::create("root").with_tenant_id("t1").with_role("admin"));
  ASSERT_TRUE(user && admin);
  const std::string as_user = " -H 'authorization: Bearer " + *user + "' ";
  const std::string as_admin = " -H 'authorization: Bearer " + *admin + "' ";

  // Probes: no credentials, no governance, still inside the stack and the sessions.
  auto live = curl(server.url("/healthz"));
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, R"({"status":"alive"})");
  EXPECT_NE(live.headers.find("set-cookie: orlan_session="), std::string::npos) << live.headers;
  EXPECT_NE(live.headers.find("x-frame-options: DENY"), std::string::npos) << live.headers;
  EXPECT_EQ(curl(server.url("/readyz")).body, R"({"status":"not ready"})");
  EXPECT_EQ(governance->calls.load(), 0);

  // Unmatched: the JWT layer answers before the 404, the stack and the sessions still wrap it.
  auto unmatched = curl(server.url("/nowhere"));
  EXPECT_EQ(unmatched.status, 401);
  EXPECT_NE(unmatched.headers.find("set-cookie: orlan_session="), std::string::npos);
  // The same path with a valid token gives 404, so the 401 above came from the missing credentials
  // and not from the route.
  EXPECT_EQ(curl(as_user + server.url("/nowhere")).status, 404);

  // The metrics route sits inside authentication but outside governance.
  int before = governance->calls.load();
  EXPECT_EQ(curl(server.url("/metrics")).status, 401);
  auto metrics = curl(as_user + server.url("/metrics"));
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("rudivir_workflow_started_total"), std::string::npos);
  EXPECT_EQ(governance->calls.load(), before);

  // Handler routes pass governance; the route guard decides on the claims.
  EXPECT_EQ(curl("-X POST" + as_user + server.url("/api/echo")).status, 200);
  // Only an increase is required, so the test does not fix how many questions one request causes.
  EXPECT_GT(governance->calls.load(), before);
  auto forbidden = curl("-X POST" + as_user + server.url("/api/admin"));
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_NE(forbidden.body.find("FORBIDDEN"), std::string::npos);
  EXPECT_EQ(curl("-X POST" + as_admin + server.url("/api/admin")).status, 200);
}

TEST(PlatformHttp, WithoutAuthenticationAnUnmatchedRequestGetsThe404ThroughTheStack) {
  Orlan app = local_app();
  // With the built-in route off, "/" matches nothing. As no authentication is set up, the request
  // gets as far as the 404, and the header checked below shows that the middleware wraps that
  // reply too.
  app.set_builtin_root_route(false);
  pipeline::MiddlewareConfig mw;
  mw.enable_security_headers();
  app.set_middleware(mw);
  RunningPlatform server(std::move(app));
  auto r = curl(server.url("/"));
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.headers.find("x-content-type-options: nosniff"), std::string::npos) << r.headers;
}

// --- start and drain --------------------------------------------------------------------

struct Hooks {
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  void attach(Orlan& app) {
    // A local copy of the pointer is what the lambdas capture; naming the member there would
    // capture this instead.
    auto c = calls;
    app.lifespan_startup([c] { c->push_back("start-1"); });
    app.lifespan_startup([c] { c->push_back("start-2"); });
    app.lifespan_shutdown([c] { c->push_back("stop"); });
  }
};

// Writes its start and stop into the same list as the hooks, which makes the order between
// services and hooks visible. Its task ends at once, yet a stop is still expected for it when the
// start of the server fails later on.
class FlagService : public BackgroundService {
 public:
  explicit FlagService(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}
  std::string_view name() const override { return "flag"; }
  std::expected<TaskHandle, OrlanError> start(net::any_io_executor ex) override {
    calls_->push_back("service-start");
    return spawn_task(ex, []() -> net::awaitable<void> { co_return; });
  }
  std::expected<void, OrlanError> stop() override {
    calls_->push_back("service-stop");
    return {};
  }
  bool is_healthy() const override { return true; }

 private:
  std::shared_ptr<std::vector<std::string>> calls_;
};

// Both cases fail after the startup hooks and the service have run, so both must stop the service
// again. They differ at the end: the bind error also runs the shutdown hook, the refused
// configuration does not. The first server stays up throughout to keep its port occupied.
TEST(PlatformStart, FailuresRunTheHooksTheirWay) {
  RunningPlatform first(local_app());
  ASSERT_NE(first.port(), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  struct Case {
    std::string name;
    std::function<void(OrlanConfig&)> configure;
    std::string_view code;
    // The bind message ends in the system's own wording, which varies, so only its beginning is
    // compared.
    std::string message_prefix;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      // A port in use: the start has bound nothing, stops the services and runs the shutdown hooks.
      {"port in use", [&](OrlanConfig& c) { c.port = first.port(); }, "BIND_ERROR",
       "server bind error: failed to bind to " + taken + ": ",
       {"start-1", "start-2", "service-start", "service-stop", "stop"}},
      // A refused configuration: services stopped again, no shutdown hook.
      {"refused configuration", [](OrlanConfig& c) { c.max_workers = 0; }, "CONFIG_ERROR",
       "configuration error: max_workers = 0", {"start-1", "start-2", "service-start", "service-stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Orlan app = local_app();
    OrlanConfig cfg = app.config();
    c.configure(cfg);
    app.set_config(cfg);
    // Created anew for each case so that the list starts empty, and attached before app is moved
    // away.
    Hooks hooks;
    hooks.attach(app);
    app.add_background_service(std::make_unique<FlagService>(hooks.calls));
    RunningPlatform second(std::move(app));
    // Two levels are checked: the outer value says that the run ended by itself, the inner one
    // whether it ended in an error.
    ASSERT_TRUE(second.early_result().has_value());
    ASSERT_FALSE(second.early_result()->has_value());
    const OrlanError& e = second.early_result()->error();
    EXPECT_EQ(e.code(), c.code);
    EXPECT_TRUE(e.message().starts_with(c.message_prefix)) << e.message();
    EXPECT_EQ(*hooks.calls, c.calls);
  }
}

// The request takes 800 ms and the stop comes after about 250 ms, so some 550 ms of work remain. A
// budget of 0 cuts it off, while 5 seconds are ample for it to finish with 200.
TEST(PlatformStart, DrainBudgetDecidesWhetherAnInFlightRequestFinishes) {
  struct Case {
    std::uint64_t budget_secs;
    bool finishes;
    std::string_view log;
  };
  for (const Case& c : {Case{0, false, "graceful shutdown drain budget is 0; stopped without draining"},
                        Case{5, true, "Orlan server stopped"}}) {
    SCOPED_TRACE(c.budget_secs);
    // Opened before the server starts, because the start message is one of the events checked
    // below.
    core::ScopedLogCapture capture(core::LogLevel::Debug);
    Orlan app = local_app();
    OrlanConfig cfg = app.config();
    cfg.graceful_shutdown_timeout_secs = c.budget_secs;
    app.set_config(cfg);
    app.handler({"slow", slow_handler(std::chrono::milliseconds(800))});
    auto server = std::make_unique<RunningPlatform>(std::move(app));
    testing::Reply reply;
    std::thread client([&] { reply = curl("-X POST " + server->url("/api/slow")); });
    // Long enough for the request to reach the handler, and short enough that it is still running
    // when stop() is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto stopped = server->stop();
    // reply is written by the client thread, so it may be read only after the join.
    client.join();
    // Success is expected with both budgets: cutting off a request does not make the stop itself
    // fail.
    EXPECT_TRUE(stopped.has_value());
    EXPECT_EQ(reply.status == 200, c.finishes) << reply.status;
    bool logged = false, stopped_logged = false, started = false;
    for (const auto& e : capture.events()) {
      logged = logged || e.event == c.log;
      stopped_logged = stopped_logged || e.event == "Orlan server stopped";
      if (e.event == "Orlan server started") {
        started = e.field("address") == "127.0.0.1:" + std::to_string(server->port());
      }
    }
    EXPECT_TRUE(logged);
    // With budget 0 the ordinary stop message must be absent, so the log tells a cut stop from a
    // completed drain.
    EXPECT_EQ(stopped_logged, c.finishes);
    EXPECT_TRUE(started);
  }
}

TEST(PlatformStart, SubscribersAndTheSchedulerRunBesideTheServer) {
  Orlan app = local_app();
  auto clock = std::make_shared<ManualSchedulerClock>();
  // Time moves only when the test advances it, which makes the number of ticks exact and
  // independent of the machine's speed.
  app.set_scheduler_clock(clock);
  auto fired = std::make_shared<std::atomic<int>>(0);
  auto all = std::make_shared<std::atomic<int>>(0);
  app.subscribe(std::string("scheduled_task.fired"), [fired](const OrlanEvent&) { ++*fired; });
  app.subscribe(std::nullopt, [all](const OrlanEvent&) { ++*all; });
  app.add_scheduled_task(ScheduledTask{
      "beat", std::chrono::seconds(5),
      std::make_shared<const ScheduledTaskFn>([]() -> net::awaitable<std::expected<void, OrlanError>> {
        co_return std::expected<void, OrlanError>{};
      })});
  RunningPlatform server(std::move(app));
  ASSERT_NE(server.port(), 0);
  // Ten seconds at an interval of five make two ticks, at 5 s and 10 s.
  clock->advance(std::chrono::seconds(10));
  // The two subscriptions run as tasks of their own: wait for both.
  test_support::eventually([&] { return fired->load() >= 2 && all->load() >= 2; });
  EXPECT_EQ(fired->load(), 2);
  // The unfiltered subscription also ends at 2, so nothing but the two fired events was published
  // here.
  EXPECT_EQ(all->load(), 2);
  EXPECT_TRUE(server.stop().has_value());
}

// Event 0 is delivered and holds the callback while ten more events run through a ring of two.
// When the callback returns, the subscription meets the gap, logs one warning and ends, so the
// callback has run exactly once.
TEST(PlatformStart, ASubscriptionEndsAtItsFirstLagWithOneWarning) {
  Orlan app = local_app();
  OrlanConfig c = app.config();
  c.event_bus_capacity = 2;
  app.set_config(c);
  auto bus = app.event_bus();
  // The first delivery blocks until the ring has been overrun behind it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto seen = std::make_shared<std::atomic<int>>(0);
  app.subscribe(std::string("x"), [release, seen](const OrlanEvent&) {
    ++*seen;
    test_support::eventually([&] { return release->load(); });
  });
  core::ScopedLogCapture capture(core::LogLevel::Warn);
  RunningPlatform server(std::move(app));
  ASSERT_NE(server.port(), 0);
  // An event published before the subscription is listening would not reach it, so the test waits
  // for the receiver first.
  test_support::eventually([&] { return bus->receiver_count() != 0; });
  bus->publish(OrlanEvent::custom("x", core::Value(0)));
  // The callback must already be inside event 0; otherwise that event could be overwritten too and
  // the callback would not run at all.
  test_support::eventually([&] { return seen->load() != 0; });
  // With room for two, events 1 to 8 are gone by the time the callback is released.
  for (int i = 1; i <= 10; ++i) bus->publish(OrlanEvent::custom("x", core::Value(i)));
  release->store(true);
  auto warnings = [&] {
    std::vector<core::OwnedLogEvent> out;
    for (auto& e : capture.events())
      if (e.event == "event subscriber lagged behind and was stopped") out.push_back(std::move(e));
    return out;
  };
  test_support::eventually([&] { return !warnings().empty(); });
  // Nothing after the hole reaches the callback, even events published later.
  bus->publish(OrlanEvent::custom("x", core::Value(11)));
  // There is no event to wait for when nothing should happen; the pause gives a subscription that
  // was still alive time to deliver event 11.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(seen->load(), 1);
  const auto lagged = warnings();
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_EQ(lagged[0].field("filter"), "x");
  EXPECT_TRUE(server.stop().has_value());
}

// Run alone in a child process: the metrics registry and the legacy notice are one per process.
TEST(PlatformStartChild, DISABLED_TwoInstancesInstallOneRegistry) {
  // Fails when an instance has already run in this process, which is why the test is disabled in
  // normal runs and started alone by the test below.
  ASSERT_EQ(observability::global_metrics(), nullptr);
  core::ScopedLogCapture capture(core::LogLevel::Debug);
  {
    Orlan legacy;
    for (std::string name : {"first", "second", "third"}) {
      // The final true marks the registration as legacy. The instance is never served: registering
      // is enough to log.
      legacy.handler({name, value_handler([](core::ValueMap) -> net::awaitable<ValueResult> { co_return core::Value(); },
                                          {}, true)});
    }
  }
  int legacy_warnings = 0;
  for (const auto& e : capture.events()) legacy_warnings += e.target == "orlan.handler.legacy_registration";
  // The log gets one warning per legacy handler, whereas the printed notice appears once per
  // process, as the parent test checks.
  EXPECT_EQ(legacy_warnings, 3);
  {
    RunningPlatform a(local_app());
    RunningPlatform b(local_app());
    ASSERT_NE(a.port(), 0);
    ASSERT_NE(b.port(), 0);
  }
  int reuse = 0;
  for (const auto& e : capture.events()) {
    if (e.event.starts_with("orlan: process-global metrics registry already installed")) ++reuse;
  }
  // The first instance installs the registry, and the second finds it there and says so once.
  EXPECT_EQ(reuse, 1);
  // Both instances are gone by now, so the registry has to outlive those that installed or reused
  // it.
  auto text = observability::render_global_prometheus();
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("# HELP rudivir_workflow_started_total Total workflow executions started."), std::string::npos);
  EXPECT_NE(text->find("rudivir_dlq_push_failed_total 0"), std::string::npos) << *text;
}

TEST(PlatformStart, TwoInstancesInOneProcessInstallOneRegistryAndWarnOnceAboutLegacyHandlers) {
  // The shell and its children would resolve /proc/self to themselves, so the path carries this
  // process's number. Standard error is joined to the output because the notice is searched for
  // there.
  auto r = testing::run_shell("/proc/" + std::to_string(::getpid()) +
                              "/exe --gtest_also_run_disabled_tests "
                              "--gtest_filter=PlatformStartChild.DISABLED_TwoInstancesInstallOneRegistry 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  // A filter that matches no test can also exit with 0; this line proves that the child test
  // really ran.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  // The deprecation line is printed once, naming the first legacy handler.
  const std::string notice = "[rudivir] DeprecationWarning: a legacy ValueMap->Value handler was registered (handler 'first' was the first).";
  auto at = r.out.find(notice);
  EXPECT_NE(at, std::string::npos) << r.out;
  // Searching from one character past the first notice finds a second one, whichever handler it
  // names.
  EXPECT_EQ(r.out.find("[rudivir] DeprecationWarning", at + 1), std::string::npos);
}

}  // namespace
}  // namespace rudivir::orlan
