// The platform's smaller parts: configuration, the engine builder's precedence, probes,
// background services, the scheduler, the OpenAPI document, the workflow registry and the
// MCP server's registries.
#include "core/async/block_on.h"
#include "core/json.h"
#include "core/log.h"
#include "orlan/platform/mcp_server.h"
#include "orlan/pipeline/metrics.h"
#include "orlan/platform/openapi.h"
#include "orlan/platform/orlan.h"
#include "orlan/platform/workflow_registry.h"
#include "orlan/tests/pipeline_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace rudivir::orlan {
namespace {

namespace net = boost::asio;

// Checks the platform's smaller parts in process, without starting a server. Configuration
// functions and registries are called directly and their values or error texts compared, and
// routers are handed ready-made requests. Services and the scheduler run on small thread pools,
// the scheduler against a clock that the test moves by hand. The OpenAPI document is inspected as
// a value first and then, where the Node packages are installed, given to an external schema
// validator. The tests share no state with each other.
TEST(PlatformConfig, IngressStatusAndBindAddress) {
  struct Case {
    bool enabled;
    std::set<std::string> origins;
    bool absent;
    IngressStatus expected;
    std::string_view label;
  };
  using K = IngressStatus::Kind;
  // Disabled wins over the other settings. The wildcard is reported only when "*" stands alone:
  // beside another origin it counts as a listed one, giving a count of 2. Permission for an absent
  // origin has a status of its own only when the list is empty; otherwise it is the flag after the
  // count.
  const std::vector<Case> cases = {
      {true, {}, false, {K::AdmitsNothing}, "admits-nothing"},
      {true, {"*"}, false, {K::Wildcard}, "wildcard"},
      {true, {"*", "https://a"}, false, {K::ListedOrigins, 2, false}, "listed-origins"},
      {true, {}, true, {K::AbsentOriginOnly}, "absent-origin-only"},
      {true, {"https://a"}, true, {K::ListedOrigins, 1, true}, "listed-origins"},
      {false, {"*"}, true, {K::Disabled}, "disabled"},
  };
  for (const auto& c : cases) {
    auto s = ingress_status(c.enabled, c.origins, c.absent);
    EXPECT_EQ(s, c.expected);
    EXPECT_EQ(s.label(), c.label);
  }
  EXPECT_EQ(OrlanConfig{}.mcp_ingress_status().kind, K::AdmitsNothing);
  EXPECT_EQ(OrlanConfig{}.bind_address(), "0.0.0.0:3000");

  // The host is what stands before the last colon, so "[::1]:8080" keeps its brackets, and it may
  // be empty. The port may carry a plus sign and ends at 65535; 65536, a minus sign, a stray
  // letter or no digits give no address at all.
  const std::vector<std::pair<std::string_view, std::optional<BindAddress>>> addresses = {
      {"127.0.0.1:8080", BindAddress{"127.0.0.1", 8080}}, {"[::1]:8080", BindAddress{"[::1]", 8080}},
      {":+80", BindAddress{"", 80}},  {"h:65535", BindAddress{"h", 65535}},
      {"h:65536", std::nullopt},      {"h:", std::nullopt},
      {"h:+", std::nullopt},          {"h:-1", std::nullopt},
      {"h:8o", std::nullopt},         {"nocolon", std::nullopt},
  };
  for (const auto& [text, expected] : addresses) EXPECT_EQ(parse_bind_address(text), expected) << text;
}

// Settings made on the builder win over the given configuration, which in turn wins over the
// defaults. The three cases use nothing, both sources, and the configuration alone.
TEST(PlatformConfig, EngineBuilderPrecedence) {
  OrlanConfig given;
  given.host = "10.1.1.1";
  given.port = 9000;
  given.graceful_shutdown_timeout_secs = 12;
  given.enable_cli = false;

  EngineBuilderSettings nothing;
  EXPECT_EQ(build_engine(nothing).config(), OrlanConfig{});
  EXPECT_FALSE(build_engine(nothing).middleware().enterprise.has_value());

  EngineBuilderSettings both;
  both.config = given;
  both.bind_address = "0.0.0.0:8080";
  both.bind_called = true;
  // An explicit 0 must replace the configuration's 12 and not be taken for "not set".
  both.graceful_shutdown_timeout_secs = 0;
  auto built = build_engine(both).config();
  EXPECT_EQ(built.host, "0.0.0.0");
  EXPECT_EQ(built.port, 8080);
  EXPECT_EQ(built.graceful_shutdown_timeout_secs, 0u);
  // No builder setting touches this field, so the configuration's value has to come through.
  EXPECT_FALSE(built.enable_cli);

  EngineBuilderSettings config_only;
  config_only.config = given;
  // Without a bind call the configured host stays, instead of being overwritten by a builder
  // default.
  EXPECT_EQ(build_engine(config_only).config().host, "10.1.1.1");

  // A custom middleware configuration without enterprise layers gets the preset's.
  EngineBuilderSettings saas;
  saas.preset = pipeline::OrlanPreset::Saas;
  pipeline::MiddlewareConfig custom;
  custom.logging = true;
  saas.middleware = custom;
  auto mw = build_engine(saas).middleware();
  EXPECT_TRUE(mw.logging);
  // The preset fills only the missing enterprise part. The custom configuration otherwise stands
  // as given, so no rate limit is added to it.
  EXPECT_FALSE(mw.rate_limit.has_value());
  ASSERT_TRUE(mw.enterprise.has_value());
  EXPECT_EQ(mw.enterprise->error_handler.include_stack_trace,
            pipeline::EnterpriseMiddlewareConfig::development().error_handler.include_stack_trace);
}

TEST(PlatformConfig, MonitoringFoldsIntoTheMiddlewareOnce) {
  pipeline::MiddlewareConfig mw;
  // Without a monitoring configuration the enterprise part is still created, with metrics on and
  // audit, required authentication and the error handler off.
  apply_monitoring(mw, nullptr);
  ASSERT_TRUE(mw.enterprise.has_value());
  EXPECT_EQ(mw.enterprise->metrics.endpoint, "/metrics");
  EXPECT_TRUE(mw.enterprise->metrics.enabled);
  EXPECT_FALSE(mw.enterprise->audit.enabled);
  EXPECT_FALSE(mw.enterprise->auth.required);
  EXPECT_FALSE(mw.enterprise->error_handler.enabled);
  EXPECT_EQ(mw.enterprise->security_headers.csp, std::optional<std::string>("default-src 'self'"));
  MonitoringConfig m;
  m.metrics_path = "/m";
  m.audit = true;
  apply_monitoring(mw, &m);
  // A copy after the first application, to compare with the second: applying the same settings
  // again must leave the endpoint at "/m".
  auto once = mw;
  apply_monitoring(mw, &m);
  EXPECT_EQ(mw.enterprise->metrics.endpoint, "/m");
  EXPECT_TRUE(mw.enterprise->audit.log_writes);
  EXPECT_EQ(mw.enterprise->metrics.endpoint, once.enterprise->metrics.endpoint);
}

// The counters of every router an instance builds land in the one store the instance (and
// its moved-to copies) hands out.
TEST(PlatformMetrics, RoutersRecordIntoTheInstancesStore) {
  Orlan app;
  // Fetched before the move and compared again at the end: the instance that app was moved into
  // must hand out this very store.
  auto store = app.metrics_store();
  app.set_middleware(pipeline::MiddlewareConfig::from_preset(pipeline::OrlanPreset::Saas));
  Orlan moved = std::move(app);
  auto router = moved.router();
  ASSERT_TRUE(router.has_value()) << router.error().message();
  using pipeline::testing::call;
  using pipeline::testing::make;
  (void)call(*router, make("GET", "/health"));
  (void)call(*router, make("GET", "/nowhere"));
  // A second router from the same instance must go on counting where the first left off.
  auto again = moved.router();
  ASSERT_TRUE(again.has_value());
  (void)call(*again, make("GET", "/health"));
  EXPECT_EQ(moved.metrics_store(), store);
  // Two requests went through the first router and one through the second, which makes 3; two of
  // them asked for /health, which gives the 2 in the text below.
  EXPECT_EQ(store->total_requests(), 3u);
  EXPECT_NE(store->prometheus_text().find("orlan_http_requests_total{path=\"/health\"} 2\n"), std::string::npos);
}

TEST(PlatformProbes, AnswerFromTheirFlags) {
  // In this state the process is alive but neither ready nor started, so liveness answers 200 and
  // the other two probes 503.
  auto state = K8sProbeState::starting();
  auto router = probe_router(K8sProbeConfig{}, state);
  ASSERT_TRUE(router.has_value());
  using pipeline::testing::call;
  using pipeline::testing::make;
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{"GET", "/healthz", 200, R"({"status":"alive"})"},
                                         {"GET", "/readyz", 503, R"({"status":"not ready"})"},
                                         {"GET", "/startupz", 503, R"({"status":"starting"})"},
                                         {"POST", "/healthz", 405, ""}}) {
    auto r = call(*router, make(c.method, c.path));
    EXPECT_EQ(r.status, c.status) << c.path;
    // An empty expected body means "not compared"; the 405 row checks only the status.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The router was built earlier and still answers differently now, so it reads the shared flags
  // on each request and keeps no copy from its construction.
  state.set_ready(true);
  EXPECT_EQ(call(*router, make("GET", "/readyz")).status, 200);
  K8sProbeConfig clash;
  // Two probes on one path are refused when the router is built, not when a request arrives.
  clash.readiness_path = clash.liveness_path;
  EXPECT_FALSE(probe_router(clash, state).has_value());
  // Reset first, so that the missing leading slash is the only fault left.
  clash = K8sProbeConfig{};
  clash.startup_path = "startupz";
  EXPECT_FALSE(probe_router(clash, state).has_value());
}

