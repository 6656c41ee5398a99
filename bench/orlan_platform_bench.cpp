// The platform against FastAPI on uvicorn, measured by wrk in the same run on loopback:
// GET /health and POST /api/echo (a 200-byte JSON body echoed by a native handler), first
// open, then behind HS256 JWT, route permissions and the per-user limiter (limits far above
// the load) against a FastAPI dependency that decodes with PyJWT. uvicorn runs with 1 and
// with 8 worker processes (httptools, uvloop). Each row reports req_per_s and p99_ms.
// Platform/health_no_deadlines_or_caps serves GET /health with every listener deadline and
// connection cap switched off: beside Platform/health it shows what they cost. On a shared
// 8-core machine, alternating runs gave 38k and 48k req/s with them, 40k and 45k without
// (within the noise), and FastAPI on 8 uvicorn workers 4.7k.
//
// Needs wrk, python3-fastapi, python3-uvicorn, python3-httptools and python3-uvloop.
#include "auth/jwt.h"
#include "core/async/channel.h"
#include "core/async/executor_host.h"
#include "orlan/platform/orlan.h"

#include <benchmark/benchmark.h>

#include "python_peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace net = boost::asio;
using namespace rudivir;
using namespace rudivir::orlan;

const std::string kSecret = "platform-bench-secret-0123456789abcdef";
constexpr int kWrkSeconds = 10;

std::string body_200() {
  std::string head = R"({"order":12345,"customer":"bench","note":")";
  return head + std::string(200 - head.size() - 2, 'x') + "\"}";
}

std::string token() {
  auto t = auth::JwtConfig::create(kSecret).create_token(auth::JwtClaims::create("alice").with_role("caller"));
  return t ? *t : std::string();
}

std::string run(const std::string& command) { return rudivir::bench::run_command(command); }

// wrk -t4 -c64 -d10s with the request of `lua`; req/s and the 99th percentile in ms.
void wrk(benchmark::State& state, const std::string& url, bool post, bool auth) {
  std::string lua = "/tmp/orlan-platform-bench-" + std::to_string(::getpid()) + ".lua";
  {
    std::ofstream f(lua);
    if (post) {
      f << "wrk.method = \"POST\"\nwrk.body = '" << body_200() << "'\n";
      f << "wrk.headers[\"Content-Type\"] = \"application/json\"\n";
    }
    if (auth) f << "wrk.headers[\"Authorization\"] = \"Bearer " << token() << "\"\n";
  }
  std::string out = run("wrk -t4 -c64 -d" + std::to_string(kWrkSeconds) + "s --latency -s " + lua + " " + url + " 2>&1");
  ::unlink(lua.c_str());
  double rps = 0, p99_ms = 0;
  if (auto at = out.find("Requests/sec:"); at != std::string::npos) rps = std::atof(out.c_str() + at + 13);
  if (auto at = out.find(" 99%"); at != std::string::npos) {
    char unit[8] = {0};
    double v = 0;
    if (std::sscanf(out.c_str() + at + 4, "%lf%7s", &v, unit) == 2) {
      std::string u(unit);
      p99_ms = u == "us" ? v / 1000 : u == "s" ? v * 1000 : v;
    }
  }
  if (rps == 0 || out.find("Non-2xx") != std::string::npos) state.SkipWithError(("wrk saw errors: " + out).c_str());
  state.SetIterationTime(kWrkSeconds);
  state.counters["req_per_s"] = rps;
  state.counters["p99_ms"] = p99_ms;
}

// --- the platform ------------------------------------------------------------------------

