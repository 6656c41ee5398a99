// A browser on two other loopback origins calls the MCP message endpoint and fetches the
// agent card: the listed origin is admitted (its preflight passes the CORS layer), the
// unlisted one is refused by the ingress gate with 403.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "a2a/card.h"
#include "a2a/executor.h"
#include "core/json.h"
#include "orlan/tests/platform_test_util.h"

namespace rudivir::orlan {
namespace {

using boost::asio::awaitable;

// Fills the executor slot the agent service needs. The page asks just for a ping and the agent
// card, so handing the message back is enough.
class Silent final : public a2a::A2aExecutor {
 public:
  awaitable<a2a::ExecutorResult> execute(a2a::RequestContext, a2a::Message message, a2a::ExecutorEventSink&) override {
    co_return a2a::ExecutorOutcome(std::move(message));
  }
  std::vector<std::string> output_modes() const override { return {"text/plain"}; }
};

// Returns the first of the two paths that this process may execute, or nothing if neither is.
std::optional<std::string> browser() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(path, X_OK) == 0) return std::string(path);
  }
  return std::nullopt;
}

// A page server: "/" runs the calls against the platform, "/result" receives what they gave.
struct Page {
  // Shared between the request handlers and the test thread, which blocks in visit() while the
  // handlers run. The mutex guards both strings, and the condition variable signals that a result
  // has arrived.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::string platform;
    std::optional<std::string> result;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::unique_ptr<testing::ServerFixture> server;

  Page() {
    http::Router r;
    // The handlers capture this shared pointer rather than the Page itself, so the state lives as
    // long as either side needs it.
    auto s = state;
    r.get("/", [s](http::Request) -> awaitable<http::Response> {
      std::string base;
      {
        // Copies the address inside a short scope, so the lock is released before the page is
        // built and the coroutine returns.
        std::lock_guard lock(s->mu);
        base = s->platform;
      }
      // The page turns each outcome into text: a status with its body, or "error ..." when the
      // browser rejects the fetch. A refusal by the platform can therefore be told from a call the
      // browser blocked. The report goes to "/result" on the page's own origin, which needs no
      // CORS.
      std::string html = R"(<!doctype html><html><body>running<script>
(async () => {
  const out = {};
  try {
    const r = await fetch(")" + base + R"(/mcp/message", {method: "POST", headers: {"content-type": "application/json"},
      body: JSON.stringify({jsonrpc: "2.0", id: 1, method: "ping"})});
    out.mcp = r.status + " " + await r.text();
  } catch (e) { out.mcp = "error " + e; }
  try {
    const r = await fetch(")" + base + R"(/.well-known/agent-card.json");
    out.card = r.status + " " + (r.status === 200 ? (await r.json()).name : await r.text());
  } catch (e) { out.card = "error " + e; }
  await fetch("/result", {method: "POST", body: JSON.stringify(out)});
  document.body.textContent = JSON.stringify(out);
})();
</script></body></html>)";
      co_return http::Response::text(200, std::move(html), "text/html; charset=utf-8");
    });
    r.post("/result", [s](http::Request req) -> awaitable<http::Response> {
      std::lock_guard lock(s->mu);
      s->result = req.body;
      s->cv.notify_all();
      co_return http::Response::empty(204);
    });
    server = std::make_unique<testing::ServerFixture>(std::move(r));
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

  // Loads the page in a headless browser and returns the JSON it posted, or "no result". The
  // platform address has to be set beforehand, because the page embeds it when served. The stored
  // result is not cleared, so use a Page for one visit.
  std::string visit(const std::string& chromium) {
    // The browser's profile goes to a folder of its own, removed once it has run.
    (void)testing::run_shell("profile=$(mktemp -d) && timeout 40 " + chromium +
                             " --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir=\"$profile\" "
                             "--virtual-time-budget=15000 --dump-dom " +
                             origin() + "/ > /dev/null 2>&1; rm -rf \"$profile\"");
    std::unique_lock lock(state->mu);
    // The result has usually arrived before the browser exits, and the predicate then returns at
    // once; otherwise the wait ends after 30 seconds.
    state->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state->result.has_value(); });
    return state->result.value_or("no result");
  }
};

TEST(McpBrowser, ListedOriginAdmittedUnlistedRefused) {
  auto chromium = browser();
  if (!chromium) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "chromium is not installed";
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
  }
  // Two servers on different ports of one host are two origins to a browser. They start before the
  // platform because its configuration needs their addresses.
  Page listed, unlisted;
  Orlan app = testing::local_app();
  OrlanConfig c = app.config();
  c.enable_mcp = true;
  // The message endpoint and the agent card have separate origin lists, so the listed page has to
  // be in both.
  c.mcp_allowed_origins = {listed.origin()};
  c.a2a_allowed_origins = {listed.origin()};
  app.set_config(std::move(c));
  pipeline::MiddlewareConfig m = app.middleware();
  // Both pages may read answers; only the gate decides who is served.
  m.with_cors({listed.origin(), unlisted.origin()});
  app.set_middleware(std::move(m));
  auto service = std::make_shared<a2a::A2aServiceCore>(a2a::base_agent_card("echo", "says it back", {}),
                                                       "http://127.0.0.1:1/a2a/rpc", std::make_shared<Silent>());
  app.set_a2a_service(service);
  testing::RunningPlatform platform(std::move(app));
  ASSERT_NE(platform.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(platform.port());
  // The platform's port is known only once it runs, so the pages learn its address here, before
  // either is visited.
  for (Page* p : {&listed, &unlisted}) {
    std::lock_guard lock(p->state->mu);
    p->state->platform = base;
  }
  // The JSON content type makes the cross-origin POST need a preflight, so a 200 shows that the
  // preflight passed as well. The inner quotes are escaped because the reply body is itself a
  // string within the JSON report.
  EXPECT_EQ(listed.visit(*chromium), R"({"mcp":"200 {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}","card":"200 echo"})");
  // The page can read the 403 text because its origin is on the CORS list; otherwise the browser
  // would reject the fetch and the report would say "error ...".
  EXPECT_EQ(unlisted.visit(*chromium), R"({"mcp":"403 origin not allowed","card":"403 origin not allowed"})");
}

}  // namespace
}  // namespace rudivir::orlan