// A service whose start, stop and health results are fixed by its constructor, so that the
// registry's handling of each mix can be checked.
class ScriptedService : public BackgroundService {
 public:
  ScriptedService(std::string name, bool start_fails, bool stop_fails, bool healthy)
      : name_(std::move(name)), start_fails_(start_fails), stop_fails_(stop_fails), healthy_(healthy) {}
  std::string_view name() const override { return name_; }
  std::expected<TaskHandle, OrlanError> start(net::any_io_executor ex) override {
    // Counted before the failure is returned, so a failed attempt counts as well; 0 means that
    // start was never called.
    ++starts;
    if (start_fails_) return std::unexpected(OrlanError::config("no port"));
    return spawn_task(ex, []() -> net::awaitable<void> { co_return; });
  }
  std::expected<void, OrlanError> stop() override {
    if (stop_fails_) return std::unexpected(OrlanError::internal(name_ + " stuck"));
    return {};
  }
  bool is_healthy() const override { return healthy_; }
  int starts = 0;

 private:
  std::string name_;
  bool start_fails_, stop_fails_, healthy_;
};

TEST(PlatformBackground, StartAndStopAll) {
  core::async::ThreadPoolHost host("bg-test", 1);
  BackgroundServiceRegistry reg;
  // An empty registry starts successfully.
  EXPECT_TRUE(reg.start_all(host.executor()).has_value());
  // The registry takes ownership below. The raw pointers stay only for reading the start counters
  // and are valid as long as reg holds the services.
  auto* a = new ScriptedService("jobs", false, true, false);
  auto* b = new ScriptedService("broken", true, false, true);
  auto* c = new ScriptedService("jobs", false, true, true);
  reg.register_service(std::unique_ptr<BackgroundService>(a));
  reg.register_service(std::unique_ptr<BackgroundService>(b));
  reg.register_service(std::unique_ptr<BackgroundService>(c));
  // Services start in the order of registration, and the first failure ends the round: "jobs"
  // starts, "broken" fails, and the second "jobs" is never tried.
  auto started = reg.start_all(host.executor());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(),
            "internal error: background service 'broken' failed to start: configuration error: no port");
  EXPECT_EQ(a->starts, 1);
  EXPECT_EQ(c->starts, 0);
  // Health is keyed by name, so the two services called "jobs" share one entry. The later one is
  // healthy and replaces the earlier false, while len() still counts all three.
  EXPECT_EQ(reg.health_check(), (std::map<std::string, bool>{{"broken", true}, {"jobs", true}}));
  EXPECT_EQ(reg.len(), 3u);

  // Opened only now, so that just the events of stop_all are counted.
  core::ScopedLogCapture capture(core::LogLevel::Info);
  auto stopped = reg.stop_all();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "internal error: jobs stuck");
  int warnings = 0, stopped_events = 0;
  for (const auto& e : capture.events()) {
    warnings += e.event == "background service stop failed";
    stopped_events += e.event == "background service stopped";
  }
  // Both "jobs" services fail to stop, including the one that was never started, so stop_all asks
  // every service and does not end at the first failure. The error it returns is still reported to
  // the caller.
  EXPECT_EQ(warnings, 2);
  EXPECT_EQ(stopped_events, 1);  // only the one that had a task
}