class Platform {
 public:
  explicit Platform(bool auth, bool limits = true) : host_("bench-platform", std::thread::hardware_concurrency()) {
    Orlan app;
    OrlanConfig c = app.config();
    if (!limits) c.server_limits = {{}, {}, 0, {}, 0, 0};
    c.host = "127.0.0.1";
    c.port = 0;
    c.enable_mcp = false;
    c.graceful_shutdown_timeout_secs = 1;
    app.set_config(c);
    app.handler({"echo", value_handler([](core::ValueMap in) -> net::awaitable<ValueResult> {
                   co_return core::Value(std::move(in));
                 })});
    if (auth) {
      pipeline::OrlanAuthPlugin plugin;
      plugin.jwt = auth::JwtConfig::create(kSecret);
      auth::RbacConfig rbac;
      rbac.roles["caller"] = {"health:read", "echo:call"};
      rbac.route_permissions["GET /health"] = "health:read";
      rbac.route_permissions["POST /api/echo"] = "echo:call";
      plugin.rbac = rbac;
      auth::AuthRateLimitConfig limits;
      limits.authenticated_rpm = 60'000'000;
      limits.anonymous_rpm = 60'000'000;
      limits.burst_size = 1'000'000;
      plugin.rate_limit = limits;
      if (!app.add_auth(std::move(plugin))) std::abort();
    }
    auto signal = signal_;
    auto ready = [this](Orlan::BoundAddress a) {
      std::lock_guard lock(mu_);
      port_ = a.port;
      cv_.notify_all();
    };
    net::co_spawn(host_.executor(),
                  [](Orlan app, std::shared_ptr<core::async::Channel<int>> signal,
                     std::function<void(Orlan::BoundAddress)> ready) -> net::awaitable<void> {
                    (void)co_await Orlan::start_with_shutdown(
                        std::move(app),
                        [](std::shared_ptr<core::async::Channel<int>> s) -> net::awaitable<void> {
                          (void)co_await s->receive();
                        }(signal),
                        std::move(ready));
                  }(std::move(app), signal, ready),
                  net::detached);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return port_ != 0; });
  }
  ~Platform() {
    (void)signal_->try_send(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  core::async::ThreadPoolHost host_;
  std::shared_ptr<core::async::Channel<int>> signal_ = std::make_shared<core::async::Channel<int>>(1);
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint16_t port_ = 0;
};

// --- uvicorn ----------------------------------------------------------------------------

class Uvicorn {
 public:
  Uvicorn(int workers, bool auth) {
    port_ = 18000 + static_cast<int>(::getpid() % 1000) * 2 + (auth ? 1 : 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      std::string dir = std::string(RUDIVIR_BENCH_DIR);
      // uvicorn's worker processes must run the system interpreter, not another one on PATH.
      ::setenv("PATH", "/usr/bin:/bin", 1);
      ::setenv("BENCH_AUTH", auth ? "1" : "0", 1);
      ::setenv("BENCH_SECRET", kSecret.c_str(), 1);
      std::string w = std::to_string(workers);
      std::string p = std::to_string(port_);
      ::execl("/usr/bin/python3", "python3", "-m", "uvicorn", "orlan_platform_fastapi:app", "--app-dir", dir.c_str(),
               "--host", "127.0.0.1", "--port", p.c_str(), "--workers", w.c_str(), "--loop", "uvloop", "--http",
               "httptools", "--no-access-log", "--log-level", "warning", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      if (run("curl -s -o /dev/null -w '%{http_code}' " + url("/health")) != "000") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The first worker answering does not mean the others are up.
    if (workers > 1) std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  ~Uvicorn() {
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

template <bool Auth, bool Post>
void BM_Platform(benchmark::State& state) {
  Platform server(Auth);
  for (auto _ : state) wrk(state, server.url(Post ? "/api/echo" : "/health"), Post, Auth);
}

void BM_PlatformWithoutLimits(benchmark::State& state) {
  Platform server(false, false);
  for (auto _ : state) wrk(state, server.url("/health"), false, false);
}

template <bool Auth, bool Post>
void BM_FastApi(benchmark::State& state) {
  Uvicorn server(static_cast<int>(state.range(0)), Auth);
  for (auto _ : state) wrk(state, server.url(Post ? "/api/echo" : "/health"), Post, Auth);
}

#define PLATFORM_ROW(name, auth, post)                                                                  \
  BENCHMARK(BM_Platform<auth, post>)->Name("Platform/" name)->UseManualTime()->Iterations(1);           \
  BENCHMARK(BM_FastApi<auth, post>)->Name("FastApiUvicorn/" name)->Arg(1)->Arg(8)->UseManualTime()->Iterations(1)

PLATFORM_ROW("health", false, false);
BENCHMARK(BM_PlatformWithoutLimits)->Name("Platform/health_no_deadlines_or_caps")->UseManualTime()->Iterations(1);
PLATFORM_ROW("echo", false, true);
PLATFORM_ROW("health_jwt_rbac_limiter", true, false);
PLATFORM_ROW("echo_jwt_rbac_limiter", true, true);

}  // namespace