// The "tick" task runs on a fixed grid of 10 s. Ticks missed during a long run are made up one by
// one, and later ones stay on multiples of ten instead of shifting by the delay.
TEST(PlatformScheduler, CatchesUpMissedTicksOnTheGrid) {
  core::async::ThreadPoolHost host("sched-test", 2);
  auto clock = std::make_shared<ManualSchedulerClock>();
  // Nobody reads the events until the end, so the capacity has to cover them all; 64 is well above
  // the dozen or so published here.
  auto bus = std::make_shared<EventBus>(64);
  auto rx = bus->subscribe();
  OrlanScheduler scheduler(bus, clock);
  std::atomic<int> runs{0};
  scheduler.add_interval_task("tick", std::chrono::seconds(10), [&]() -> net::awaitable<std::expected<void, OrlanError>> {
    // The first run overruns two and a half intervals.
    if (++runs == 1) clock->advance(std::chrono::seconds(25));
    co_return std::expected<void, OrlanError>{};
  });
  scheduler.add_interval_task("fail", std::chrono::seconds(100), []() -> net::awaitable<std::expected<void, OrlanError>> {
    co_return std::unexpected(OrlanError::internal("nope"));
  });
  // An interval of zero has no next tick. The task is skipped with a warning, and the start as a
  // whole still succeeds.
  scheduler.add_interval_task("zero", std::chrono::seconds(0), []() -> net::awaitable<std::expected<void, OrlanError>> {
    co_return std::expected<void, OrlanError>{};
  });
  core::ScopedLogCapture capture(core::LogLevel::Warn);
  auto task = scheduler.start(host.executor());
  ASSERT_TRUE(task.has_value());
  EXPECT_TRUE(scheduler.is_healthy());
  // Real time has to pass for the pool's threads to react to the manual clock. A fixed pause is
  // used because several checks expect that nothing happens, which leaves no condition to wait
  // for.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(60)); };
  settle();
  EXPECT_EQ(runs.load(), 0);  // nothing at start
  clock->advance(std::chrono::seconds(10));
  settle();
  EXPECT_EQ(runs.load(), 3);  // the run at 10 s, then the ticks of 20 s and 30 s back to back
  clock->advance(std::chrono::seconds(4));  // 39 s
  settle();
  EXPECT_EQ(runs.load(), 3);
  clock->advance(std::chrono::seconds(1));  // 40 s
  settle();
  EXPECT_EQ(runs.load(), 4);
  // Moving from 40 s to 100 s makes up six ticks, at 50, 60, 70, 80, 90 and 100 s, which brings
  // the four runs so far to ten.
  clock->advance(std::chrono::seconds(60));  // 100 s: "fail" runs once, "tick" runs at 50..100
  settle();
  EXPECT_TRUE(scheduler.stop().has_value());
  // This would be the tick of 110 s; the count staying at 10 shows that a stopped scheduler runs
  // nothing more.
  clock->advance(std::chrono::seconds(10));
  settle();
  EXPECT_EQ(runs.load(), 10);
  task->abort();

  int fired_tick = 0, failed = 0;
  while (auto e = rx.try_receive()) {
    auto json = e->to_json().value_or("");
    // The task's name is searched for in the event's JSON, so events of the "fail" task are not
    // counted.
    if (e->event_type() == "scheduled_task.fired" && json.find("\"tick\"") != std::string::npos) ++fired_tick;
    if (e->event_type() == "scheduled_task.failed") {
      ++failed;
      EXPECT_NE(json.find("\"error\":\"internal error: nope\""), std::string::npos) << json;
    }
  }
  // One event per run, with the made-up ticks included.
  EXPECT_EQ(fired_tick, 10);
  EXPECT_EQ(failed, 1);
  bool zero_warned = false, failure_logged = false;
  for (const auto& e : capture.events()) {
    zero_warned = zero_warned || (e.event == "scheduled task has a zero interval and is skipped" && e.field("task") == "zero");
    failure_logged = failure_logged || (e.event == "scheduled task failed" && e.field("task") == "fail");
  }
  EXPECT_TRUE(zero_warned);
  EXPECT_TRUE(failure_logged);
}

TEST(PlatformOpenApi, DocumentShapeAndSchemaValidity) {
  OpenApiGenerator gen("Orders", "1.0.0");
  // The two /items/{id} entries differ only in the case of the method, so they meet on one
  // operation, and the later one replaces the earlier.
  std::vector<HandlerInfo> handlers = {
      {"/api/greet", "post", std::string("Greets"), {"b", "a"}},
      {"/items/{id}", "GET", std::nullopt, {"a", "c"}},
      {"/items/{id}", "get", std::string("later"), {}},
      {"/", "GET", std::nullopt, {}},
      {"/admin/{...}", "GET", std::nullopt, {}},
  };
  // "/admin" becomes the path "/admin/{...}", which a handler above already describes, whereas
  // "/ops" has no such rival.
  std::vector<CustomRouteInfo> custom = {{"/admin", {"x"}}, {"/ops", {"c", "d"}}};
  // with_description returns a new generator and leaves gen as it was; the document generated from
  // gen further down has no description.
  auto described = gen.with_description("Order API");
  core::Value doc = described.generate(handlers, custom);
  const auto& paths = *doc.as_object()->get("paths")->as_object();
  const auto& greet = *paths.get("/api/greet")->as_object()->get("post")->as_object();
  EXPECT_EQ(*greet.get("operationId"), core::Value("api_greet"));
  EXPECT_TRUE(greet.contains("requestBody"));
  const auto& item = *paths.get("/items/{id}")->as_object();
  EXPECT_EQ(item.size(), 1u);
  EXPECT_EQ(*item.get("get")->as_object()->get("summary"), core::Value("later"));
  EXPECT_FALSE(item.get("get")->as_object()->contains("requestBody"));
  // The id is built from the path's segments, as in api_greet, so the root path is left with an
  // empty one.
  EXPECT_EQ(*paths.get("/")->as_object()->get("get")->as_object()->get("operationId"), core::Value(""));
  // The custom route would have brought the tag "x" to this operation; its absence shows that the
  // handler's entry was kept.
  EXPECT_FALSE(paths.get("/admin/{...}")->as_object()->get("get")->as_object()->contains("tags"));
  EXPECT_EQ(*paths.get("/ops/{...}")->as_object()->get("get")->as_object()->get("summary"),
            core::Value("Custom routes under /ops"));
  // Tags are listed once each, in the order in which they first appear and not sorted: b and a,
  // then c, then x, then d. The replaced /items entry and the covered /admin route still
  // contribute theirs.
  EXPECT_EQ(core::to_json(*doc.as_object()->get("tags")),
            R"([{"name":"b"},{"name":"a"},{"name":"c"},{"name":"x"},{"name":"d"}])");
  EXPECT_FALSE(gen.generate({}, {}).as_object()->get("info")->as_object()->contains("description"));
  // Nested optionals are unwrapped down to the inner type.
  EXPECT_EQ(HandlerParamType::optional(HandlerParamType::optional(HandlerParamType::floating())).json_type_name(),
            "number");

  // The schema validator judges the document (path parameters are not described, so only a
  // semantic validator would object).
  std::string module = std::string(RUDIVIR_SOURCE_DIR) + "/tests/node_modules/@seriousme/openapi-schema-validator";
  // The checks above have already run by now; only the external validation is skipped.
  if (::access((module + "/package.json").c_str(), R_OK) != 0) GTEST_SKIP() << "npm test peers not installed";
  // mkstemp writes the chosen name over the X characters, so this must be a writable array.
  char path[] = "/tmp/orlan-openapi-XXXXXX";
  int fd = ::mkstemp(path);
  ::close(fd);
  {
    // The inner block closes the stream, which flushes the document to disk before the validator
    // opens it.
    std::ofstream f(path);
    f << described.generate_text(handlers, custom);
  }
  std::string script = std::string(RUDIVIR_SOURCE_DIR) + "/src/orlan/tests/peers/openapi_validate.mjs";
  std::string out;
  // The script gets the document on its standard input and prints its verdict as JSON. If the pipe
  // cannot be opened, out stays empty and the parse check below fails.
  if (FILE* p = ::popen(("RUDIVIR_TESTS_DIR=" + std::string(RUDIVIR_SOURCE_DIR) + "/tests node " + script + " < " + path).c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  ::unlink(path);
  auto verdict = core::read_json_value(out);
  ASSERT_TRUE(verdict.has_value()) << out;
  EXPECT_EQ(*verdict->as_object()->get("valid"), core::Value(true)) << out;
}

// The workflows are null because only names, descriptions and error texts matter here.
TEST(PlatformWorkflowRegistry, NamesAndTexts) {
  WorkflowRegistry reg;
  ASSERT_TRUE(reg.register_workflow("a", nullptr, "first").has_value());
  auto again = reg.register_workflow("a", nullptr);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "duplicate handler name: workflow 'a' is already registered");
  // The refused second registration has not touched the first entry, whose description is still
  // there.
  EXPECT_EQ(reg.get("a")->description, std::optional<std::string>("first"));
  ASSERT_TRUE(reg.register_workflow("A", nullptr).has_value());
  ASSERT_TRUE(reg.register_workflow("", nullptr).has_value());
  // "a", "A" and the empty name count as three different names; the refused duplicate adds
  // nothing.
  EXPECT_EQ(reg.count(), 3u);
  auto missing = reg.remove("x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "handler not found: Workflow 'x' not found in registry");
  // The lookup of a run by name refuses with the same text, and finds names case-sensitively.
  auto to_run = reg.workflow_to_run("x");
  ASSERT_FALSE(to_run.has_value());
  EXPECT_EQ(to_run.error().message(), missing.error().message());
  EXPECT_TRUE(reg.workflow_to_run("A").has_value());
  EXPECT_FALSE(reg.workflow_to_run("A ").has_value());
  ASSERT_TRUE(reg.remove("a").has_value());
  EXPECT_FALSE(reg.contains("a"));
  // Removing a workflow frees its name for a new registration.
  EXPECT_TRUE(reg.register_workflow("a", nullptr).has_value());

  EXPECT_EQ(registered_at_text(core::Timestamp{1700000000, 0}), "2023-11-14T22:13:20+00:00");
  // The fraction is left out when it is zero, has three digits for whole milliseconds and six for
  // whole microseconds: 250,000,000 ns give .250, and 1,000 ns give .000001.
  EXPECT_EQ(registered_at_text(core::Timestamp{1700000000, 250000000}), "2023-11-14T22:13:20.250+00:00");
  EXPECT_EQ(registered_at_text(core::Timestamp{1700000000, 1000}), "2023-11-14T22:13:20.000001+00:00");
}

TEST(PlatformMcpServer, ResourcesAndPrompts) {
  McpServer server("docs", "1.2.0");
  server.register_resource("u://a", "first", "one", std::nullopt, "text/plain");
  // The URI is already taken, so this registration changes nothing: the read below still returns
  // "one".
  server.register_resource("u://a", "second", "two");
  server.register_resource("u://b", "b", "bee");
  auto read = server.read_resource("u://a");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->text, std::optional<std::string>("one"));
  EXPECT_EQ(read->mime_type, std::optional<std::string>("text/plain"));
  // A resource registered without a MIME type reports none, instead of a default.
  EXPECT_EQ(server.read_resource("u://b")->mime_type, std::nullopt);
  EXPECT_TRUE(server.remove_resource("u://a"));
  EXPECT_FALSE(server.remove_resource("u://a"));
  EXPECT_EQ(server.resource_count(), 1u);
  EXPECT_EQ(server.read_resource("u://a").error().message(), "handler not found: resource not found: u://a");

  // Filled by the prompt's callback, to show which arguments really reach it.
  PromptArguments seen;
  server.register_prompt(
      "p",
      [&](const PromptArguments& args) -> std::expected<std::vector<McpPromptMessage>, OrlanError> {
        seen = args;
        return std::vector<McpPromptMessage>{{"user", "hi"}};
      },
      std::nullopt, {{"a", std::nullopt, true}, {"b", std::nullopt, true}, {"c", std::nullopt, false}});
  struct Case {
    PromptArguments args;
    std::string error;
  };
  // Required arguments are checked in the order of their declaration, so with none given the error
  // names a and not b. An empty text counts as given, the optional c may be missing, and the
  // undeclared "extra" is passed on to the callback.
  for (const auto& c : std::vector<Case>{
           {{{"b", "x"}}, "missing required parameter: required argument 'a' for prompt 'p'"},
           {{}, "missing required parameter: required argument 'a' for prompt 'p'"},
           {{{"a", ""}, {"b", "y"}, {"extra", "z"}}, ""},
       }) {
    auto got = server.get_prompt("p", c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(seen, c.args);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  EXPECT_EQ(server.get_prompt("q", {}).error().message(), "handler not found: prompt not found: q");
  EXPECT_FALSE(server.remove_prompt("q"));
  EXPECT_EQ(server.server_info().name, "docs");
  // Resources and a prompt were registered but no tool, and the server's information then has no
  // tools entry.
  EXPECT_FALSE(server.server_info().tools.has_value());
}

}  // namespace
}  // namespace rudivir::orlan
